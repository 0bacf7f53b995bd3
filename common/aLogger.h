// A worker thread that drains a packet log into a file: it calls the owner's
// callback with the open file over and over while enabled. The callback is
// expected to sleep briefly when there is nothing to write.
#pragma once
#include <cstdint>
#include "aErr.h"
#include "aFile.h"

#define aLOGGER_CHECK 0xDEED

typedef void (*aLoggerProc)(aFile* file, uint32_t ref);

struct aLogger;

// Opens path for appending, unbuffered; none when it cannot be opened.
aLogger* aLogger_Create(uint32_t ref, aLoggerProc callback, const char* path);
aErr aLogger_Enable(aLogger* logger);
// Stops and joins the thread. From the logger's own thread it does nothing.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file and frees the logger; clears *logger.
aErr aLogger_Destroy(aLogger** logger);
