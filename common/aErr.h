// Library-wide result codes. Every core operation that can fail returns one;
// 0 is success.
#pragma once
#include <cstdint>

typedef uint32_t aErr;

enum : aErr {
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
