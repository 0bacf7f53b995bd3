// Library-wide result codes. Every core operation that can fail returns one;
// 0 is success. The library reports failures through these codes, not by
// throwing (only running out of memory in the C++ object layer can throw,
// as std::bad_alloc); aError_GetErrorText and aError_GetErrorDescription turn
// a code into words. The core headers that a C program may include (this
// one and every other that opens an extern "C" block like it) read as C as
// well as C++ and declare their functions with C linkage; the object layer
// (Link.h, Module.h, EntityClass.h ...) is C++ only.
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
