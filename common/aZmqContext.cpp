#include "aZmqContext.h"

#include <czmq.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

std::once_flag sOnce;
std::atomic<aZmqExitHook> sExitHook{nullptr};

void sRunExitHook() {
  aZmqExitHook hook = sExitHook.load();
  if (hook) hook();
}

}  // namespace

void aZmqContext_Init() {
  // CZMQ would catch SIGINT and SIGTERM for itself and only set a flag; the
  // programs using this library keep the signals' usual meaning instead.
  std::call_once(sOnce, [] {
    zsys_handler_set(nullptr);
    zsys_init();
    // Registered after CZMQ's own handler, this runs before it.
    atexit(sRunExitHook);
  });
}

void aZmqContext_SetExitHook(aZmqExitHook hook) { sExitHook = hook; }
