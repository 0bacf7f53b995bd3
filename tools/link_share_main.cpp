// link-share: publishes one device (USB, TCP/IP or serial, by serial number)
// through a link server, so that other programs on this machine (or, with
// --interface, on the network) can use it at the same time. Prints the
// server's endpoint and serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "aDiscovery.h"
#include "aLinkSpec.h"
#include "aStream.h"
#include "aText.h"
#include "aVersion.h"

using Torvelin::Vantorium::aEtherConfig;
using Torvelin::Vantorium::Link;
using Torvelin::Vantorium::Module;

namespace {

// Printed to stdout for --help, and to stderr after the reason for every usage error.
const char kUsage[] =
    "Usage: link-share [options] SERIAL\n"
    "       link-share --find [--interface ADDRESS]\n"
    "Publishes the device with serial number SERIAL (8 hexadecimal digits) through a\n"
    "link server, prints its endpoint and serves until interrupted (SIGINT, SIGTERM).\n"
    "With --find, lists the link servers that discovery finds (on this machine, or by\n"
    "beacons on --interface) and asks each shared device for its build number as one\n"
    "more client.\n"
    "  -t, --transport usb|tcp|serial  how to reach the device (default usb)\n"
    "  --device ADDRESS:PORT           tcp: the device's address and port\n"
    "                                  (without it: UDP discovery on --interface, or on all)\n"
    "  --port PATH                     serial: the serial port, e.g. /dev/ttyUSB0\n"
    "  --baud N                        serial: baud rate (default 115200)\n"
    "  --interface ADDRESS             serve on this IPv4 address of this machine and\n"
    "                                  answer beacon discovery there; 127.0.0.1 (the\n"
    "                                  default) serves on loopback only, found by local\n"
    "                                  discovery; an address the machine lacks is refused\n"
    "  --find                          list link servers instead (see above)\n"
    "  -h, --help                      this text\n"
    "  --version                       print the version\n"
    "A device that does not answer is given up after 5 seconds (no connection, or a\n"
    "connection and no answer); SIGINT or SIGTERM also ends the start-up under way\n"
    "(the connect and the device's first answer) at once.\n"
    "Exit status: 0 after a clean stop, 1 when the device cannot be published, 2 for bad usage.\n";

// Set by the signal thread when SIGINT or SIGTERM arrives.
struct StopRequest {
  std::mutex lock;
  std::condition_variable arrived;
  // Guarded by lock; only ever set to true.
  bool stop = false;
};

// Takes SIGINT and SIGTERM (blocked in every other thread) whenever they come,
// also while the device is being connected: the connect, or the wait for the
// device's first answer, then gives up at once instead of running to its
// time-out.
void WaitForStopSignal(sigset_t signals, StopRequest* request) {
  int signal = 0;
  // A nonzero result means no signal was taken, so sigwait is simply called again.
  while (sigwait(&signals, &signal) != 0) {
  }
  // Cancelled before the flag is set, so a connect under way on the main thread gives up at once
  // instead of waiting for its time-out.
  aStream_CancelSocketConnects();
  // Setting the flag and notifying under the lock means the main thread's wait cannot miss the
  // stop.
  std::lock_guard<std::mutex> guard(request->lock);
  request->stop = true;
  request->arrived.notify_all();
}

// True when one of this machine's interfaces has the address (network byte order).
bool IsLocalAddress(uint32_t address) {
  ifaddrs* list = nullptr;
  // When the interface list cannot be read, no address counts as local, so --interface is refused.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // Entries without an address or not IPv4 are skipped; both sides of the comparison are in
    // network byte order.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(list);
  return found;
}

bool ParseSerial(const std::string& text, uint32_t* out) {
  // One to eight hex digits always fit in 32 bits; "ABC" gives 0x00000ABC.
  if (text.empty() || text.size() > 8) return false;
  for (char c : text)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  *out = uint32_t(strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool ParseAddress(const std::string& text, uint32_t* out) {
  in_addr a{};
  // Only dotted IPv4 text is accepted; the result stays in network byte order, as IsLocalAddress
  // and the link spec use it.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* out) {
  // At most ten digits keeps strtoull from overflowing; zero and values above max are refused, so
  // "65536" fails for a port whose max is 65535.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (v == 0 || v > max) return false;
  *out = uint32_t(v);
  return true;
}

// The reason can hold argument text from the user, so it is escaped before printing; 2 is the exit
// status for bad usage.
int Usage(const std::string& why) {
  fprintf(stderr, "link-share: %s\n%s", aText_Escape(why).c_str(), kUsage);
  return 2;
}

const char* TypeName(linkType t) {
  switch (t) {
    case USB: return "usb";
    case TCPIP: return "tcp";
    case SERIAL: return "serial";
    default: return "?";
  }
}

// Copies the whole spec, not just its serial number, so that Find can connect to each server.
bool cbCollect(const linkSpec* spec, bool* counted, void* ref) {
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
  *counted = true;
  return true;
}

const char* ServerTypeName(uint32_t t) {
  switch (t) {
    case AETHER_USB: return "usb";
    case AETHER_TCPIP: return "tcp";
    case AETHER_SERIAL: return "serial";
    default: return "?";
  }
}

// Interface 0 is passed when serving is local only. Each server is listed, then asked for its
// build as one more client; a server that fails prints "(no answer)", and the exit status stays 0
// either way.
int Find(uint32_t interface) {
  std::vector<linkSpec> servers;
  aDiscovery_EnumerateModules(AETHER, cbCollect, &servers, interface);
  for (const linkSpec& s : servers) {
    char address[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = s.t.ip.ipAddress;
    // When the address cannot be converted, the text stays "?".
    inet_ntop(AF_INET, &a, address, sizeof address);
    printf("server %08X %s model %u module 0x%02X tcp://%s:%u", s.serialNumber, ServerTypeName(s.type),
           unsigned(s.model), unsigned(s.module), address, unsigned(s.t.ip.ipPort));
    Module module(uint8_t(s.module), uint8_t(0));
    uint32_t build = 0;
    if (module.connectFromSpec(s) == aErrNone && module.getBuild(&build) == aErrNone) printf(" build %u\n", build);
    else printf(" (no answer)\n");
  }
  // Prints "1 server", but "0 servers" or "2 servers".
  printf("%zu server%s\n", servers.size(), servers.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  linkType transport = USB;
  std::string deviceText, portName, interfaceText;
  uint32_t baud = 115200;
  uint32_t serial = 0;
  bool haveSerial = false;
  bool find = false;
  // Parsed in one pass: the first bad argument ends the program, and -h or --version ends it at
  // once, whatever follows.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument as this option's value; false when the option is the last
    // argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      printf("link-share %s\n", VT_VERSION);
      return 0;
    } else if (arg == "-t" || arg == "--transport") {
      if (!value(&v)) return Usage("missing value after " + arg);
      if (v == "usb") transport = USB;
      else if (v == "tcp") transport = TCPIP;
      else if (v == "serial") transport = SERIAL;
      else return Usage("unknown transport: " + v);
    } else if (arg == "--device") {
      if (!value(&deviceText)) return Usage("missing value after --device");
    } else if (arg == "--port") {
      if (!value(&portName)) return Usage("missing value after --port");
    } else if (arg == "--baud") {
      if (!value(&v) || !ParseUnsigned(v, 1000000, &baud)) return Usage("bad baud rate");
    } else if (arg == "--find") {
      find = true;
    } else if (arg == "--interface") {
      if (!value(&interfaceText)) return Usage("missing value after --interface");
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option: " + arg);
    } else if (!haveSerial) {
      if (!ParseSerial(arg, &serial)) return Usage("bad serial number: " + arg);
      haveSerial = true;
    } else {
      return Usage("more than one serial number");
    }
  }
  // --find and a serial number exclude each other, and one of the two is required.
  if (find && haveSerial) return Usage("--find takes no serial number");
  if (!find && !haveSerial) return Usage("no serial number given");

  aEtherConfig config;
  config.enabled = true;
  config.fallback = false;
  // By default the server listens on loopback only.
  config.localOnly = true;
  if (!interfaceText.empty()) {
    // The address given is the address served on: loopback stays on this
    // machine (local discovery), any other must be one of this machine's
    // interfaces (served there, with beacons).
    uint32_t address = 0;
    if (!ParseAddress(interfaceText, &address)) return Usage("bad interface address: " + interfaceText);
    if (address == 0) return Usage("--interface needs the address of one interface, not " + interfaceText);
    // Loopback leaves localOnly set and the address untouched.
    if (address != htonl(INADDR_LOOPBACK)) {
      if (!IsLocalAddress(address)) return Usage("no interface of this machine has the address " + interfaceText);
      config.address = address;
      config.localOnly = false;
    }
  }
  if (find) return Find(config.localOnly ? 0 : config.address);

  linkSpec spec{};
  spec.type = transport;
  spec.serialNumber = serial;
  if (transport == TCPIP) {
    if (!deviceText.empty()) {
      // Splits at the last colon; the port must be 1 to 65535.
      size_t colon = deviceText.rfind(':');
      uint32_t port = 0;
      if (colon == std::string::npos || !ParseAddress(deviceText.substr(0, colon), &spec.t.ip.ipAddress) ||
          !ParseUnsigned(deviceText.substr(colon + 1), 65535, &port))
        return Usage("bad --device, expected ADDRESS:PORT: " + deviceText);
      spec.t.ip.ipPort = port;
    } else {
      // Searches all interfaces when serving locally, otherwise only the given one; the found spec
      // replaces spec wholesale.
      linkSpec* found =
          aDiscovery_FindModule(TCPIP, serial, config.localOnly ? aDISCOVERY_ALL_INTERFACES : config.address);
      if (!found) {
        fprintf(stderr, "link-share: no device %08X answered TCP/IP discovery\n", serial);
        return 1;
      }
      spec = *found;
      // The spec from discovery is owned here and is destroyed once copied.
      aLinkSpec_Destroy(&found);
    }
  } else if (transport == SERIAL) {
    if (portName.empty()) return Usage("--port is needed for a serial device");
    // The spec was zeroed and the name is shorter than the field, so copying without the
    // terminator still leaves it NUL-terminated.
    if (portName.size() >= aLINKSPEC_PORTNAME_LEN) return Usage("serial port name too long");
    memcpy(spec.t.serial.portName, portName.c_str(), portName.size());
    spec.t.serial.baudRate = baud;
  }

  // The signals are taken by a thread of their own from here on; every other
  // thread (the library's included) has them blocked. A stop while connecting
  // ends the start-up at once; once published, the device is closed cleanly.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread is made, so every later thread inherits the mask and only the signal
  // thread takes SIGINT and SIGTERM; otherwise any thread could take them with their default
  // action and end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Never destroyed: the detached thread may still take a signal, and use
  // the request, while the program exits.
  static StopRequest* const stopRequest = new StopRequest();
  StopRequest& request = *stopRequest;
  std::thread(WaitForStopSignal, stopSignals, stopRequest).detach();

  Link link(spec, "link-share");
  link.setConfig(config);
  aErr err = link.connect();
  // A connect that does not end up shared has published nothing, so it counts as a failure too.
  if (err == aErrNone && !link.isShared()) err = aErrConnection;
  if (err != aErrNone) {
    fprintf(stderr, "link-share: cannot publish %s device %08X: %s (error %d)\n", TypeName(transport), serial,
            aError_GetConnectionCause(err), int(err));
    return 1;
  }
  // Read back to learn the address and port the server actually uses.
  link.getConfig(&config);
  char address[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = config.address;
  inet_ntop(AF_INET, &a, address, sizeof address);
  printf("share %08X %s tcp://%s:%u\n", serial, TypeName(transport), address, unsigned(config.port));
  printf("ready\n");
  // Flushed so that a program reading through a pipe sees the endpoint and "ready" at once.
  fflush(stdout);
  {
    std::unique_lock<std::mutex> guard(request.lock);
    // The predicate covers spurious wake-ups and a stop that arrived before the wait began.
    request.arrived.wait(guard, [&request] { return request.stop; });
  }
  link.disconnect();
  printf("stopped\n");
  return 0;
}
