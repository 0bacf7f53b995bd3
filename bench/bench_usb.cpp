// The link over the emulated USB bus against the same over TCP loopback, in
// one process and one run: the same simulated device (running its loader)
// served on both. Per round and transport:
//   - connect: from creating a fresh link to the answer to its first
//     identity query (the handshake a USB link makes at creation included);
//   - identity round trip: one identity query and its answer on a running
//     link (median of 200);
//   - update: a 1 MiB firmware block through UpdaterEntity (UEI byte form
//     with pooled packets: PREPARE untimed, then data, SUM and WRITE per
//     unit).
// Prints the medians, and the USB / TCP ratio of each. Also counts the first
// requests that went unanswered (the goal is none). The process runs itself
// again under umockdev's preload library, which the emulated bus needs.
// Arguments: [rounds] (default 3).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Module.h"
#include "SimDevice.h"
#include "SimNode.h"
#include "SimTcpListener.h"
#include "SimUsbBus.h"
#include "SimUsbPort.h"
#include "UpdaterEntity.h"
#include "aLink.h"
#include "aLinkTable.h"

using namespace Torvelin::Vantorium;

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kImageBytes = 1 << 20;
const uint32_t kAddressWord = 0x00010000;
const uint8_t kAddress = 4;
const uint32_t kSerial = 0x50000011;
const int kRoundTrips = 200;

double sNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void sFail(const char* what) {
  fprintf(stderr, "bench_usb: %s\n", what);
  exit(1);
}

double sMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

bool sIdentityAnswer(const aPacket* packet, void*) { return packet->dataSize == 0; }

// One identity query on the link; true when answered within 2 s.
bool sIdentity(uint32_t link) {
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(cmdMAGIC, 0, &none);
  if (!query) return false;
  aErr err = aLink_PutPacket(link, query);
  aPacket_Destroy(&query);
  aPacket* answer = err == aErrNone ? aLink_AwaitFirst(link, sIdentityAnswer, nullptr, 2000) : nullptr;
  if (!answer) return false;
  aPacket_Destroy(&answer);
  return true;
}

struct Transport {
  const char* name;
  bool usb;
  uint16_t port;  // TCP
  std::vector<double> connectMs, roundTripUs, updateKiBs;
  int lost = 0;

  uint32_t open() const {
    aErr cause = aErrNone;
    return usb ? aLink_CreateUSB(kSerial, &cause) : aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port, &cause);
  }

  void measureLink() {
    double start = sNow();
    uint32_t link = open();
    if (!link) sFail("no link");
    if (!sIdentity(link)) {
      ++lost;
    } else {
      connectMs.push_back((sNow() - start) * 1e3);
    }
    std::vector<double> trips;
    for (int i = 0; i < kRoundTrips; ++i) {
      double t = sNow();
      if (!sIdentity(link)) {
        ++lost;
        continue;
      }
      trips.push_back((sNow() - t) * 1e6);
    }
    roundTripUs.push_back(sMedian(trips));
    aLink_Destroy(&link);
  }

  void measureUpdate(const Bytes& block) {
    Module module(2, uint8_t(0));
    aEtherConfig ether;
    ether.enabled = false;
    ether.fallback = false;
    module.setConfig(ether);
    aErr err;
    if (usb) {
      err = module.connect(USB, kSerial);
    } else {
      linkSpec spec{};
      spec.type = TCPIP;
      spec.serialNumber = kSerial;
      spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
      spec.t.ip.ipPort = port;
      err = module.connectFromSpec(spec);
    }
    if (err != aErrNone) sFail("the module does not connect");
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (entity.CheckUEIDataSupport() != aErrNone || !entity.usesUEIData()) sFail("no UEI byte form");
    if (entity.CheckPooledPacketsSupport() != aErrNone) sFail("no pooled packets");
    QuietDisplay display;
    uint16_t size = 0;
    if (entity.TransferPrepare(block.data(), uint32_t(block.size()), 5, size) != aErrNone) sFail("PREPARE refused");
    double start = sNow();
    err = entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, display);
    double took = sNow() - start;
    if (err != aErrNone) {
      fprintf(stderr, "bench_usb: the transfer over %s failed: error %d\n", name, int(err));
      exit(1);
    }
    updateKiBs.push_back(double(block.size()) / 1024 / took);
    module.disconnect();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!SimUsbBus::preloadActive()) {
    std::string why;
    SimUsbBus::execWithPreload(argv, &why);
    fprintf(stderr, "bench_usb: %s\n", why.c_str());
    return 1;
  }
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  if (rounds < 1) return 1;

  Bytes block = Bench_FirmwareBlock(kAddressWord, kImageBytes);

  // One device, running its loader, on both transports.
  SimDevice::Config deviceConfig;
  deviceConfig.address = kAddress;
  deviceConfig.serialNumber = kSerial;
  SimDevice device(deviceConfig);
  SimModule::Config moduleConfig;
  moduleConfig.address = kAddress;
  moduleConfig.serialNumber = kSerial;
  SimNode node(moduleConfig);
  node.attach(device, SimNode::Hooks());
  SimTcpListener listener(device);
  if (!listener.start()) sFail("cannot listen on loopback");
  SimUsbBus bus;
  SimUsbPort usbPort(device, bus);
  if (!bus.ok() || !usbPort.start()) sFail("no emulated USB bus");
  {
    // The loader runs from here on (INIT and LOAD without loader bytes).
    Module module(2, uint8_t(0));
    aEtherConfig ether;
    ether.enabled = false;
    ether.fallback = false;
    module.setConfig(ether);
    if (module.connect(USB, kSerial) != aErrNone) sFail("the module does not connect over USB");
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (entity.LoaderInit() != aErrNone || entity.LoaderStart() != aErrNone) sFail("the loader does not start");
    module.disconnect();
  }

  Transport usb{"USB (emulated bus)", true, 0, {}, {}, {}, 0};
  Transport tcp{"TCP loopback", false, listener.port(), {}, {}, {}, 0};
  for (int r = 0; r < rounds; ++r) {
    for (Transport* t : {&usb, &tcp}) {
      t->measureLink();
      t->measureUpdate(block);
    }
  }
  printf("%d rounds; medians\n", rounds);
  printf("%-20s %14s %18s %16s %6s\n", "", "connect (ms)", "round trip (us)", "1 MiB (KiB/s)", "lost");
  for (Transport* t : {&usb, &tcp})
    printf("%-20s %14.1f %18.0f %16.0f %6d\n", t->name, sMedian(t->connectMs), sMedian(t->roundTripUs),
           sMedian(t->updateKiBs), t->lost);
  printf("USB / TCP: connect %.2fx, round trip %.2fx, update throughput %.2fx\n",
         sMedian(usb.connectMs) / sMedian(tcp.connectMs), sMedian(usb.roundTripUs) / sMedian(tcp.roundTripUs),
         sMedian(usb.updateKiBs) / sMedian(tcp.updateKiBs));
  return usb.lost || tcp.lost ? 1 : 0;
}
