// Link server against bare baselines, in one process and one run, over the
// same simulated device on TCP loopback:
//   - a shared round trip (client link -> client stream -> server -> device
//     link -> device and back) against a bare blocking ping-pong of the same
//     bytes on a socket of its own;
//   - (for reference, the same round trip straight through the device link);
//   - the aggregate throughput of 32 clients, each with its own connection to
//     the server and its own thread, against one client's.
// The device answers one request at a time, so 32 clients cannot be faster
// than one: the second figure shows what the server loses to many clients.
// It pins itself to CPU 0 (--no-pin: not) and runs only inside a network
// namespace of its own, since the server answers loopback multicast
// discovery: tests/netns/netns-run.sh build/bench/bench_share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "SimDevice.h"
#include "SimNode.h"
#include "SimTcpListener.h"
#include "aLink.h"
#include "aLinkTable.h"
#include "aServer.h"

namespace {

const uint8_t kAddress = 0x04;
const size_t kData = 26;
const size_t kWire = kData + 2;
const int kClients = 32;

double sNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool sIsolated() {
  const char* host = getenv("VT_HOST_NETNS");
  char own[64] = {0};
  ssize_t n = readlink("/proc/self/ns/net", own, sizeof own - 1);
  return host && n > 0 && strcmp(own, host) != 0;
}

void sRequest(uint8_t* wire, uint32_t tag, uint32_t seq) {
  wire[0] = kAddress;
  wire[1] = kData;
  for (size_t i = 0; i < kData; ++i) wire[2 + i] = uint8_t(i);
  wire[2] = 0x17;  // echo
  wire[3] = uint8_t(tag);
  wire[4] = uint8_t(seq >> 8);
  wire[5] = uint8_t(seq);
}

double sBare(int fd, int count) {
  uint8_t request[kWire], reply[kWire];
  double t0 = sNow();
  for (int i = 0; i < count; ++i) {
    sRequest(request, 0, uint32_t(i));
    if (write(fd, request, kWire) != ssize_t(kWire)) exit(1);
    size_t got = 0;
    while (got < kWire) {
      ssize_t n = read(fd, reply + got, kWire - got);
      if (n <= 0) exit(1);
      got += size_t(n);
    }
  }
  return sNow() - t0;
}

bool sEchoFilter(const aPacket* p, void* ref) {
  const uint8_t* want = static_cast<const uint8_t*>(ref);
  return p->dataSize == kData && p->data[1] == want[0] && p->data[2] == want[1] && p->data[3] == want[2];
}

// Round trips through one client link; false when a reply is lost.
bool sShared(uint32_t id, uint32_t tag, int count) {
  uint8_t wire[kWire];
  aPacket* request = aPacket_Create();
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    sRequest(wire, tag, uint32_t(i));
    aPacket_Reset(request);
    for (size_t b = 0; b < kWire; ++b) aPacket_AddByte(request, wire[b]);
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitFirst(id, sEchoFilter, wire + 3, 3000);
    ok = reply != nullptr;
    if (reply) aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool pin = true;
  int count = 2000;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-pin") == 0) pin = false;
    else count = atoi(argv[i]) > 0 ? atoi(argv[i]) : count;
  }
  if (!sIsolated()) {
    fprintf(stderr, "bench_share: run it in a network namespace of its own: tests/netns/netns-run.sh %s\n", argv[0]);
    return 77;
  }
  if (pin) Bench_PinToCpu0("bench_share");
  SimModule::Config mc;
  SimDevice::Config dc;
  dc.address = mc.address;
  dc.serialNumber = mc.serialNumber;
  dc.model = mc.model;
  SimDevice device(dc);
  SimNode node(mc);
  node.attach(device, SimNode::Hooks());
  SimTcpListener listener(device);
  // The bare baseline talks to a device of its own: a simulated device
  // serves one host connection at a time.
  SimDevice bareDevice(dc);
  SimTcpListener bareListener(bareDevice);
  if (!listener.start() || !bareListener.start()) return 1;
  uint32_t deviceId = aLink_CreateTCPIP(mc.serialNumber, htonl(INADDR_LOOPBACK), listener.port());
  // For reference: the same round trips straight through the device link,
  // before the server takes it over.
  double direct = 0;
  if (deviceId) {
    double t0 = sNow();
    if (!sShared(deviceId, 0, count)) return 1;
    direct = sNow() - t0;
  }
  uint16_t port = 0;
  uint32_t address = htonl(INADDR_LOOPBACK);
  uint32_t first = deviceId ? aLink_CreateServer(deviceId, &port, &address, true) : 0;
  if (!first) {
    fprintf(stderr, "bench_share: no server (device link %u)\n", deviceId);
    return 1;
  }
  std::vector<uint32_t> clients = {first};
  for (int c = 1; c < kClients; ++c) clients.push_back(aLink_CreateClient(address, port, 0));
  // Warm up every client (connections made, caches filled).
  for (uint32_t id : clients) {
    if (!id || !sShared(id, 0, 20)) {
      fprintf(stderr, "bench_share: client %u cannot reach the device\n", id);
      return 1;
    }
  }
  int fd = Bench_ConnectLoopback(bareListener.port(), "bench_share");
  sBare(fd, 200);

  // Round trip: bare, shared, bare again (the mean of the two bare runs).
  double bare1 = sBare(fd, count);
  double shared = 0;
  {
    double t0 = sNow();
    if (!sShared(first, 0, count)) return 1;
    shared = sNow() - t0;
  }
  double bare2 = sBare(fd, count);
  double bare = (bare1 + bare2) / 2;

  // Throughput: one client, then 32 at once, the same number of requests each.
  int each = std::max(50, count / 8);
  double single = 0;
  {
    double t0 = sNow();
    if (!sShared(first, 1, each)) return 1;
    single = sNow() - t0;
  }
  std::atomic<int> lost{0};
  double many = 0;
  {
    std::vector<std::thread> threads;
    double t0 = sNow();
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] {
        if (!sShared(clients[size_t(c)], uint32_t(c), each)) lost++;
      });
    for (auto& t : threads) t.join();
    many = sNow() - t0;
  }
  close(fd);
  for (uint32_t& id : clients)
    if (id) aLink_Destroy(&id);
  node.detach();
  if (lost) {
    fprintf(stderr, "bench_share: %d clients lost replies\n", int(lost));
    return 1;
  }
  double rtRatio = shared / bare;
  double singleRate = each / single, manyRate = kClients * each / many;
  // Both runs use the same CPUs (one when pinned), so the ratio is per core.
  double perCore = manyRate / singleRate;
  printf("round trips: %d; bare %.1f us, shared %.1f us\n", count, bare / count * 1e6, shared / count * 1e6);
  printf("shared round trip / bare ping-pong (target <= 8x): %.2fx\n", rtRatio);
  printf("(direct link round trip / bare ping-pong, for reference: %.2fx)\n", direct / bare);
  printf("throughput: 1 client %.0f/s, %d clients %.0f/s in all (%s)\n", singleRate, kClients, manyRate,
         pin ? "pinned to CPU 0" : "unpinned");
  printf("aggregate of %d clients / one client, per core used (target >= 80%%): %.0f%%\n", kClients, perCore * 100);
  return 0;
}
