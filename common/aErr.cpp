/*
 * Maps each aErr code to its name, its description and, for connection failures, a cause in words
 * for a user. The name and description lookups share one table indexed by the code itself, and any
 * code past aErrUnknown reads as the last entry. The cause lookup gives its own text for seven
 * codes and the description for any other.
 */
#include "aErr.h"

namespace {
struct ErrText {
  const char* name;
  const char* description;
};

// Rows must stay in enumeration order, because a code is used directly as the index; the check
// below compares only the count.
constexpr ErrText kErrors[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Vantorium command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};
// Adding an enumerator without a row, or a row without an enumerator, stops the build here.
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == aErrUnknown + 1, "error table out of step with the enumeration");

// Clamping keeps any code in bounds: code 40, for example, reads kErrors[34], the "aErrUnknown"
// row.
const ErrText& lookup(aErr err) { return kErrors[err > aErrUnknown ? aErrUnknown : err]; }
}  // namespace

const char* aError_GetErrorText(aErr err) { return lookup(err).name; }
const char* aError_GetErrorDescription(aErr err) { return lookup(err).description; }

// Codes without a case of their own, out-of-range ones included, fall through to the clamped
// description.
const char* aError_GetConnectionCause(aErr err) {
  switch (err) {
    case aErrConnection: return "the connection was refused or did not come up";
    case aErrTimeout: return "no answer, timed out";
    case aErrNotFound: return "not found or unreachable";
    case aErrBusy: return "the device is in use by another program";
    case aErrPermission: return "permission denied";
    case aErrCancel: return "interrupted";
    case aErrNotReady: return "the device did not answer";
    default: return aError_GetErrorDescription(err);
  }
}
