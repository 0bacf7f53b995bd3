// Hand-off latency between two threads: a request put into a packet FIFO and
// taken out by a filtered wait on the other thread, which answers through a
// second FIFO (one round trip = two hand-offs). Next to it, the same ping-pong
// over a bare mutex + condition variable, measured in the same run; the ratio
// of the two is printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "aPacketFifo.h"

namespace {

bool sIsRequest(const aPacket* p, void*) { return p->address == 0x04; }
bool sIsReply(const aPacket* p, void*) { return p->address == 0x06; }

void BM_PacketFifoHandOff(benchmark::State& state) {
  uint64_t requests = aPacketFifo_Create(), replies = aPacketFifo_Create();
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    aPacket* reply = aPacket_CreateWithData(0x06, 0, reinterpret_cast<const uint8_t*>(""));
    while (!stop) {
      aPacket* p = aPacketFifo_AwaitFirst(requests, sIsRequest, nullptr, 100);
      if (!p) continue;
      aPacket_Destroy(&p);
      aPacketFifo_Put(replies, reply);
    }
    aPacket_Destroy(&reply);
  });
  const uint8_t data[2] = {0x01, 0x02};
  aPacket* request = aPacket_CreateWithData(0x04, 2, data);
  for (auto _ : state) {
    aPacketFifo_Put(requests, request);
    aPacket* p = aPacketFifo_AwaitFirst(replies, sIsReply, nullptr, 1000);
    if (!p) {
      state.SkipWithError("reply lost");
      break;
    }
    aPacket_Destroy(&p);
  }
  stop = true;
  responder.join();
  aPacket_Destroy(&request);
  aPacketFifo_Destroy(&requests);
  aPacketFifo_Destroy(&replies);
}

// The least a hand-off can cost with the same primitives: one slot guarded by
// a mutex, one condition variable per direction.
struct Slot {
  std::mutex lock;
  std::condition_variable ready;
  bool full = false;
  void put() {
    {
      std::lock_guard<std::mutex> guard(lock);
      full = true;
    }
    ready.notify_all();
  }
  bool take(std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> guard(lock);
    while (!full) {
      if (stop && *stop) return false;
      ready.wait_for(guard, std::chrono::milliseconds(100));
    }
    full = false;
    return true;
  }
};

void BM_MutexCondvarHandOff(benchmark::State& state) {
  Slot requests, replies;
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (requests.take(&stop)) replies.put();
  });
  for (auto _ : state) {
    requests.put();
    replies.take(nullptr);
  }
  stop = true;
  responder.join();
}

BENCHMARK(BM_PacketFifoHandOff)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MutexCondvarHandOff)->UseRealTime()->MinTime(1.0);

// Console output plus the two round-trip times, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nsPerRoundTrip;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.iterations) nsPerRoundTrip[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double fifo = 0, bare = 0;
  for (auto& [name, ns] : reporter.nsPerRoundTrip) {
    if (name.find("PacketFifo") != std::string::npos) fifo = ns;
    if (name.find("MutexCondvar") != std::string::npos) bare = ns;
  }
  if (fifo > 0 && bare > 0)
    printf("packet FIFO hand-off: %.0f ns per round trip, bare mutex+condvar: %.0f ns; ratio %.2f\n", fifo, bare,
           fifo / bare);
  benchmark::Shutdown();
  return 0;
}
