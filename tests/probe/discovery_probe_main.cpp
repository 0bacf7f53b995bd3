// discovery-probe USB|TCPIP: what a program started by device-sim sees. It
// enumerates the devices on the transport, connects to each in turn and asks
// it for its serial number, and prints one line per device:
//   USB 40F5849A model 19 module 0 router 0 answers 40F5849A
//   TCPIP 11111111 model 13 module 4 router 4 at 10.77.0.2:PORT answers 11111111
// ("answers -" when the connection or the query failed). The exit status is
// the number of devices found (at most 100). Used by the tests of device-sim's
// command mode; UDP discovery must only ever run inside a network namespace.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aDiscovery.h"

using Torvelin::Vantorium::aEtherConfig;
using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

namespace {

bool sCollect(const linkSpec* spec, bool* counted, void* ref) {
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
  *counted = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  linkType type = INVALID;
  if (argc == 2 && !strcmp(argv[1], "USB")) type = USB;
  if (argc == 2 && !strcmp(argv[1], "TCPIP")) type = TCPIP;
  if (type == INVALID) {
    fprintf(stderr, "usage: discovery-probe USB|TCPIP\n");
    return 255;
  }
  std::vector<linkSpec> found;
  aDiscovery_EnumerateModules(type, sCollect, &found, aDISCOVERY_ALL_INTERFACES);
  for (const linkSpec& spec : found) {
    Module module(2, uint8_t(0));
    aEtherConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    module.setConfig(direct);
    std::string answer = "-";
    if (module.connectFromSpec(spec) == aErrNone) {
      SystemClass system;
      system.init(&module, 0);
      uint32_t serial = 0;
      char text[16];
      if (system.getSerialNumber(&serial) == aErrNone) {
        snprintf(text, sizeof text, "%08X", serial);
        answer = text;
      }
      module.disconnect();
    }
    printf("%s %08X model %u module %u router %u", type == USB ? "USB" : "TCPIP", spec.serialNumber, spec.model,
           spec.module, spec.router);
    if (type == TCPIP) {
      char address[INET_ADDRSTRLEN] = "";
      in_addr a{};
      a.s_addr = spec.t.ip.ipAddress;
      inet_ntop(AF_INET, &a, address, sizeof address);
      printf(" at %s:%u", address, spec.t.ip.ipPort);
    }
    printf(" answers %s\n", answer.c_str());
  }
  fflush(stdout);
  return found.size() > 100 ? 100 : int(found.size());
}
