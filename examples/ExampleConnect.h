// How the examples find their device, from the command line:
//   PROGRAM usb SERIAL             the device on USB with this serial number
//   PROGRAM tcp SERIAL             the device on TCP/IP, found by UDP discovery
//   PROGRAM tcp SERIAL HOST PORT   the device on TCP/IP at HOST:PORT, no discovery
// SERIAL is hexadecimal, as the devices print it (40F5849A).
#pragma once
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vantorium/Module.h>
#include <vantorium/aErr.h>
#include <vantorium/aLinkSpec.h>

namespace example {

inline void usage(const char* program) {
  fprintf(stderr, "usage: %s usb SERIAL | tcp SERIAL [HOST PORT]\n", program);
}

// Reads the arguments and connects the module; prints why it could not.
inline bool connect(Torvelin::Vantorium::Module& module, int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && strcmp(argv[1], "tcp") == 0)) {
    usage(argv[0]);
    return false;
  }
  char* end = nullptr;
  uint32_t serial = uint32_t(strtoul(argv[2], &end, 16));
  if (*end != '\0' || serial == 0) {
    usage(argv[0]);
    return false;
  }
  aErr err;
  if (argc == 5) {
    // A link specifier names the device and where it listens; the device
    // must report this serial number, or the connection is refused.
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = TCPIP;
    spec.serialNumber = serial;
    if (inet_pton(AF_INET, argv[3], &spec.t.ip.ipAddress) != 1) {
      fprintf(stderr, "%s: not an IPv4 address: %s\n", argv[0], argv[3]);
      return false;
    }
    spec.t.ip.ipPort = uint32_t(strtoul(argv[4], nullptr, 10));
    err = module.connectFromSpec(spec);
  } else if (strcmp(argv[1], "usb") == 0) {
    err = module.connect(USB, serial);
  } else if (strcmp(argv[1], "tcp") == 0) {
    // Sends the UDP discovery request (multicast) and waits for the answers.
    err = module.connect(TCPIP, serial);
  } else {
    usage(argv[0]);
    return false;
  }
  if (err != aErrNone) {
    fprintf(stderr, "cannot connect to %08X: %s (%s)\n", serial, aError_GetConnectionCause(err),
            aError_GetErrorText(err));
    return false;
  }
  return true;
}

}  // namespace example
