// A firmware transfer against bare baselines, in one process and one run.
// One firmware block of 1 MiB goes to a simulated device running its loader,
// on TCP loopback, through UpdaterEntity (PREPARE, then per unit of the block
// size the device announces: the data, SUM, WRITE). Each round alternates
// both modes with their baselines:
//   - plain DATA packets (26 data bytes each, every one answered), against
//     as many bare blocking ping-pongs as the transfer made DATA, SUM and
//     WRITE exchanges (counted by the device);
//   - the UEI byte form with pooled packets, against the same wire bytes
//     pushed through a bare socket in 4 KiB writes plus three bare round
//     trips per unit (the byte transfer's answer, SUM and WRITE).
// The bare paths end at simulated devices too, so the device side's own
// parsing is in both. It prints the median of the per-round ratios with their
// range and the absolute throughput. The process pins itself to one CPU
// (cross-core wake-ups dominate on small machines); pass --no-pin to compare.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Module.h"
#include "SimDevice.h"
#include "SimNode.h"
#include "SimTcpListener.h"
#include "UpdaterEntity.h"

using namespace Torvelin::Vantorium;

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kImageBytes = 1 << 20;
const uint32_t kAddressWord = 0x00010000;
const uint8_t kAddress = 4;
const size_t kChunk = 24;  // data bytes per UEI byte-transfer packet
const uint8_t kMarker = 0x17;

double sNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void sFail(const char* what) {
  fprintf(stderr, "bench_update: %s\n", what);
  exit(1);
}

class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

void sWriteAll(int fd, const uint8_t* bytes, size_t length) {
  while (length) {
    ssize_t n = write(fd, bytes, length);
    if (n <= 0) sFail("bare write failed");
    bytes += n;
    length -= size_t(n);
  }
}

void sReadAll(int fd, uint8_t* bytes, size_t length) {
  while (length) {
    ssize_t n = read(fd, bytes, length);
    if (n <= 0) sFail("bare read failed");
    bytes += n;
    length -= size_t(n);
  }
}

// Bare blocking ping-pongs of a full-size packet (a DATA packet's size),
// each echoed by the device. Returns the wall time.
double sPingPong(int fd, uint32_t count) {
  uint8_t request[2 + aPACKET_MAX_DATA], reply[sizeof request];
  request[0] = kAddress;
  request[1] = aPACKET_MAX_DATA;
  for (size_t i = 0; i < aPACKET_MAX_DATA; ++i) request[2 + i] = uint8_t(i);
  request[2] = kMarker;
  double start = sNow();
  for (uint32_t i = 0; i < count; ++i) {
    request[3] = uint8_t(i >> 8);
    request[4] = uint8_t(i);
    sWriteAll(fd, request, sizeof request);
    sReadAll(fd, reply, sizeof reply);
    if (memcmp(request, reply, sizeof request) != 0) sFail("bare echo differs");
  }
  return sNow() - start;
}

// The wire bytes the host sends for one unit as a UEI byte transfer
// (command, option, index, up to 24 bytes, continuation and sequence byte).
void sAppendUnitWire(const uint8_t* data, size_t length, Bytes* wire) {
  size_t offset = 0, count = 0;
  bool more = false;
  do {
    size_t n = std::min(kChunk, length - offset);
    more = offset + n < length;
    wire->push_back(kAddress);
    wire->push_back(uint8_t(n + 4));
    wire->push_back(0x5F);
    wire->push_back(val_UPGRADE_DATA_UEI);
    wire->push_back(0x80);
    wire->insert(wire->end(), data + offset, data + offset + n);
    wire->push_back(uint8_t((more ? 0x80 : 0) | (count & 0x1F)));
    offset += n;
    ++count;
  } while (more);
}

// The wire bytes pushed in 4 KiB writes to a device that takes them without
// answering; one echoed marker at the end says they were all read and parsed.
double sPush(int fd, const Bytes& wire) {
  double start = sNow();
  for (size_t offset = 0; offset < wire.size(); offset += 4096)
    sWriteAll(fd, wire.data() + offset, std::min<size_t>(4096, wire.size() - offset));
  sPingPong(fd, 1);
  return sNow() - start;
}

// A simulated device running its loader, served on TCP loopback, and the
// module connected to it.
struct Target {
  SimDevice device;
  SimNode node;
  SimTcpListener listener;
  Module module;
  UpdaterEntity entity;

  static SimDevice::Config deviceConfig(uint32_t serialNumber) {
    SimDevice::Config c;
    c.address = kAddress;
    c.serialNumber = serialNumber;
    return c;
  }
  // Each device has a serial number of its own: links are shared by it.
  explicit Target(const SimModule::Config& config)
      : device(deviceConfig(config.serialNumber)), node(config), listener(device), module(2, uint8_t(0)) {}
  ~Target() {
    module.disconnect();
    node.detach();
  }

  void start(bool fast) {
    if (!listener.start()) sFail("cannot listen on loopback");
    node.attach(device, SimNode::Hooks());
    aEtherConfig ether;
    ether.enabled = false;
    ether.fallback = false;
    module.setConfig(ether);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = device.config().serialNumber;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = listener.port();
    if (module.connectFromSpec(spec) != aErrNone) sFail("the module does not connect");
    // INIT and LOAD without loader bytes: the device's resident loader runs.
    entity.init(&module, 0, true, false);
    if (entity.LoaderInit() != aErrNone || entity.LoaderStart() != aErrNone) sFail("the loader does not start");
    entity.init(&module, 0, true, false);
    if (fast) {
      aErr e = entity.CheckUEIDataSupport();
      if (e != aErrNone || !entity.usesUEIData()) {
        fprintf(stderr, "bench_update: no UEI byte form (%d)\n", int(e));
        exit(1);
      }
      if (entity.CheckPooledPacketsSupport() != aErrNone) sFail("no pooled packets");
    }
  }

  // PREPARE (not timed), then the timed transfer of the whole block.
  double transfer(const Bytes& block, uint16_t* blockSize, uint64_t* exchanges) {
    QuietDisplay display;
    uint16_t size = 0;
    if (entity.TransferPrepare(block.data(), uint32_t(block.size()), 5, size) != aErrNone) sFail("PREPARE refused");
    uint64_t before = device.receivedCount();
    double start = sNow();
    aErr err = entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, display);
    double took = sNow() - start;
    if (err != aErrNone) sFail("the transfer failed");
    *blockSize = size;
    *exchanges = device.receivedCount() - before;
    return took;
  }
};

struct Figure {
  const char* name;
  std::vector<double> values;
  void print() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    printf("%-58s median %.2fx  range %.2fx .. %.2fx  (%zu rounds)\n", name, v[v.size() / 2], v.front(), v.back(),
           v.size());
  }
};

double sMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool pin = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<int> numbers;
  for (const std::string& a : args) {
    if (a == "--no-pin") pin = false;
    else numbers.push_back(atoi(a.c_str()));
  }
  int rounds = numbers.size() > 0 ? numbers[0] : 5;
  if (rounds < 1) return 1;
  // Threads started from here on (link engine, simulated devices) inherit it.
  if (pin) pin = Bench_PinToCpu0("bench_update");

  Bytes block = Bench_FirmwareBlock(kAddressWord, kImageBytes);

  SimModule::Config plainConfig;
  plainConfig.address = kAddress;
  plainConfig.serialNumber = 0x50000001;
  plainConfig.ueiData = false;
  plainConfig.pooledPackets = false;
  SimModule::Config fastConfig;
  fastConfig.address = kAddress;
  fastConfig.serialNumber = 0x50000002;
  Target plain(plainConfig), fast(fastConfig);
  plain.start(false);
  fast.start(true);

  // Bare peers: an echoing device for round trips; a device that swallows
  // byte-transfer packets and echoes only the marker, for the pushed bytes.
  SimDevice echoDevice(Target::deviceConfig(0x50000003)), sinkDevice(Target::deviceConfig(0x50000004));
  sinkDevice.setHandler([](SimDevice& d, const SimPacket& p) {
    if (!p.data.empty() && p.data[0] == kMarker) d.sendFromModule(p.data);
    return true;
  });
  SimTcpListener echoListener(echoDevice), sinkListener(sinkDevice);
  if (!echoListener.start() || !sinkListener.start()) sFail("cannot listen on loopback");
  int echoFd = Bench_ConnectLoopback(echoListener.port(), "bench_update");
  int sinkFd = Bench_ConnectLoopback(sinkListener.port(), "bench_update");

  // The wire bytes of the UEI form, unit by unit at the device's block size.
  uint16_t blockSize = 0;
  uint64_t exchanges = 0;
  fast.transfer(block, &blockSize, &exchanges);  // warm-up, and the block size
  Bytes wire;
  uint32_t units = 0;
  for (uint32_t offset = 4; offset < block.size(); offset += blockSize, ++units)
    sAppendUnitWire(block.data() + offset, std::min<size_t>(blockSize, block.size() - offset), &wire);
  uint16_t plainSize = 0;
  plain.transfer(block, &plainSize, &exchanges);  // warm-up
  sPingPong(echoFd, 2000);
  sPush(sinkFd, wire);

  Figure plainRatio{"plain DATA: transfer / (DATA+SUM+WRITE x bare round trip)", {}};
  Figure fastRatio{"UEI + pooled: transfer / (bytes in 4 KiB writes + 3 RT/unit)", {}};
  std::vector<double> plainMiBs, fastMiBs, rtUs, pushMiBs;
  uint64_t plainExchanges = 0, fastPackets = 0;
  for (int r = 0; r < rounds; ++r) {
    uint16_t size = 0;
    double tPlain = plain.transfer(block, &size, &plainExchanges);
    double tPingPong = sPingPong(echoFd, uint32_t(plainExchanges));
    plainRatio.values.push_back(tPlain / tPingPong);
    plainMiBs.push_back(1.0 / tPlain);
    rtUs.push_back(tPingPong / double(plainExchanges) * 1e6);

    double tFast = fast.transfer(block, &size, &fastPackets);
    if (size != blockSize) sFail("the block size changed");
    double tPush = sPush(sinkFd, wire);
    double tTrips = sPingPong(echoFd, 3 * units);
    fastRatio.values.push_back(tFast / (tPush + tTrips));
    fastMiBs.push_back(1.0 / tFast);
    pushMiBs.push_back(double(wire.size()) / (1 << 20) / tPush);
  }

  printf("1 MiB block, block size %u (%u units), %s\n", unsigned(blockSize), units,
         pin ? "pinned to CPU 0" : "not pinned");
  printf("plain DATA: %llu exchanges; UEI + pooled: %llu packets, %zu wire bytes\n",
         (unsigned long long)plainExchanges, (unsigned long long)fastPackets, wire.size());
  printf("bare round trip %.1f us, bare push %.1f MiB/s (medians)\n", sMedian(rtUs), sMedian(pushMiBs));
  printf("throughput: plain DATA %.3f MiB/s, UEI + pooled %.3f MiB/s (medians)\n", sMedian(plainMiBs),
         sMedian(fastMiBs));
  plainRatio.print();
  fastRatio.print();
  close(echoFd);
  close(sinkFd);
  return 0;
}
