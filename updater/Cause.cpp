#include "Cause.h"

// How to add a cause: add its name to enum Cause in Cause.h (before other),
// add its row here at the same place (the word is the enum name; pick the
// library code that fits it best), add the word to the "cause" enum of
// dist/schema/updater.schema.json and a line to the table in the man page
// (dist/man/updater.1, JSON OUTPUT). tests/test_cli_json.cpp checks that the
// schema and this table name the same words. Then report it where it is met:
// display.fail(Cause::x, "...") prints the error line and names the cause
// (the first cause named for a command is the one its document gives).
static constexpr CauseInfo kCauses[] = {
    {Cause::usage, "usage", aErrParam,
     "the command line asks for something that cannot be done; nothing was sent"},
    {Cause::not_found, "not_found", aErrNotFound, "the device, or what the store holds for it, is not there"},
    {Cause::in_use, "in_use", aErrBusy, "another program holds the device's interface"},
    {Cause::locked, "locked", aErrDuplicate, "another updater works on the device or port"},
    {Cause::no_answer, "no_answer", aErrTimeout, "the device or boot loader did not answer, or stopped answering"},
    {Cause::checksum, "checksum", aErrPacket, "the device found that the data it received does not check out"},
    {Cause::refused_by_device, "refused_by_device", aErrWrite,
     "the device refused a step of the update or would not take the data"},
    {Cause::not_confirmed, "not_confirmed", aErrVersion,
     "after the update the device does not run the build that was sent"},
    {Cause::server_unreachable, "server_unreachable", aErrConnection, "the update server could not be reached"},
    {Cause::server_refused, "server_refused", aErrResource,
     "the update server answered but has nothing for this request (unknown device or build, bad reply)"},
    {Cause::bad_image, "bad_image", aErrParse, "the image file is not a valid image"},
    {Cause::wrong_device, "wrong_device", aErrMode, "the image is made for another device or model"},
    {Cause::no_port, "no_port", aErrInitialization, "the serial port does not exist or cannot be opened"},
    {Cause::file_error, "file_error", aErrIO, "a local file or folder could not be read or written"},
    {Cause::devices_failed, "devices_failed", aErrAsyncReturn,
     "devices of a fleet failed or could not be checked, for different causes; each device names its own"},
    {Cause::interrupted, "interrupted", aErrCancel,
     "SIGINT or SIGTERM stopped the command at a safe point; the message says where the device is left"},
    {Cause::other, "other", aErrUnknown, "a failure none of the other words describes"},
};

constexpr size_t kCauseCount = sizeof kCauses / sizeof kCauses[0];
// A row out of place would give a cause another's word.
constexpr bool _rows_in_enum_order() {
  for (size_t i = 0; i < kCauseCount; i++)
    if (static_cast<size_t>(kCauses[i].cause) != i + 1) return false;
  return true;
}
static_assert(_rows_in_enum_order(), "kCauses rows must follow enum Cause");
static_assert(kCauseCount == static_cast<size_t>(Cause::other), "every cause needs a row, other last");

const CauseInfo* Cause_Table(size_t* count) {
  *count = kCauseCount;
  return kCauses;
}

static const CauseInfo& _info(Cause cause) {
  size_t index = static_cast<size_t>(cause);
  if (index == 0 || index > kCauseCount) return kCauses[kCauseCount - 1];
  return kCauses[index - 1];
}

const char* Cause_Word(Cause cause) { return _info(cause).word; }
aErr Cause_Code(Cause cause) { return _info(cause).code; }

Cause Cause_OfConnection(aErr err) {
  switch (err) {
    case aErrNone: return Cause::none;
    case aErrNotFound: return Cause::not_found;
    case aErrBusy:
    case aErrConnection: return Cause::in_use;
    case aErrTimeout:
    case aErrNotReady: return Cause::no_answer;
    default: return Cause::other;
  }
}
