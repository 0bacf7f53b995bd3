// device-sim: simulated devices that can be started by hand. It prints where
// each listens, one line per transport, then serves until interrupted. See
// -h (SimLauncher_Usage) for the options.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <vector>

#include "SimBootRom.h"
#include "SimLauncher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<SimDeviceSpec> devices;
  std::string error;
  const bool bootRom = SimBootRom_Wanted(args);
  bool help = false;
  if (!bootRom && !SimLauncher_Parse(args, &devices, &error, &help)) {
    fprintf(stderr, "device-sim: %s\n", error.c_str());
    return 1;
  }
  if (help) {
    fputs(SimLauncher_Usage(), stdout);
    fputs(SimBootRom_Usage(), stdout);
    return 0;
  }

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (bootRom) return SimBootRom_Run(args, &signals);

  SimLauncher launcher;
  if (!launcher.start(devices, stdout, &error)) {
    fprintf(stderr, "device-sim: %s\n", error.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&signals, &sig);
  launcher.stop();
  return 0;
}
