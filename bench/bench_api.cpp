// The object layer's cost over the link engine, in one process and one run,
// against the same simulated module on TCP loopback and over the same link:
//   - a link-level round trip: the UEI get of the serial number queued with
//     aLink_PutPacket and its reply taken with a filtered aLink_AwaitFirst;
//   - the same get through SystemClass::getSerialNumber (entity, stream
//     lookup, Link::sendUEI / receiveUEI, reply decoding).
// It prints the median of the per-round ratios with their range. Run it
// pinned (taskset -c 0): cross-core wake-ups dominate on small machines.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Module.h"
#include "SimDevice.h"
#include "SimNode.h"
#include "SimTcpListener.h"
#include "SystemClass.h"
#include "aLink.h"
#include "aLinkTable.h"

using namespace Torvelin::Vantorium;

namespace {

const uint8_t kAddress = 4;
const uint32_t kSerial = 0x40F5849A;

double sNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool sSerialReply(const aPacket* p, void*) {
  return p->address == kAddress && p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9 && p->data[2] == 0;
}

// Seconds for count link-level gets; negative when a reply is lost.
double sLinkLevel(uint32_t id, int count) {
  aPacket* request = aPacket_CreateWithData(kAddress, 3, reinterpret_cast<const uint8_t*>("\x03\x49\x20"));
  double start = sNow();
  for (int i = 0; i < count; ++i) {
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitFirst(id, sSerialReply, nullptr, 1000);
    if (!reply) {
      aPacket_Destroy(&request);
      return -1;
    }
    aPacket_Destroy(&reply);
  }
  double t = sNow() - start;
  aPacket_Destroy(&request);
  return t;
}

double sObjectLayer(SystemClass& system, int count) {
  double start = sNow();
  for (int i = 0; i < count; ++i) {
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != aErrNone || serial != kSerial) return -1;
  }
  return sNow() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  int count = argc > 2 ? atoi(argv[2]) : 2000;
  if (rounds < 1 || count < 1) return 1;

  SimModule::Config mc;
  mc.serialNumber = kSerial;
  mc.address = kAddress;
  SimDevice::Config dc;
  dc.serialNumber = kSerial;
  dc.address = kAddress;
  SimDevice device(dc);
  SimNode node(mc);
  SimTcpListener listener(device);
  if (!listener.start()) return 1;
  node.attach(device, SimNode::Hooks());

  Module module(2, uint8_t(0));
  aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  module.setConfig(config);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = kSerial;
  spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  spec.t.ip.ipPort = listener.port();
  if (module.connectFromSpec(spec) != aErrNone) {
    fprintf(stderr, "bench_api: the module does not connect\n");
    return 1;
  }
  // The same connection, one user more: both paths run over one link.
  uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), listener.port());
  SystemClass system;
  system.init(&module, 0);
  sLinkLevel(id, 200);
  sObjectLayer(system, 200);

  std::vector<double> ratios;
  double linkUs = 0, apiUs = 0;
  for (int r = 0; r < rounds; ++r) {
    double l = sLinkLevel(id, count);
    double a = sObjectLayer(system, count);
    if (l <= 0 || a <= 0) {
      fprintf(stderr, "bench_api: reply lost\n");
      return 1;
    }
    ratios.push_back(a / l);
    linkUs += l / count * 1e6 / rounds;
    apiUs += a / count * 1e6 / rounds;
  }
  std::sort(ratios.begin(), ratios.end());
  printf("link-level UEI get %.1f us, SystemClass get %.1f us (means)\n", linkUs, apiUs);
  printf("%-52s median %.3fx  range %.3fx .. %.3fx  (%d rounds)\n", "UEI get: SystemClass / link-level round trip",
         ratios[ratios.size() / 2], ratios.front(), ratios.back(), rounds);
  aLink_Destroy(&id);
  module.disconnect();
  node.detach();
  return 0;
}
