#include "aLogger.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "aThread.h"

struct aLogger {
  uint32_t ref;
  aFile* file;
  aLoggerProc callback;
  aThread* thread;
  std::atomic<bool> running;
  uint16_t check;
};

static bool sValid(const aLogger* logger) { return logger && logger->check == aLOGGER_CHECK; }

// The logger whose thread is running the current code, so that a callback
// that disables or destroys its own logger is recognised.
static thread_local aLogger* tCurrentLogger = nullptr;

static void* sLoggerProcess(void* argument) {
  aLogger* logger = static_cast<aLogger*>(argument);
  tCurrentLogger = logger;
  while (logger->running) logger->callback(logger->file, logger->ref);
  return nullptr;
}

aLogger* aLogger_Create(uint32_t ref, aLoggerProc callback, const char* path) {
  if (!callback || !path) return nullptr;
  aFile* file = aFile_Open(path, aFileModeAppend);
  if (!file) return nullptr;
  aFile_SetUnbuffered(file);
  aLogger* logger = new (std::nothrow) aLogger();
  if (!logger) {
    aFile_Close(&file);
    return nullptr;
  }
  logger->ref = ref;
  logger->file = file;
  logger->callback = callback;
  logger->thread = nullptr;
  logger->running = false;
  logger->check = aLOGGER_CHECK;
  return logger;
}

aErr aLogger_Enable(aLogger* logger) {
  if (!sValid(logger)) return aErrParam;
  if (logger->thread) return aErrNone;
  logger->running = true;
  logger->thread = aThread_Create(sLoggerProcess, logger);
  if (!logger->thread) {
    logger->running = false;
    return aErrResource;
  }
  return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
  if (!sValid(logger)) return aErrParam;
  if (!logger->thread) return aErrNone;
  // Joining from the logger's own thread would deadlock.
  if (tCurrentLogger == logger) return aErrNone;
  logger->running = false;
  return aThread_Destroy(&logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
  if (!logger || !sValid(*logger)) return aErrNone;
  // Freeing the record under the running thread would pull it from under
  // its own feet.
  if (tCurrentLogger == *logger) return aErrBusy;
  if (aLogger_Disable(*logger) != aErrNone) return aErrUnknown;
  aFile_Close(&(*logger)->file);
  (*logger)->check = 0;
  delete *logger;
  *logger = nullptr;
  return aErrNone;
}
