// Link streams: stream packets taken out of the receive path, kept values,
// wildcard registrations, callbacks on the link's own thread while requests
// run, the bounded callback queue, and the registry's lifecycle. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ApiSimFixture.h"
#include "EntityClass.h"
#include "I2CClass.h"
#include "LocklessQueue_SPSC.h"
#include "SystemClass.h"
#include "aLink.h"

using namespace Torvelin::Vantorium;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes sSample(uint8_t cmd, uint8_t opt, uint8_t idx, uint8_t kind, int sub, uint64_t ts, uint32_t value) {
  Bytes d = {cmd, opt, uint8_t(idx | 0x40), kind};
  if (sub >= 0) d.push_back(uint8_t(sub));
  for (int i = 7; i >= 0; --i) d.push_back(uint8_t(ts >> (8 * i)));
  int width = (kind - 1) % 4 + 1;
  width = width == 3 ? 4 : width;
  for (int i = width - 1; i >= 0; --i) d.push_back(uint8_t(value >> (8 * i)));
  d.push_back(0);
  return d;
}

aPacket sPacket(uint8_t address, const Bytes& d) {
  aPacket p{};
  p.address = address;
  p.dataSize = uint8_t(d.size());
  memcpy(p.data, d.data(), d.size());
  return p;
}

size_t sDataCount(const std::vector<SimPacket>& packets) {
  size_t n = 0;
  for (const SimPacket& p : packets) n += !p.data.empty();
  return n;
}

// Counts callbacks and remembers the thread they ran on.
struct Collector {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Bytes> packets;
  std::set<uint8_t> addresses;
  std::set<std::thread::id> threads;
  static uint8_t callback(const aPacket* p, void* ref) {
    Collector* c = static_cast<Collector*>(ref);
    std::lock_guard<std::mutex> guard(c->lock);
    c->packets.emplace_back(p->data, p->data + p->dataSize);
    c->addresses.insert(p->address);
    c->threads.insert(std::this_thread::get_id());
    c->changed.notify_all();
    return 0;
  }
  bool waitFor(size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return packets.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return packets.size();
  }
};

}  // namespace

TEST(StreamKeys, KeysAndPacketKinds) {
  uint64_t key = Link::createStreamKey(4, 30, 3, 1, 2);
  EXPECT_EQ(key, 0x02041E0301ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 4);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 30);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 3);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 1);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 2);

  Bytes sShort = sSample(30, 1, 0, 3, -1, 5, 1);
  sShort.erase(sShort.end() - 2);
  struct Case {
    Bytes data;
    bool isType;
    Link::STREAM_PACKET kind;
    bool sample;
    aErr result;
    uint32_t value;
    uint8_t sub;
  } cases[] = {
      {sSample(30, 1, 0, 1, -1, 0x0102030405060708ull, 0xAB), true, Link::STREAM_PACKET_U8, true, aErrNone, 0xAB, 0},
      {sSample(30, 2, 0, 2, -1, 5, 0xABCD), true, Link::STREAM_PACKET_U16, true, aErrNone, 0xABCD, 0},
      {sSample(30, 3, 0, 3, -1, 5, 0xDEADBEEF), true, Link::STREAM_PACKET_U32, true, aErrNone, 0xDEADBEEF, 0},
      {sSample(30, 4, 0, 5, 2, 5, 0x7F), true, Link::STREAM_PACKET_SUBINDEX_U8, true, aErrNone, 0x7F, 2},
      {sSample(30, 5, 0, 6, 3, 5, 0x1234), true, Link::STREAM_PACKET_SUBINDEX_U16, true, aErrNone, 0x1234, 3},
      {sSample(30, 6, 0, 7, 1, 5, 0xCAFEF00D), true, Link::STREAM_PACKET_SUBINDEX_U32, true, aErrNone, 0xCAFEF00D, 1},
      // A byte value in transfer form: continue bit or a non-zero sequence.
      {{30, 7, 0x40, 1, 2, 3, 4, 5, 0x80}, true, Link::STREAM_PACKET_BYTES, false, aErrSize, 0, 0},
      {{30, 7, 0x40, 1, 2, 3, 4, 5, 0x01}, true, Link::STREAM_PACKET_BYTES, false, aErrSize, 0, 0},
      // Kind out of range, and a sample one byte short.
      {{30, 7, 0x40, 9, 2, 3, 4, 5, 0x00}, false, Link::STREAM_PACKET_NONE, false, aErrPacket, 0, 0},
      {sShort, true, Link::STREAM_PACKET_U32, false, aErrPacket, 0, 0},
      // Not a stream packet at all.
      {{30, 0x41, 0x40, 1, 0, 0}, false, Link::STREAM_PACKET_NONE, false, aErrPacket, 0, 0},
      // I2C replies (raw) from bus address 0x40: a refused write, a read of three bytes.
      {{8, 0, 0x40, 0, 0x86}, false, Link::STREAM_PACKET_NONE, false, aErrPacket, 0, 0},
      {{8, 0, 0x41, 3, 0, 1, 2, 3}, false, Link::STREAM_PACKET_NONE, false, aErrPacket, 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    aPacket p = sPacket(4, c.data);
    Link::STREAM_PACKET kind = Link::STREAM_PACKET(99);
    EXPECT_EQ(Link::getStreamPacketType(&p, &kind), c.isType) << i;
    EXPECT_EQ(kind, c.kind) << i;
    EXPECT_EQ(Link::isStreamSample(&p), c.sample) << i;
    uint64_t ts = 0;
    uint32_t value = 0;
    uint8_t sub = 9;
    EXPECT_EQ(Link::getStreamSample(&p, &ts, &value, &sub), c.result) << i;
    if (c.result == aErrNone) {
      EXPECT_EQ(value, c.value) << i;
      EXPECT_EQ(sub, c.sub) << i;
      EXPECT_EQ(ts, i == 0 ? 0x0102030405060708ull : 5ull) << i;
    }
  }
  uint32_t high = 0, low = 0;
  Link::getTimestampParts(0x0102030405060708ull, &high, &low);
  EXPECT_EQ(high, 0x01020304u);
  EXPECT_EQ(low, 0x05060708u);
  EXPECT_TRUE(Link::isSubindexType(Link::STREAM_PACKET_SUBINDEX_U16));
  EXPECT_FALSE(Link::isSubindexType(Link::STREAM_PACKET_BYTES));
}

TEST(StreamQueue, HoldsOneLessThanItsCapacityAndHandsOverInOrder) {
  Torvelin::LocklessQueue_SPSC<int> q(500);
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(q.push(i));
  EXPECT_FALSE(q.push(499));
  int v = -1;
  ASSERT_TRUE(q.pop(&v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(q.push(499));

  // One producer thread, one consumer thread.
  Torvelin::LocklessQueue_SPSC<uint32_t> q2(8);
  const uint32_t n = 20000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < n;) {
      if (q2.push(i)) ++i;
      else std::this_thread::yield();
    }
  });
  uint32_t expect = 0;
  while (expect < n) {
    uint32_t got;
    if (q2.pop(&got)) {
      ASSERT_EQ(got, expect);
      ++expect;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
}

TEST(ApiStream, CallbacksRunOnTheirOwnThreadWhileRequestsRun) {
  // Declared first, so it outlives the link whose callback thread writes to it.
  Collector c;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.start(&why)) << why;
  EntityClass sensor;
  sensor.init(api.module.get(), 30, 0);
  SystemClass system;
  system.init(api.module.get(), 0);
  ASSERT_EQ(sensor.registerOptionCallback(3, true, Collector::callback, &c), aErrNone);
  uint8_t streaming = 0;
  EXPECT_EQ(api.module->getLink()->isLinkStreaming(4, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);
  // Requests go on while samples arrive.
  for (int i = 0; i < 30; ++i) {
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    ASSERT_EQ(serial, 0x40F5849Au);
  }
  ASSERT_TRUE(c.waitFor(5));
  {
    std::lock_guard<std::mutex> guard(c.lock);
    EXPECT_EQ(c.threads.count(std::this_thread::get_id()), 0u);
    for (const Bytes& p : c.packets) {
      EXPECT_EQ(p[0], 30);
      EXPECT_EQ(p[1], 3);
      EXPECT_EQ(p.size(), 17u);
    }
  }
  // A get of the streamed value answers from the kept value, without a request.
  size_t mark = api.mark();
  uint32_t v1 = 0, v2 = 0;
  ASSERT_TRUE(c.waitFor(c.count() + 1));
  aErr first = sensor.getUEI32(3, &v1);
  aErr second = sensor.getUEI32(3, &v2);
  EXPECT_EQ(first, aErrNone);
  EXPECT_GE(v1, 100000u);
  // A new sample may have come in between; otherwise the second read is stale.
  if (second == aErrStreamStale) {
    EXPECT_EQ(v2, v1);
  } else {
    EXPECT_EQ(second, aErrNone);
  }
  EXPECT_EQ(sDataCount(api.sentSince(mark)), 0u);

  Link::StreamStatusEntry entries[8];
  size_t count = 0;
  EXPECT_EQ(sensor.getStreamStatus(entries, 8, &count), aErrNone);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].key, Link::createStreamKey(4, 30, 3, 0, 0));
  EXPECT_EQ(sensor.getStreamStatus(entries, 0, &count), aErrParam);

  ASSERT_EQ(sensor.registerOptionCallback(3, false, Collector::callback, &c), aErrNone);
  EXPECT_EQ(api.module->getLink()->isLinkStreaming(4, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  uint32_t v = 0;
  EXPECT_EQ(api.module->getLink()->getStreamValue(4, 30, 3, 0, 0, &v), aErrNotFound);
}

// While the link takes stream packets off its receive path, I2C replies
// still reach the requests that wait for them, whatever their bus address
// (bit 6 of it sits where a stream packet has its stream flag).
TEST(ApiStream, I2CRepliesAreNeverTakenForStreamPackets) {
  Collector c;
  SimModule::Config bus = ApiSim::DefaultModule();
  bus.address = 0x50;
  bus.serialNumber = 0x52000050;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.start(ApiSim::DefaultModule(), {bus}, &why)) << why;
  EntityClass sensor;
  sensor.init(api.module.get(), 30, 0);
  ASSERT_EQ(sensor.registerOptionCallback(3, true, Collector::callback, &c), aErrNone);
  ASSERT_TRUE(c.waitFor(1));
  I2CClass i2c;
  i2c.init(api.module.get(), 0);
  const uint8_t probe[2] = {0, 0};
  EXPECT_EQ(i2c.write(0x40, 2, probe), aErrIO);
  EXPECT_EQ(i2c.write(0xC0, 2, probe), aErrIO);
  EXPECT_EQ(i2c.write(0x50, 2, probe), aErrNone);
  uint8_t in[4] = {9, 9, 9, 9};
  EXPECT_EQ(i2c.read(0x50, 4, in), aErrNone);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(c.waitFor(c.count() + 1)) << "the stream stopped";
  ASSERT_EQ(sensor.registerOptionCallback(3, false, Collector::callback, &c), aErrNone);
}

TEST(ApiStream, AllOptionsOfAnEntityThroughOneRegistration) {
  // Declared first, so it outlives the link whose callback thread writes to it.
  Collector c;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.start(&why)) << why;
  EntityClass sensor;
  sensor.init(api.module.get(), 30, 0);
  ASSERT_EQ(sensor.registerOptionCallback(255, true, Collector::callback, &c), aErrNone);
  // Options 1 to 6 as samples (4 to 6 per sub-index) and 7 as a byte transfer.
  std::set<uint8_t> options;
  bool bytes = false;
  for (int round = 0; round < 40 && (options.size() < 7 || !bytes); ++round) {
    c.waitFor(c.count() + 1);
    std::lock_guard<std::mutex> guard(c.lock);
    for (const Bytes& p : c.packets) {
      options.insert(p[1]);
      if (p[1] == 7) bytes = true;
    }
  }
  EXPECT_EQ(options, (std::set<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  Link* link = api.module->getLink();
  uint32_t v = 0;
  // Kept values made for each exact key a wildcard matched: once fresh, then stale.
  ASSERT_TRUE(api.sim->device.waitFor([&] { return link->getStreamValue(4, 30, 5, 0, 2, &v) != aErrNotFound; }, 2000));
  link->getStreamValue(4, 30, 5, 0, 2, &v);
  EXPECT_EQ(link->getStreamValue(4, 30, 5, 0, 2, &v), aErrStreamStale);
  EXPECT_GE(v, 2000u + 512u);
  // The byte value is delivered but never kept.
  EXPECT_EQ(link->getStreamValue(4, 30, 7, 0, 0, &v), aErrNotFound);
  Link::StreamStatusEntry entries[32];
  size_t count = 0;
  EXPECT_EQ(sensor.getStreamStatus(entries, 32, &count), aErrNone);
  EXPECT_EQ(count, 3u + 3 * 4);  // options 1-3, and 4-6 with four sub-indices each
  EXPECT_EQ(sensor.getStreamStatus(entries, 2, &count), aErrOverrun);
  EXPECT_EQ(sensor.setStreamEnabled(false), aErrNone);
}

namespace {

// A module that acknowledges stream requests and, when asked (command 40),
// sends the stream samples and then one plain marker reply.
struct StreamScript {
  static std::atomic<int> burst;
  static std::atomic<int> streamError;
  static std::vector<Bytes> answer(const SimPacket& p) {
    const Bytes& d = p.data;
    if (d.size() >= 3 && d[0] == cmdSTREAM && (d[1] == 0x81 || d[1] == 0x82)) {
      if (streamError) return {{cmdSTREAM, uint8_t(d[1] | 0x40), 0x80, uint8_t(streamError.load())}};
      return {{cmdSTREAM, uint8_t(d[1] | 0x40), 0}};
    }
    if (d.size() >= 1 && d[0] == 40) {
      std::vector<Bytes> out;
      for (int i = 0; i < burst; ++i) out.push_back(sSample(30, 3, 0, 3, -1, uint64_t(i), uint32_t(i)));
      out.push_back({41, 1});
      return out;
    }
    return {};
  }
};
std::atomic<int> StreamScript::burst{1};
std::atomic<int> StreamScript::streamError{0};

void sTrigger(ApiSim& api) {
  const uint8_t none = 0;
  ASSERT_EQ(api.module->getLink()->sendPacket(4, 40, 0, &none), aErrNone);
}

}  // namespace

TEST(ApiStream, FilterComesOffWithTheLastRegistration) {
  // Declared first, so it outlives the link whose callback thread writes to it.
  Collector c;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.startScripted(StreamScript::answer, &why)) << why;
  Link* link = api.module->getLink();
  StreamScript::burst = 1;
  ASSERT_EQ(link->registerStreamCallback(4, 30, 3, 0, true, Collector::callback, &c), aErrNone);
  sTrigger(api);
  ASSERT_TRUE(c.waitFor(1));
  ASSERT_EQ(link->registerStreamCallback(4, 30, 3, 0, false, Collector::callback, &c), aErrNone);
  sTrigger(api);
  // Now the sample reaches the receive queue like any packet.
  uint8_t match[1] = {30}, n = 1, data[28];
  EXPECT_EQ(link->receivePacket(4, match, &n, data), aErrNone);
  EXPECT_EQ(n, 17);
  EXPECT_EQ(c.count(), 1u);
  // The first sample never was in the queue.
  n = 1;
  EXPECT_EQ(link->receivePacket(4, match, &n, data), aErrTimeout);
}

TEST(ApiStream, AFullCallbackQueueDropsSamplesButKeepsValues) {
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.startScripted(StreamScript::answer, &why)) << why;
  Link* link = api.module->getLink();
  // The first callback holds the worker until released; 499 more fit the queue.
  struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
  } gate;
  streamCallback hold = [&gate](const aPacket*, void*) -> uint8_t {
    if (gate.calls++ == 0) {
      std::unique_lock<std::mutex> guard(gate.lock);
      gate.cv.wait_for(guard, std::chrono::seconds(10), [&] { return gate.open; });
    }
    return 0;
  };
  ASSERT_EQ(link->registerStreamCallback(4, 30, 3, 0, true, hold, nullptr), aErrNone);
  // One sample first: its callback holds the worker.
  StreamScript::burst = 1;
  sTrigger(api);
  uint8_t match[2] = {41, 1}, n = 2, data[28];
  ASSERT_EQ(link->receivePacket(4, match, &n, data), aErrNone);
  for (int i = 0; i < 300 && gate.calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gate.calls.load(), 1);
  // Then 600: 499 fit the queue, the rest are dropped. The marker comes
  // after every sample, through the same receive thread.
  StreamScript::burst = 600;
  sTrigger(api);
  n = 2;
  ASSERT_EQ(link->receivePacket(4, match, &n, data), aErrNone);
  uint32_t v = 0;
  EXPECT_EQ(link->getStreamValue(4, 30, 3, 0, 0, &v), aErrNone);
  EXPECT_EQ(v, 599u);  // the last sample is kept
  {
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (int i = 0; i < 300 && gate.calls < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.calls.load(), 500);
  StreamScript::burst = 1;
  EXPECT_EQ(link->registerStreamCallback(4, 30, 3, 0, false, hold, nullptr), aErrNone);
}

TEST(ApiStream, ARefusedRegistrationIsRolledBack) {
  // Declared first, so it outlives the link whose callback thread writes to it.
  Collector c;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.startScripted(StreamScript::answer, &why)) << why;
  Link* link = api.module->getLink();
  StreamScript::streamError = aErrBusy;
  EXPECT_EQ(link->registerStreamCallback(4, 30, 3, 0, true, Collector::callback, &c), aErrBusy);
  StreamScript::streamError = 0;
  EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
  // No filter is left: samples reach the queue.
  StreamScript::burst = 1;
  sTrigger(api);
  uint8_t match[1] = {30}, n = 1, data[28];
  EXPECT_EQ(link->receivePacket(4, match, &n, data), aErrNone);
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(link->registerStreamCallback(5, 30, 3, 0, true, Collector::callback, &c), aErrParam);
  EXPECT_EQ(link->registerStreamCallback(255, 30, 3, 0, true, Collector::callback, &c), aErrParam);
}

TEST(ApiStream, DestroyingAStreamingModuleStopsEverything) {
  // Declared first, so it outlives the link whose callback thread writes to it.
  Collector c;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.start(&why)) << why;
  {
    EntityClass sensor;
    sensor.init(api.module.get(), 30, 0);
    ASSERT_EQ(sensor.registerOptionCallback(1, true, Collector::callback, &c), aErrNone);
    ASSERT_TRUE(c.waitFor(2));
  }
  api.module.reset();  // the link goes with its filter and worker
  size_t seen = c.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.count(), seen);
}

// A module streams until it is told to stop: a link that goes away (disconnected
// or destroyed) stops the streams it enabled, so the next session does not
// start with the module streaming; a silent device does not hold it up.
TEST(ApiStream, ALinkThatGoesAwayStopsTheStreamsItEnabled) {
  Collector c;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.start(&why)) << why;
  auto streaming = [&api] {
    std::lock_guard<std::mutex> guard(api.node->lock());
    return api.node->linkModule().streaming();
  };
  Link* link = api.module->getLink();
  ASSERT_EQ(link->enableStream(4, 30, 1, 0, true), aErrNone);
  ASSERT_EQ(link->registerStreamCallback(4, 30, 3, 0, true, Collector::callback, &c), aErrNone);
  ASSERT_TRUE(streaming());
  EXPECT_EQ(api.module->disconnect(), aErrNone);
  EXPECT_FALSE(streaming());

  ASSERT_EQ(api.module->reconnect(), aErrNone);
  uint8_t state = 9;
  EXPECT_EQ(link->isLinkStreaming(4, &state), aErrNone);
  EXPECT_EQ(state, 0);
  ASSERT_EQ(link->enableStream(4, 30, 255, 0, true), aErrNone);
  ASSERT_TRUE(streaming());
  api.module.reset();
  EXPECT_FALSE(streaming());

  // The next session finds the module quiet.
  api.module.reset(new Module(2, uint8_t(0)));
  api.module->setConfig(DirectConfig());
  ASSERT_EQ(api.module->connectFromSpec(api.spec()), aErrNone);
  link = api.module->getLink();
  state = 9;
  EXPECT_EQ(link->isLinkStreaming(4, &state), aErrNone);
  EXPECT_EQ(state, 0);

  // A device that stops answering: the stop requests go out, the wait for
  // their replies is bounded.
  ASSERT_EQ(link->enableStream(4, 30, 1, 0, true), aErrNone);
  api.sim->device.setSilent(true);
  auto start = std::chrono::steady_clock::now();
  api.module.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ApiStream, ACallbackMayEndItsOwnStream) {
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.startScripted(StreamScript::answer, &why)) << why;
  Link* link = api.module->getLink();
  struct Ended {
    Link* link;
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
  } ended{link};
  streamCallback stop = [&ended](const aPacket*, void*) -> uint8_t {
    if (ended.calls++ == 0) ended.result = int(ended.link->registerStreamCallback(4, 30, 3, 0, false, nullptr, nullptr));
    return 0;
  };
  ASSERT_EQ(link->registerStreamCallback(4, 30, 3, 0, true, stop, nullptr), aErrNone);
  StreamScript::burst = 3;
  sTrigger(api);
  for (int i = 0; i < 300 && ended.result < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended.result.load(), int(aErrNone));
  EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
  // Streaming is off: the next samples reach the receive queue.
  StreamScript::burst = 1;
  sTrigger(api);
  uint8_t match[2] = {30, 3}, n = 2, data[28];
  EXPECT_EQ(link->receivePacket(4, match, &n, data), aErrNone);
  EXPECT_EQ(ended.calls.load(), 1);
}

// A routed module joins the link module's connection: both Links stream
// through the one link record, each with its own registrations. Each gets
// its own module's samples, and one ending its streams (or disconnecting)
// leaves the other's running.
TEST(ApiStream, TwoLinksOnOneConnectionEachKeepTheirOwnStreams) {
  // Declared first, so they outlive the links whose callback threads write to them.
  Collector linkSamples, routedSamples;
  SimModule::Config bus = ApiSim::DefaultModule();
  bus.address = 10;
  bus.serialNumber = 0x11112222;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.start(ApiSim::DefaultModule(), {bus}, &why)) << why;
  Module routed(10, false, 0);
  routed.setConfig(DirectConfig());
  ASSERT_EQ(routed.connectThroughLinkModule(api.module.get()), aErrNone);
  EntityClass linkSensor, routedSensor;
  linkSensor.init(api.module.get(), 30, 0);
  routedSensor.init(&routed, 30, 0);
  ASSERT_EQ(linkSensor.registerOptionCallback(3, true, Collector::callback, &linkSamples), aErrNone);
  ASSERT_EQ(routedSensor.registerOptionCallback(3, true, Collector::callback, &routedSamples), aErrNone);
  EXPECT_TRUE(linkSamples.waitFor(linkSamples.count() + 3)) << "the link module's stream stopped";
  EXPECT_TRUE(routedSamples.waitFor(routedSamples.count() + 3)) << "the routed module's stream never came";
  {
    std::lock_guard<std::mutex> a(linkSamples.lock), b(routedSamples.lock);
    EXPECT_EQ(linkSamples.addresses, std::set<uint8_t>{4});
    EXPECT_EQ(routedSamples.addresses, std::set<uint8_t>{10});
  }
  uint32_t value = 0;
  EXPECT_EQ(api.module->getLink()->getStreamValue(10, 30, 3, 0, 0, &value), aErrNotFound);

  ASSERT_EQ(routedSensor.registerOptionCallback(3, false, Collector::callback, &routedSamples), aErrNone);
  EXPECT_TRUE(linkSamples.waitFor(linkSamples.count() + 3)) << "ending the routed stream ended the other";
  ASSERT_EQ(routedSensor.registerOptionCallback(3, true, Collector::callback, &routedSamples), aErrNone);
  EXPECT_TRUE(routedSamples.waitFor(routedSamples.count() + 3));
  EXPECT_EQ(routed.disconnect(), aErrNone);
  EXPECT_TRUE(linkSamples.waitFor(linkSamples.count() + 3)) << "disconnecting the routed module ended the other's stream";
  EXPECT_EQ(linkSensor.registerOptionCallback(3, false, Collector::callback, &linkSamples), aErrNone);
}
