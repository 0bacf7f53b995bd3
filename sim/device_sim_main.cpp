// device-sim: simulated devices that can be started by hand. It prints where
// each listens, one line per transport, then serves until interrupted, or
// runs a command given after "--" with the devices visible and exits with its
// status. See -h (SimLauncher_Usage) for the options.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstring>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "SimBootRom.h"
#include "SimLauncher.h"
#include "SimNetns.h"
#include "SimUsbBus.h"
#include "aVersion.h"

namespace {

// Exit statuses of a run with a command, as env(1) and timeout(1) use them.
enum { kOwnFailure = 125, kCannotRun = 126, kNotFound = 127 };
// Without a command: the devices cannot be served, or the command line is bad.
enum { kFailure = 1, kUsageError = 2 };

const char kExitStatus[] =
    "\n"
    "  -h, --help            this text\n"
    "  --version             given alone: print device-sim's version\n"
    "Exit status without COMMAND: 0 after a clean stop, 1 when the devices cannot be\n"
    "served, 2 for a bad command line.\n";

// How long a command gets to end after device-sim passed it SIGINT/SIGTERM.
const int kGraceSeconds = 5;

[[noreturn]] void sRunChild(const std::vector<std::string>& command, const sigset_t& mask) {
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  int err = errno;
  fprintf(stderr, "device-sim: cannot run %s: %s\n", command[0].c_str(), strerror(err));
  _exit(err == ENOENT ? kNotFound : kCannotRun);
}

int sStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kOwnFailure;
}

// Runs the command and waits for it; SIGINT and SIGTERM sent to device-sim
// are passed on to it (and, should it not end, SIGKILL after a grace time).
int sRunCommand(const std::vector<std::string>& command, const sigset_t& waitFor, const sigset_t& childMask) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "device-sim: cannot start %s: %s\n", command[0].c_str(), strerror(errno));
    return kOwnFailure;
  }
  if (pid == 0) sRunChild(command, childMask);
  bool passedOn = false;
  timespec grace = {kGraceSeconds, 0};
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return sStatus(status);
    if (done < 0 && errno != EINTR) return kOwnFailure;
    siginfo_t info;
    int sig = passedOn ? sigtimedwait(&waitFor, &info, &grace) : sigwaitinfo(&waitFor, &info);
    if (sig < 0 && errno == EAGAIN) {
      kill(pid, SIGKILL);
      passedOn = false;  // now it ends for certain; wait without a limit
    } else if (sig == SIGINT || sig == SIGTERM) {
      kill(pid, sig);
      passedOn = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "--version X.Y.Z" sets a device's version; alone it asks for device-sim's.
  if (args.size() == 1 && args[0] == "--version") {
    printf("device-sim %s\n", VT_VERSION);
    return 0;
  }
  SimRunOptions run;
  std::vector<std::string> deviceArgs;
  std::vector<SimDeviceSpec> devices;
  std::string error;
  bool help = false;
  // A chip that answers only through its boot ROM, or devices of the family.
  SimBootRom bootRom;
  bool romMode = false;
  // A bad command line: 125 when a command was to run (its own statuses are
  // taken), 2 otherwise.
  auto usageError = [&](const std::string& why) {
    fprintf(stderr, "device-sim: %s\n", why.c_str());
    auto dashes = std::find(args.begin(), args.end(), "--");
    return dashes != args.end() && dashes + 1 != args.end() ? int(kOwnFailure) : int(kUsageError);
  };
  if (!SimLauncher_ParseRun(args, &run, &deviceArgs, &error)) return usageError(error);
  if (SimBootRom_Wanted(deviceArgs)) {
    romMode = true;
    if (!bootRom.parse(deviceArgs, &error)) return usageError(error);
  } else if (!SimLauncher_Parse(deviceArgs, &devices, &error, &help)) {
    return usageError(error);
  }
  if (help) {
    fputs(SimLauncher_Usage(), stdout);
    fputs(SimBootRom_Usage(), stdout);
    fputs(kExitStatus, stdout);
    return 0;
  }
  if (!romMode) SimLauncher_ApplyRun(run, &devices);
  const bool withCommand = !run.command.empty();
  const int failed = withCommand ? int(kOwnFailure) : int(kFailure);
  auto fail = [&](const std::string& why) {
    fprintf(stderr, "device-sim: %s\n", why.c_str());
    return failed;
  };

  // The emulated USB bus works through umockdev's preload library, in this
  // process and in the command, which inherits it.
  bool usb = romMode && bootRom.needsUsb();
  for (const SimDeviceSpec& d : devices) usb = usb || d.usb;
  if (usb && !SimUsbBus::preloadActive()) {
    SimUsbBus::execWithPreload(argv, &error);
    return fail(error);
  }

  // A command runs in a network namespace of its own, made while this
  // process has a single thread: whatever it sends stays there.
  if (withCommand || run.netns) {
    if (!SimNetns_Enter(&error)) return fail(error + "; nothing was run");
  }

  // Signals are taken synchronously below; block them before any thread
  // starts. The command gets the mask device-sim started with.
  sigset_t signals, original;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (withCommand) sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, &original);

  // With --netns the devices live in a nested namespace behind a veth pair.
  std::unique_ptr<SimNetnsThread> network;
  if (run.netns) {
    network.reset(new SimNetnsThread);
    if (!SimNetns_AddVeth(*network, "vt-host", SIM_NETNS_HOST_ADDRESS SIM_NETNS_PREFIX, "vt-dev",
                          SIM_NETNS_DEVICE_ADDRESS SIM_NETNS_PREFIX, &error))
      return fail(error);
  }
  auto inDeviceNamespace = [&](std::function<void()> job) {
    if (network) network->run(job);
    else job();
  };

  // With a command, standard output is the command's alone.
  FILE* out = withCommand ? stderr : stdout;
  if (run.netns) fprintf(out, "netns %d\n", int(getpid()));
  SimLauncher launcher;
  bool started = false;
  inDeviceNamespace([&] {
    started = romMode ? bootRom.start(out, &error) : launcher.start(devices, out, &error);
  });
  if (!started) return fail(error);

  int status = 0;
  if (withCommand) {
    status = sRunCommand(run.command, signals, original);
  } else {
    int sig = 0;
    sigwait(&signals, &sig);
  }
  bool stopped = true;
  inDeviceNamespace([&] {
    if (romMode) stopped = bootRom.stop(&error);
    else launcher.stop();
  });
  if (!stopped) {
    fprintf(stderr, "device-sim: %s\n", error.c_str());
    if (status == 0) status = failed;
  }
  return status;
}
