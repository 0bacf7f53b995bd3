// Link engine against bare baselines, in one process and one run, over the
// same simulated device on TCP loopback. Each round measures, back to back:
//   - request/reply round trips through the whole engine (caller -> send FIFO
//     -> send thread -> TCP -> device -> receive thread -> receive FIFO ->
//     filtered wait) and a bare blocking ping-pong of the same bytes;
//   - CPU time per round trip of the engine and of a bare two-thread design
//     (a sender and a receiver thread, mutex + condition variable hand-off);
//   - 1 MiB moved as 26-byte request/reply exchanges (40,330 of them) through
//     the engine and as bare ping-pongs.
// It prints the median of the per-round ratios with their range. Cross-core
// wake-ups dominate on small machines: run pinned (taskset -c 0) for the
// figures that count.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "SimDevice.h"
#include "SimTcpListener.h"
#include "aLink.h"
#include "aLinkTable.h"

namespace {

const uint8_t kAddress = 0x04;
const size_t kData = 26;
const size_t kWire = kData + 2;

double sWallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double sCpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Sample {
  double wall = 0, cpu = 0;
};

bool sReadAll(int fd, uint8_t* buffer, size_t length) {
  while (length) {
    ssize_t n = read(fd, buffer, length);
    if (n <= 0) return false;
    buffer += n;
    length -= size_t(n);
  }
  return true;
}

void sRequest(uint8_t* wire, uint32_t seq) {
  wire[0] = kAddress;
  wire[1] = kData;
  for (size_t i = 0; i < kData; ++i) wire[2 + i] = uint8_t(i);
  wire[2] = 0x17;
  wire[3] = uint8_t(seq >> 16);
  wire[4] = uint8_t(seq >> 8);
  wire[5] = uint8_t(seq);
}

// Bare blocking ping-pong: write the request, read the echo.
Sample sBare(int fd, int count) {
  uint8_t request[kWire], reply[kWire];
  double w = sWallNow(), c = sCpuNow();
  for (int i = 0; i < count; ++i) {
    sRequest(request, uint32_t(i));
    if (write(fd, request, kWire) != ssize_t(kWire) || !sReadAll(fd, reply, kWire)) exit(1);
  }
  return {sWallNow() - w, sCpuNow() - c};
}

bool sSeqFilter(const aPacket* p, void* ref) {
  const uint8_t* want = static_cast<const uint8_t*>(ref);
  return p->dataSize == kData && p->data[1] == want[0] && p->data[2] == want[1] && p->data[3] == want[2];
}

Sample sEngine(uint32_t id, int count) {
  uint8_t wire[kWire];
  aPacket* request = aPacket_Create();
  double w = sWallNow(), c = sCpuNow();
  for (int i = 0; i < count; ++i) {
    sRequest(wire, uint32_t(i));
    aPacket_Reset(request);
    for (size_t b = 0; b < kWire; ++b) aPacket_AddByte(request, wire[b]);
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitFirst(id, sSeqFilter, wire + 3, 2000);
    if (!reply) {
      fprintf(stderr, "bench_link: reply lost\n");
      exit(1);
    }
    aPacket_Destroy(&reply);
  }
  Sample s{sWallNow() - w, sCpuNow() - c};
  aPacket_Destroy(&request);
  return s;
}

// The least a threaded design costs: the caller hands each request to a
// sender thread and waits for the receiver thread to hand the reply back.
class TwoThread {
 public:
  explicit TwoThread(int fd) : fd_(fd) {
    sender_ = std::thread([this] { sendLoop(); });
    receiver_ = std::thread([this] { receiveLoop(); });
  }
  ~TwoThread() {
    {
      std::lock_guard<std::mutex> g(outLock_);
      stop_ = true;
    }
    outReady_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    sender_.join();
    receiver_.join();
  }
  Sample run(int count) {
    double w = sWallNow(), c = sCpuNow();
    for (int i = 0; i < count; ++i) {
      {
        std::lock_guard<std::mutex> g(outLock_);
        sRequest(out_, uint32_t(i));
        outFull_ = true;
      }
      outReady_.notify_one();
      std::unique_lock<std::mutex> g(inLock_);
      inReady_.wait(g, [&] { return inFull_; });
      inFull_ = false;
    }
    return {sWallNow() - w, sCpuNow() - c};
  }

 private:
  void sendLoop() {
    uint8_t wire[kWire];
    for (;;) {
      {
        std::unique_lock<std::mutex> g(outLock_);
        outReady_.wait(g, [&] { return outFull_ || stop_; });
        if (stop_) return;
        std::copy(out_, out_ + kWire, wire);
        outFull_ = false;
      }
      if (write(fd_, wire, kWire) != ssize_t(kWire)) return;
    }
  }
  void receiveLoop() {
    uint8_t wire[kWire];
    while (sReadAll(fd_, wire, kWire)) {
      {
        std::lock_guard<std::mutex> g(inLock_);
        std::copy(wire, wire + kWire, in_);
        inFull_ = true;
      }
      inReady_.notify_one();
    }
  }
  int fd_;
  std::mutex outLock_, inLock_;
  std::condition_variable outReady_, inReady_;
  uint8_t out_[kWire], in_[kWire];
  bool outFull_ = false, inFull_ = false, stop_ = false;
  std::thread sender_, receiver_;
};

struct Ratios {
  const char* name;
  std::vector<double> values;
  void print() {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    printf("%-52s median %.2fx  range %.2fx .. %.2fx  (%zu rounds)\n", name, v[v.size() / 2], v.front(), v.back(),
           v.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  int count = argc > 2 ? atoi(argv[2]) : 2000;
  const int kMiBExchanges = 40330;  // 1 MiB / 26 bytes
  if (rounds < 1 || count < 1) return 1;

  SimDevice engineDevice(SimDevice::Config{}), bareDevice(SimDevice::Config{}), threadDevice(SimDevice::Config{});
  SimTcpListener engineListener(engineDevice), bareListener(bareDevice), threadListener(threadDevice);
  if (!engineListener.start() || !bareListener.start() || !threadListener.start()) return 1;
  uint32_t id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), engineListener.port());
  if (!id) {
    fprintf(stderr, "bench_link: no link to the simulated device\n");
    return 1;
  }
  int bareFd = Bench_ConnectLoopback(bareListener.port(), "bench_link");
  int threadFd = Bench_ConnectLoopback(threadListener.port(), "bench_link");
  TwoThread twoThread(threadFd);
  // Warm up every path once.
  sEngine(id, 200);
  sBare(bareFd, 200);
  twoThread.run(200);

  Ratios roundTrip{"round trip: engine / bare ping-pong", {}};
  Ratios cpu{"CPU per round trip: engine / two-thread design", {}};
  Ratios twoVsBare{"(round trip: two-thread design / bare ping-pong)", {}};
  Ratios mib{"1 MiB in 26-byte exchanges: engine / bare", {}};
  double engineUs = 0, bareUs = 0;
  for (int r = 0; r < rounds; ++r) {
    Sample e = sEngine(id, count);
    Sample b = sBare(bareFd, count);
    Sample t = twoThread.run(count);
    roundTrip.values.push_back(e.wall / b.wall);
    cpu.values.push_back(e.cpu / t.cpu);
    twoVsBare.values.push_back(t.wall / b.wall);
    engineUs += e.wall / count * 1e6 / rounds;
    bareUs += b.wall / count * 1e6 / rounds;
    Sample em = sEngine(id, kMiBExchanges);
    Sample bm = sBare(bareFd, kMiBExchanges);
    mib.values.push_back(em.wall / bm.wall);
  }
  printf("engine round trip %.1f us, bare ping-pong %.1f us (means)\n", engineUs, bareUs);
  roundTrip.print();
  cpu.print();
  twoVsBare.print();
  mib.print();
  aLink_Destroy(&id);
  close(bareFd);
  return 0;
}
