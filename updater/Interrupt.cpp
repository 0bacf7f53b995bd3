#include "Interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "UpdaterDisplayInterface.h"

namespace {
// Read by every worker thread, written by the handler: a lock-free atomic is
// safe in both.
std::atomic<int> sSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");
bool sInstalled = false;
// Set by whichever worker of a fleet run stops first.
std::atomic<bool> sReported{false};

void _on_signal(int sig) {
  if (sSignal != 0) {
    // The second: the operator wants out now.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  sSignal.store(sig);
}
}  // namespace

void Interrupt::Install() {
  if (sInstalled) return;
  sInstalled = true;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = _on_signal;
  sigemptyset(&action.sa_mask);
  // Calls in progress go on: each wait has its own deadline and the
  // commands look at the signal between steps, never inside an exchange.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    // A signal the parent set to be ignored (nohup, a background job of a
    // script) stays ignored.
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

int Interrupt::Signal() { return sSignal.load(); }

void Interrupt::MarkReported() { sReported = true; }

bool Interrupt::Reported() { return sReported; }

void Interrupt::Finish() {
  int sig = Signal();
  fflush(stdout);
  fflush(stderr);
  if (sig == 0) exit(1);
  signal(sig, SIG_DFL);
  raise(sig);
  // Blocked by the caller's mask: the status the shell would give.
  _exit(128 + sig);
}

void Interrupt::Report(UpdaterDisplayInterface& display, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  display.reset_cause();
  display.fail(Cause::interrupted, "%s", text);
  MarkReported();
}
