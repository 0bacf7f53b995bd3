// device-sim: a simulated device that can be started by hand. It prints where
// it listens, one line per transport, then serves until interrupted.
//
//   device-sim [--tcp[=PORT]] [--pty] [--serial HEX] [--address N] [--model N]
//              [--heartbeat MS] [--delay MS] [--silent] [--no-echo]
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "SimDevice.h"
#include "SimPtyPort.h"
#include "SimTcpListener.h"

static void sUsage() {
  fprintf(stderr,
          "usage: device-sim [--tcp[=PORT]] [--pty] [--serial HEX] [--address N] [--model N]\n"
          "                  [--heartbeat MS] [--delay MS] [--silent] [--no-echo]\n"
          "Serves a simulated device on TCP (127.0.0.1) and/or a pseudo-terminal with COBS\n"
          "framing (default: TCP on an ephemeral port). Prints \"tcp 127.0.0.1 PORT\" and\n"
          "\"pty PATH\", then runs until interrupted.\n");
}

static bool sNumber(const char* text, int base, unsigned long max, unsigned long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, base);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

int main(int argc, char** argv) {
  SimDevice::Config config;
  bool tcp = false, pty = false, silent = false;
  unsigned long tcpPort = 0, delay = 0, v = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--tcp") {
      tcp = true;
    } else if (a.rfind("--tcp=", 0) == 0) {
      tcp = true;
      if (!sNumber(a.c_str() + 6, 10, 65535, &tcpPort)) return sUsage(), 1;
    } else if (a == "--pty") {
      pty = true;
    } else if (a == "--silent") {
      silent = true;
    } else if (a == "--no-echo") {
      config.echo = false;
    } else if (a == "--serial" && sNumber(next, 16, 0xFFFFFFFFul, &v)) {
      config.serialNumber = uint32_t(v), ++i;
    } else if (a == "--address" && sNumber(next, 0, 0xFE, &v) && v && !(v & 1)) {
      config.address = uint8_t(v), ++i;
    } else if (a == "--model" && sNumber(next, 0, 0xFF, &v)) {
      config.model = uint8_t(v), ++i;
    } else if (a == "--heartbeat" && sNumber(next, 10, 3600000, &v)) {
      config.heartbeatMs = uint32_t(v), ++i;
    } else if (a == "--delay" && sNumber(next, 10, 60000, &delay)) {
      ++i;
    } else {
      sUsage();
      return a == "-h" || a == "--help" ? 0 : 1;
    }
  }
  if (!tcp && !pty) tcp = true;

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SimDevice device(config);
  device.setSilent(silent);
  device.setReplyDelayMs(uint32_t(delay));
  std::unique_ptr<SimTcpListener> listener;
  std::unique_ptr<SimPtyPort> port;
  if (tcp) {
    listener.reset(new SimTcpListener(device));
    if (!listener->start(uint16_t(tcpPort))) {
      fprintf(stderr, "device-sim: cannot listen on TCP port %lu\n", tcpPort);
      return 1;
    }
    printf("tcp 127.0.0.1 %u\n", listener->port());
  }
  if (pty) {
    port.reset(new SimPtyPort(device));
    if (!port->start()) {
      fprintf(stderr, "device-sim: cannot open a pseudo-terminal\n");
      return 1;
    }
    printf("pty %s\n", port->path().c_str());
  }
  printf("device %08X address 0x%02X model %u\n", config.serialNumber, config.address, config.model);
  fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  if (port) port->stop();
  if (listener) listener->stop();
  return 0;
}
