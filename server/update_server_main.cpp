// update-server: serves a folder of firmware images to the updater.
//
//   update-server --root DIR [--host ADDR] [--port N] [--cert PEM --key PEM]
//                 [--fault MODE[:OP]] [--delay-ms N]
//                 [--head-timeout-ms N] [--request-timeout-ms N] [--max-connections N]
//
// Port 0 (the default) picks a free port. The URL to give the updater with -u
// is printed on the first line of standard output; each request is logged on
// standard error. Runs until SIGINT or SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UpdateServer.h"
#include "aVersion.h"

// Printed whole to standard output for -h and after every command-line error to standard error;
// its last line names the same statuses as kFailure and kUsageError below.
static const char kUsage[] =
    "Usage: update-server --root DIR [options]\n"
    "Serves the firmware images in DIR to the updater until interrupted (SIGINT,\n"
    "SIGTERM). The first line printed names the URL to give the updater.\n"
    "  --root DIR                   the folder served (required)\n"
    "  --host ADDR                  address to listen on (default 127.0.0.1)\n"
    "  --port N                     TCP port; 0 (the default) picks a free one\n"
    "  --cert PEM --key PEM         serve HTTPS with this certificate and key\n"
    "  --fault MODE[:OP]            misbehave, for tests: slow, hang, close, notok, 404,\n"
    "                               302, chunked or notbase64; with :OP only for that\n"
    "                               operation\n"
    "  --delay-ms N                 how long the slow fault waits (default 2000)\n"
    "  --head-timeout-ms N          time to send a request head (default 10000)\n"
    "  --request-timeout-ms N       time a connection may stay (default 300000)\n"
    "  --max-connections N          connections served at once (default 64)\n"
    "  -h, --help                   this text\n"
    "  --version                    print the version\n"
    "Exit status: 0 after a clean stop, 1 when it cannot serve, 2 for a bad command line.\n";

// Exit statuses besides 0: cannot serve, bad command line.
enum { kFailure = 1, kUsageError = 2 };

// Prints "update-server: ", the formatted message, a newline and the whole usage text, then
// returns kUsageError so main can end with return usageError(...); the format attribute lets the
// compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) static int usageError(const char* format, ...) {
  fprintf(stderr, "update-server: ");
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n%s", kUsage);
  return kUsageError;
}

// A root that is not a folder this process can list and read would only turn
// every request into a 404; refuse it at the start instead.
static bool readableFolder(const std::string& path, std::string* why) {
  // stat follows symbolic links, so a link to a folder is accepted.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    return false;
  }
  // R_OK lets the folder be listed and X_OK lets paths under it be opened.
  if (access(path.c_str(), R_OK | X_OK) != 0) {
    *why = strerror(errno);
    return false;
  }
  return true;
}

// Accepts only a whole decimal number in [low, high]: empty text fails on !*text, "80x" fails
// because end points at 'x', and an out-of-range value such as "99999999999999999999" comes back
// clamped by strtol and fails the bound, as "65536" does for a port.
static bool readNumber(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

int main(int argc, char** argv) {
  UpdateServerConfig config;
  config.log = stderr;
  // Every option except -h, --help and --version takes the next argument as its value; arguments
  // are handled left to right, so "--port x -h" fails on the port before help is seen.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      printf("update-server %s\n", VT_VERSION);
      return 0;
    }
    if (arg.empty() || arg[0] != '-') return usageError("unexpected argument '%s'", arg.c_str());
    static const char* const kKnown[] = {"--root",     "--host",            "--port",
                                         "--cert",     "--key",             "--delay-ms",
                                         "--fault",    "--head-timeout-ms", "--request-timeout-ms",
                                         "--max-connections"};
    bool known = false;
    // The name is checked before its value, so an unknown option in last place is reported as
    // unknown rather than as missing a value.
    for (const char* k : kKnown) known = known || arg == k;
    if (!known) return usageError("unknown option '%s'", arg.c_str());
    if (!value) return usageError("%s needs a value", arg.c_str());
    // The value is consumed whatever it looks like: "--host --port" sets the host to "--port". A
    // repeated option overwrites the earlier value.
    ++i;
    if (arg == "--root") {
      config.root = value;
    } else if (arg == "--host") {
      config.host = value;
    } else if (arg == "--port") {
      if (!readNumber(value, 0, 65535, &config.port)) return usageError("bad port '%s'", value);
    } else if (arg == "--cert") {
      config.certFile = value;
    } else if (arg == "--key") {
      config.keyFile = value;
    } else if (arg == "--delay-ms") {
      if (!readNumber(value, 0, 600000, &config.delayMs)) return usageError("bad delay '%s'", value);
    } else if (arg == "--head-timeout-ms" || arg == "--request-timeout-ms" || arg == "--max-connections") {
      // These three share a lower bound of 1, unlike --port and --delay-ms, which allow 0; the
      // timeouts go up to 86400000 ms (one day) and --max-connections up to 4096.
      int* target = arg == "--head-timeout-ms"      ? &config.headTimeoutMs
                    : arg == "--request-timeout-ms" ? &config.requestTimeoutMs
                                                    : &config.maxConnections;
      if (!readNumber(value, 1, arg == "--max-connections" ? 4096 : 86400000, target))
        return usageError("bad value %s", ("'" + std::string(value) + "' for " + arg).c_str());
    } else if (arg == "--fault") {
      // Splits at the first colon: "slow:bird" gives mode "slow" and faultOp "bird", "slow:"
      // leaves faultOp empty (every request), and the error message shows the whole value.
      std::string mode = value;
      size_t colon = mode.find(':');
      if (colon != std::string::npos) {
        config.faultOp = mode.substr(colon + 1);
        mode.resize(colon);
      }
      if (!ParseServerFault(mode, &config.fault)) return usageError("unknown fault '%s'", value);
    }
  }
  if (config.root.empty()) return usageError("%s", "--root is required");
  std::string why;
  if (!readableFolder(config.root, &why)) {
    fprintf(stderr, "update-server: cannot serve %s: %s\n", config.root.c_str(), why.c_str());
    return kFailure;
  }

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  UpdateServer server(config);
  if (!server.Start(&why)) {
    fprintf(stderr, "update-server: %s\n", why.c_str());
    return kFailure;
  }
  // Flushed at once because standard output is fully buffered when it is a pipe, and a caller
  // reading this first line would otherwise wait.
  printf("update-server listening on %s\n", server.Url().c_str());
  fflush(stdout);

  int signalNumber = 0;
  // Blocks until SIGINT or SIGTERM arrives; Stop then releases held requests, and returning 0
  // marks a clean stop.
  sigwait(&stopSignals, &signalNumber);
  fprintf(stderr, "update-server: stopping (%s)\n", strsignal(signalNumber));
  server.Stop();
  return 0;
}
