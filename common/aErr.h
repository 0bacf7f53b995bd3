// Library-wide result codes. Every core operation that can fail returns one;
// 0 is success. The library reports failures through these codes, not by
// throwing (only running out of memory in the C++ object layer can throw,
// as std::bad_alloc); aError_GetErrorText and aError_GetErrorDescription turn
// a code into words.
//
// One kind of mistake gives one code in every call: a bad argument (a null
// pointer, an empty buffer, an id or module address that names nothing, a
// length the protocol cannot carry) is aErrParam, and nothing is sent; a
// caller's buffer too small for what arrives is aErrOverrun; a device or
// module that does not answer in time is aErrTimeout; a lack of memory is
// aErrMemory or aErrResource, never a buffer's size. A reply the call
// cannot read is aErrSize, aErrUnknown or aErrPacket, as its comment says.
// A module that refuses a request answers with a code of its own, which the
// call returns as it is. Each function's comment lists the codes it returns
// besides aErrNone.
//
// The core headers that a C program may include (this one and every other
// that opens an extern "C" block like it) read as C as well as C++ and
// declare their functions with C linkage; the object layer (Link.h,
// Module.h, EntityClass.h ...) is C++ only.
#pragma once
#include "aExport.h"
#include <stdint.h>

// What the core headers need to read as C as well as C++: an enumeration's
// fixed underlying type and a parameter's default value exist in C++ only
// (in C the enumerators are ints and every argument is given).
#ifdef __cplusplus
#define aENUM_TYPE(type) : type
#define aDEFAULT_ARG(value) = value
#else
#include <stdbool.h>
#define aENUM_TYPE(type)
#define aDEFAULT_ARG(value)
#endif

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

typedef uint32_t aErr;

enum aENUM_TYPE(aErr) {
  aErrNone = 0,
  aErrMemory,
  aErrParam,
  aErrNotFound,
  aErrFileNameLength,
  aErrBusy,
  aErrIO,
  aErrMode,
  aErrWrite,
  aErrRead,
  aErrEOF,
  aErrNotReady,
  aErrPermission,
  aErrRange,
  aErrSize,
  aErrOverrun,
  aErrParse,
  aErrConfiguration,
  aErrTimeout,
  aErrInitialization,
  aErrVersion,
  aErrUnimplemented,
  aErrDuplicate,
  aErrCancel,
  aErrPacket,
  aErrConnection,
  aErrIndexRange,
  aErrShortCommand,
  aErrInvalidEntity,
  aErrInvalidOption,
  aErrResource,
  aErrMedia,
  aErrAsyncReturn,
  aErrStreamStale,
  aErrUnknown,
};

// The three lookups below never block, may be called from any thread (a
// signal handler included) and return text in static storage that the
// library owns: never free or change it; it lives as long as the process.

// Name of the code ("aErrTimeout"); codes past the table read as "aErrUnknown".
const char* aError_GetErrorText(aErr err);
// Human description ("Timeout occurred"); codes past the table read as "Unknown error".
const char* aError_GetErrorDescription(aErr err);
// Why a connection to a device failed, in words for a user ("connection
// refused", "the device is in use by another program"...), for the codes that
// the link creation and its streams give; the description for any other code.
const char* aError_GetConnectionCause(aErr err);

aAPI_END
#ifdef __cplusplus
}
#endif
