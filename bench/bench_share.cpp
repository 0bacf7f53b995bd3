// Link server against bare baselines, in one process and one run, over the
// same simulated device on TCP loopback:
//   - a shared round trip (client link -> client stream -> server -> device
//     link -> device and back) against a bare blocking ping-pong of the same
//     bytes on a socket of its own;
//   - (for reference, the same round trip straight through the device link);
//   - the aggregate throughput of 32 clients, each with its own connection to
//     the server and its own thread, against one client's;
//   - a client flooding the server with requests no module answers: what that
//     costs the process in memory, and another client's round trip meanwhile
//     against its round trip beside a thread that only spins. Both the
//     flooder and the spinner take a share of the same core, so the ratio
//     shows what the server spends on the flood beyond that share.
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
#include <zmq.h>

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

// The resident set of this process in KiB, or 0 when it cannot be read.
long sRssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  fclose(f);
  return kib;
}

struct Flood {
  long sent = 0;          // requests the server's connection took
  long rssGrowthKiB = 0;  // the most the resident set grew while flooding
  double roundTrip = 0;   // another client's mean round trip meanwhile, s
};

// The mean round trip of `count` requests through `other` while a thread of
// this process spins for `seconds`; 0 when a reply was lost.
double sBesideSpinner(uint32_t other, int count, double seconds) {
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    double until = sNow() + seconds;
    volatile uint64_t x = 0;
    while (!stop && sNow() < until) x = x + 1;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 4));
  double t0 = sNow();
  bool ok = sShared(other, 4, count);
  double mean = (sNow() - t0) / count;
  stop = true;
  spin.join();
  return ok ? mean : 0;
}

// One raw client sends gets of an option of module 0x10, which is not there,
// as fast as its socket takes them, for `seconds`; meanwhile `other` makes
// `count` round trips. Returns false when the flooder could not connect or
// the other client lost a reply.
bool sFlood(uint16_t port, uint32_t other, int count, double seconds, Flood& out) {
  // A ZeroMQ context of its own, as another program's would be: the flood
  // does not share the clients' I/O thread on this side.
  void* context = zmq_ctx_new();
  void* flooder = context ? zmq_socket(context, ZMQ_DEALER) : nullptr;
  char endpoint[64];
  snprintf(endpoint, sizeof endpoint, "tcp://127.0.0.1:%u", unsigned(port));
  int zero = 0;
  if (!flooder || zmq_setsockopt(flooder, ZMQ_LINGER, &zero, sizeof zero) != 0 || zmq_connect(flooder, endpoint) != 0) {
    if (flooder) zmq_close(flooder);
    if (context) zmq_ctx_term(context);
    return false;
  }
  long before = sRssKiB();
  std::atomic<bool> stop{false};
  std::atomic<long> most{before};
  std::thread flood([&] {
    const uint8_t request[5] = {0x10, 3, 30, 0x40 | 1, 0x20};
    double until = sNow() + seconds;
    int tries = 0;
    while (!stop && sNow() < until) {
      if (zmq_send(flooder, request, sizeof request, ZMQ_DONTWAIT) == int(sizeof request)) out.sent++;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (++tries % 256 == 0) most = std::max(most.load(), sRssKiB());
    }
  });
  // The other client starts once the flood has filled what it can fill.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 4));
  double t0 = sNow();
  bool ok = sShared(other, 2, count);
  out.roundTrip = (sNow() - t0) / count;
  stop = !ok;
  flood.join();
  out.rssGrowthKiB = std::max(most.load(), sRssKiB()) - before;
  zmq_close(flooder);
  zmq_ctx_term(context);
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
  // A flood from a client of its own, against the same client's round
  // trips beside a spinning thread, just before.
  int quiet = std::max(50, count / 4);
  double alone = sBesideSpinner(first, quiet, 4.0);
  if (alone <= 0) return 1;
  Flood flood;
  if (!sFlood(port, first, quiet, 4.0, flood)) {
    fprintf(stderr, "bench_share: no flooding client, or a client lost replies while another flooded the server\n");
    return 1;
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
  printf("flood: %ld requests to an absent module sent in 4 s; at most %d per client wait at the server, the rest "
         "are dropped\n",
         flood.sent, aSERVER_CLIENT_QUEUE_MAX);
  printf("flood: resident memory grew by %.1f MiB at most (target <= 16 MiB)\n", flood.rssGrowthKiB / 1024.0);
  printf("round trip while another client floods / beside a spinning thread (target <= 3x): %.2fx (%.0f us against "
         "%.0f us)\n",
         flood.roundTrip / alone, flood.roundTrip * 1e6, alone * 1e6);
  return 0;
}
