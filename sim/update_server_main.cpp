// update-server: serves a folder of firmware images to the updater.
//
//   update-server --root DIR [--host ADDR] [--port N] [--cert PEM --key PEM]
//                 [--fault MODE[:OP]] [--delay-ms N]
//                 [--head-timeout-ms N] [--request-timeout-ms N] [--max-connections N]
//
// Port 0 (the default) picks a free port. The URL to give the updater with -u
// is printed on the first line of standard output; each request is logged on
// standard error. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UpdateServer.h"

static void usage(const char* name) {
  fprintf(stderr,
          "usage: %s --root DIR [--host ADDR] [--port N] [--cert PEM --key PEM]\n"
          "          [--fault slow|hang|close|notok|404|302|chunked|notbase64[:OP]] [--delay-ms N]\n"
          "          [--head-timeout-ms N] [--request-timeout-ms N] [--max-connections N]\n",
          name);
}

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
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "-h" || arg == "--help") {
      usage(argv[0]);
      return 0;
    }
    if (!value) {
      fprintf(stderr, "%s: %s needs a value\n", argv[0], arg.c_str());
      usage(argv[0]);
      return 1;
    }
    ++i;
    if (arg == "--root") {
      config.root = value;
    } else if (arg == "--host") {
      config.host = value;
    } else if (arg == "--port") {
      if (!readNumber(value, 0, 65535, &config.port)) {
        fprintf(stderr, "%s: bad port '%s'\n", argv[0], value);
        return 1;
      }
    } else if (arg == "--cert") {
      config.certFile = value;
    } else if (arg == "--key") {
      config.keyFile = value;
    } else if (arg == "--delay-ms") {
      if (!readNumber(value, 0, 600000, &config.delayMs)) {
        fprintf(stderr, "%s: bad delay '%s'\n", argv[0], value);
        return 1;
      }
    } else if (arg == "--head-timeout-ms" || arg == "--request-timeout-ms" || arg == "--max-connections") {
      int* target = arg == "--head-timeout-ms"      ? &config.headTimeoutMs
                    : arg == "--request-timeout-ms" ? &config.requestTimeoutMs
                                                    : &config.maxConnections;
      if (!readNumber(value, 1, arg == "--max-connections" ? 4096 : 86400000, target)) {
        fprintf(stderr, "%s: bad value '%s' for %s\n", argv[0], value, arg.c_str());
        return 1;
      }
    } else if (arg == "--fault") {
      std::string mode = value;
      size_t colon = mode.find(':');
      if (colon != std::string::npos) {
        config.faultOp = mode.substr(colon + 1);
        mode.resize(colon);
      }
      if (!ParseServerFault(mode, &config.fault)) {
        fprintf(stderr, "%s: unknown fault '%s'\n", argv[0], value);
        return 1;
      }
    } else {
      fprintf(stderr, "%s: unknown option '%s'\n", argv[0], arg.c_str());
      usage(argv[0]);
      return 1;
    }
  }
  if (config.root.empty()) {
    fprintf(stderr, "%s: --root is required\n", argv[0]);
    usage(argv[0]);
    return 1;
  }

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  UpdateServer server(config);
  std::string why;
  if (!server.Start(&why)) {
    fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
    return 1;
  }
  printf("update-server listening on %s\n", server.Url().c_str());
  fflush(stdout);

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  fprintf(stderr, "%s: stopping (%s)\n", argv[0], strsignal(signalNumber));
  server.Stop();
  return 0;
}
