// Link engine details: the handshake byte by byte, pooled write sizes, idle
// CPU, the link table (reuse, use counts, ids, reset), the packet log and the
// logger, and the link-level queries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <csignal>
#include <cstring>
#include <thread>

#include "SimLinkFixture.h"
#include "Subprocess.h"
#include "aLinkTestSeam.h"
#include "aLogger.h"
#include "aPacketLog.h"
#include "aServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// An in-memory stream: the test plays the device, feeding bytes in and
// looking at each write the link makes. Writes can be held back at a gate.
struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> in;
  std::vector<std::vector<uint8_t>> writes;
  bool gateOpen = true;
  int atGate = 0;  // writers held at the closed gate
  uint8_t answerFrom = 0;  // not 0: answer every identity query from this address, as a device does
  // Reads that wait for input, as a USB read does (there a wait proc is no
  // use): until bytes come or the pipe is closed.
  bool blockingReads = false;
  bool closed = false;  // a closed pipe holds no writer at its gate either
  int readsEmpty = 0;  // reads that came back with nothing
  // Not 0: the gate closes once this many identity queries were answered.
  size_t closeGateAfterQueries = 0;
  size_t answered = 0;

  void feed(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m);
    in.insert(in.end(), bytes.begin(), bytes.end());
    cv.notify_all();
  }
  size_t writeCount() {
    std::lock_guard<std::mutex> g(m);
    return writes.size();
  }
  void openGate() {
    std::lock_guard<std::mutex> g(m);
    gateOpen = true;
    cv.notify_all();
  }
  void closeGate() {
    std::lock_guard<std::mutex> g(m);
    gateOpen = false;
  }
  void close() {
    std::lock_guard<std::mutex> g(m);
    closed = true;
    cv.notify_all();
  }
  // Waits until the link's send thread is held inside a write at the gate.
  bool waitForWriterAtGate(int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return atGate > 0; });
  }
  bool waitForWrites(size_t count, int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return writes.size() >= count; });
  }
  // Identity queries written so far.
  size_t queries() {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (auto& w : writes)
      for (size_t i = 0; i + 1 < w.size(); i += 2 + w[i + 1])
        if (w[i] == cmdMAGIC && w[i + 1] == 0) ++n;
    return n;
  }

  static aErr get(uint8_t* byte, void* ref) {
    Pipe* p = static_cast<Pipe*>(ref);
    std::unique_lock<std::mutex> g(p->m);
    // The bound only keeps a broken test from hanging.
    if (p->blockingReads) p->cv.wait_for(g, std::chrono::seconds(30), [&] { return !p->in.empty() || p->closed; });
    if (p->in.empty()) {
      ++p->readsEmpty;
      return aErrNotReady;
    }
    *byte = p->in.front();
    p->in.pop_front();
    return aErrNone;
  }
  static aErr wait(uint32_t ms, void* ref) {
    Pipe* p = static_cast<Pipe*>(ref);
    std::unique_lock<std::mutex> g(p->m);
    if (p->blockingReads) return aErrNone;  // the read itself waits
    return p->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !p->in.empty(); }) ? aErrNone
                                                                                               : aErrNotReady;
  }
  static aErr write(const uint8_t* data, size_t length, void* ref) {
    Pipe* p = static_cast<Pipe*>(ref);
    std::unique_lock<std::mutex> g(p->m);
    if (!p->gateOpen && !p->closed) {
      ++p->atGate;
      p->cv.notify_all();
      p->cv.wait(g, [&] { return p->gateOpen || p->closed; });
      --p->atGate;
    }
    p->writes.emplace_back(data, data + length);
    if (p->answerFrom) {
      for (size_t i = 0; i + 1 < length; i += 2 + data[i + 1]) {
        if (data[i] == cmdMAGIC && data[i + 1] == 0) {
          p->in.push_back(p->answerFrom);
          p->in.push_back(0);
          if (++p->answered == p->closeGateAfterQueries) p->gateOpen = false;
        }
      }
    }
    p->cv.notify_all();
    return aErrNone;
  }
  static aErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
  static aErr destroy(void*) { return aErrNone; }

  aStream* stream() {
    aStream* s = aStream_Create(get, put, write, destroy, this);
    aStream_SetWaitProc(s, wait);
    return s;
  }
};

class PipeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = aLink_Create(pipe.stream());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(pipe.waitForWrites(1, 2000));  // route on
  }
  void TearDown() override {
    pipe.openGate();
    pipe.close();
    if (id) aLink_Destroy(&id);
  }
  Pipe pipe;
  uint32_t id = 0;
};

TEST_F(PipeLinkTest, HandshakeFollowsTheAnswerBytes) {
  ASSERT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  // An odd address byte: the boundaries are lost, six identity queries go out.
  pipe.feed({0x07});
  ASSERT_TRUE(WaitForStatus(id, kLinkStateSyncing, 1000));
  ASSERT_TRUE(pipe.waitForWrites(1 + 6, 1000));
  EXPECT_EQ(pipe.queries(), 6u);
  pipe.feed({0x06, 0x00, 0x06, 0x00});
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 1000));

  // A mismatch (06 00 08) restarts the handshake with the next byte. (New
  // queries go out at most every 100 ms, so a burst of garbage cannot flood
  // the device; the test lets that time pass.)
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  pipe.feed({0x07});
  ASSERT_TRUE(WaitForStatus(id, kLinkStateSyncing, 1000));
  ASSERT_TRUE(pipe.waitForWrites(1 + 12, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  pipe.feed({0x06, 0x00, 0x08, 0x02});
  ASSERT_TRUE(pipe.waitForWrites(1 + 18, 1000));
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateSyncing);
  pipe.feed({0x06, 0x00, 0x06, 0x00});
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 1000));

  // Then packets flow again; an answer to one of the handshake's other
  // queries, still in flight, is consumed rather than queued.
  pipe.feed({0x06, 0x00, 0x06, 0x02, 0x11, 0x22});
  PacketPtr a(aLink_AwaitPacket(id, 1000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dataSize, 2);
  EXPECT_EQ(a->data[1], 0x22);
  EXPECT_EQ(ReceiveQueueLength(id), 0u);
}

// aLink_Sync over a stream that behaves like USB: a read waits for input
// (a USB read lasts its whole time-out when the device has nothing to say),
// and writes take their time, so the handshake is complete (two answers)
// while some of its six queries are still queued. The handshake starts at
// once, without waiting for the read under way to end, and the queries
// aLink_Sync takes back out of the send queue are not awaited: the first
// identity query after it is answered, not taken for a late answer of the
// handshake.
TEST_F(PipeLinkTest, SyncOverBlockingReadsAndSlowWritesAnswersTheFirstRequest) {
  {
    std::lock_guard<std::mutex> g(pipe.m);
    pipe.blockingReads = true;
    pipe.answerFrom = 0x04;
    pipe.closeGateAfterQueries = 2;  // the third query waits in its write
  }
  // Whatever the receive thread is doing, it is not waiting for bytes in a
  // read before this; make sure one is under way.
  pipe.feed({0x04, 0x02, 0x11, 0x22});
  PacketPtr early(aLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(early);
  {
    std::lock_guard<std::mutex> g(pipe.m);
    pipe.readsEmpty = 0;  // those of the reads before this one
  }

  // A third query may be held in its write (if the send thread took it
  // before aLink_Sync took the rest back): the device lets it through once
  // the rest are out of the send queue.
  bool returned = false;
  std::thread device([&] {
    bool held = false;
    {
      std::unique_lock<std::mutex> g(pipe.m);
      pipe.cv.wait_for(g, std::chrono::seconds(5), [&] { return pipe.atGate > 0 || returned; });
      held = pipe.atGate > 0;
    }
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (held && SendQueueLength(id) > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pipe.openGate();
  });
  aErr synced = aLink_Sync(id);
  size_t sent = 0;
  {
    std::lock_guard<std::mutex> g(pipe.m);
    EXPECT_EQ(pipe.atGate, 0) << "the link was handed out with a query of its handshake still on its way";
    returned = true;
    pipe.cv.notify_all();
  }
  device.join();
  EXPECT_EQ(synced, aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  // The queries not on their way were taken back unsent.
  sent = pipe.queries();
  EXPECT_TRUE(sent == 2 || sent == 3) << sent;

  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(cmdMAGIC, 0, &none);
  ASSERT_EQ(aLink_PutPacket(id, query), aErrNone);
  aPacket_Destroy(&query);
  PacketPtr answer(aLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(answer) << "the answer to the first identity query was swallowed";
  EXPECT_EQ(answer->address, 0x04);
  EXPECT_EQ(answer->dataSize, 0);
  EXPECT_EQ(pipe.queries(), sent + 1);
  std::lock_guard<std::mutex> g(pipe.m);
  EXPECT_EQ(pipe.readsEmpty, 0) << "the handshake waited for a read to end empty";
}

// aLink_Sync hands the link out as soon as the handshake is answered; what
// the device sent before the rest of the handshake's answers is older than
// any request of the caller and never passes for a reply. Here the two
// answers that complete the handshake are an earlier program's (its queries
// answered after it ended), and the reply to that program's last request
// follows them, ahead of the answers to this handshake's queries.
TEST_F(PipeLinkTest, SyncDropsWhatComesAheadOfItsLateAnswers) {
  aErr synced = aErrUnknown;
  std::thread sync([&] { synced = aLink_Sync(id); });
  bool queried = pipe.waitForWrites(1 + 6, 2000);
  pipe.feed({0x04, 0x00, 0x04, 0x00});
  sync.join();
  ASSERT_TRUE(queried);
  ASSERT_EQ(synced, aErrNone);
  EXPECT_EQ(pipe.queries(), 6u);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);

  // The stale reply, the four answers still due, then a packet of this
  // program's time.
  pipe.feed({0x04, 0x02, 0x11, 0x22, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x02, 0x33, 0x44});
  PacketPtr first(aLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->dataSize, 2);
  EXPECT_EQ(first->data[0], 0x33) << "a reply from before the handshake was queued";
  EXPECT_EQ(ReceiveQueueLength(id), 0u);

  // The caller's own identity query is answered, not taken for a late answer.
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(cmdMAGIC, 0, &none);
  ASSERT_EQ(aLink_PutPacket(id, query), aErrNone);
  aPacket_Destroy(&query);
  ASSERT_TRUE(pipe.waitForWrites(1 + 7, 2000));
  pipe.feed({0x04, 0x00});
  PacketPtr answer(aLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(answer) << "the answer to the first identity query was swallowed";
  EXPECT_EQ(answer->dataSize, 0);
}

// The engine resynchronises by itself (here: an odd address byte on the
// line) and the device answers all six identity queries: the answers that
// come after the handshake are consumed, not queued. A receive queue that
// overflows loses its packets but the link keeps running, so a reply that
// comes later reaches the caller waiting for it.
TEST_F(PipeLinkTest, ResynchronisationsAndAnOverflowLeaveTheLinkWorking) {
  {
    std::lock_guard<std::mutex> g(pipe.m);
    pipe.answerFrom = 0x06;
  }
  for (int i = 0; i < 12; ++i) {
    // New queries go out at most every 100 ms; each round waits that out so
    // that every odd byte starts a handshake of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    size_t queries = pipe.queries();
    pipe.feed({0x07});
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (pipe.queries() < queries + 6 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(pipe.queries(), queries + 6) << "round " << i;
    ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 1000)) << "round " << i;
  }
  // All answers are on the line before this packet: it is the first and only
  // packet queued.
  pipe.feed({0x06, 0x01, 0x55});
  PacketPtr first(aLink_AwaitPacket(id, 1000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dataSize, 1) << "a late identity answer was queued";
  EXPECT_EQ(ReceiveQueueLength(id), 0u);

  // 1001 packets nobody reads (none of them starting like the marker), then
  // a marker.
  std::vector<uint8_t> flood;
  for (int i = 0; i <= aPACKETFIFO_MAX_ENTRIES; ++i) flood.insert(flood.end(), {0x06, 0x02, 0x01, uint8_t(i)});
  flood.insert(flood.end(), {0x06, 0x02, 0x66, 0x01});
  pipe.feed(flood);
  std::vector<uint8_t> marker = {0x66};
  auto deadline = Clock::now() + std::chrono::seconds(2);
  PacketPtr seen;
  while (!seen && Clock::now() < deadline) {
    seen = aLink_GetFirst(id, DataPrefixFilter, &marker);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(ReceiveQueueLength(id), 0u) << "the overflow emptied the queue";
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  // The reply comes while its caller waits.
  bool asleep = false;
  std::thread device([&] {
    asleep = WaitForReplyWaiter(id, 5000);
    pipe.feed({0x06, 0x02, 0x44, 0x01});
  });
  std::vector<uint8_t> tag = {0x44};
  PacketPtr reply(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 10000));
  device.join();
  EXPECT_TRUE(asleep) << "the caller never waited";
  EXPECT_TRUE(reply) << "the reply after the overflow reaches its caller";
}

// A caller waiting for a reply when the link stops gives up at once.
TEST_F(PipeLinkTest, StoppingWakesACallerWaitingForAReply) {
  std::vector<uint8_t> tag = {0x45};
  double waited = 0;
  std::thread caller([&] {
    auto t0 = Clock::now();
    PacketPtr none(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 5000));
    waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_FALSE(none);
  });
  // Stopped before the caller is asleep, the wait would end at its first look.
  bool asleep = WaitForReplyWaiter(id, 5000);
  aLinkRef link = aLinkTestSeam_GetLink(id);
  ASSERT_TRUE(link);
  EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
  caller.join();
  ASSERT_TRUE(asleep) << "the caller never waited";
  EXPECT_LT(waited, 1.5) << "the wait ends with the link, not at 5 s";
}

TEST_F(PipeLinkTest, PooledWritesGatherQueuedPacketsUpTo4096Bytes) {
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  size_t before = pipe.writeCount();
  // The send thread is first held inside a write of one packet, so that all
  // of the following packets are queued before it can take any of them:
  // otherwise how many it gathers into its first block depends on how the
  // two threads happen to be scheduled.
  pipe.closeGate();
  ASSERT_EQ(PutPacket(id, 0x04, std::vector<uint8_t>(28, 0xEE)), aErrNone);
  ASSERT_TRUE(pipe.waitForWriterAtGate(2000));
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> data(28, uint8_t(i));
    data[0] = uint8_t(i >> 8);
    ASSERT_EQ(PutPacket(id, 0x04, data), aErrNone);
  }
  ASSERT_EQ(SendQueueLength(id), size_t(kCount)) << "all queued while the send thread is held";
  pipe.openGate();
  const size_t kTotal = 30 + size_t(kCount) * 30;
  std::vector<uint8_t> all;
  std::vector<size_t> sizes;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (all.size() < kTotal && Clock::now() < deadline) {
    pipe.waitForWrites(before + 1, 100);
    std::lock_guard<std::mutex> g(pipe.m);
    for (; before < pipe.writes.size(); ++before) {
      sizes.push_back(pipe.writes[before].size());
      all.insert(all.end(), pipe.writes[before].begin(), pipe.writes[before].end());
    }
  }
  ASSERT_EQ(all.size(), kTotal);
  // The held packet alone, then blocks filled while more was queued: 136
  // packets (4080 bytes: a block stops taking packets once it holds more
  // than 4066) and the 64 left.
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 136 * 30, 64 * 30}));
  for (size_t n : sizes) EXPECT_LE(n, 4096u);
  for (int i = 0; i < kCount; ++i) {
    const uint8_t* p = &all[30 + size_t(i) * 30];
    ASSERT_EQ(p[0], 0x04);
    ASSERT_EQ(p[1], 28);
    EXPECT_EQ(p[2], uint8_t(i >> 8));
    for (int k = 3; k < 30; ++k) ASSERT_EQ(p[k], uint8_t(i)) << "packet " << i << " byte " << k;
  }
}

// A user filter is taken away only by the ref it was installed with: the
// link server removes its own when it stops, never one someone else put.
TEST_F(PipeLinkTest, RemovingAUserFilterTakesOnlyTheOneOfItsRef) {
  std::vector<uint8_t> mine = {0x51}, other = {0x52};
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, DataPrefixFilter, &mine), aErrNone);
  EXPECT_EQ(aLink_RemoveUserPacketFilter(id, &other), aErrNone);
  // The filter still takes its packet: the one behind it comes out first.
  pipe.feed({0x06, 0x01, 0x51, 0x06, 0x01, 0x53});
  PacketPtr next(aLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data[0], 0x53) << "another ref removed the filter";
  EXPECT_EQ(aLink_RemoveUserPacketFilter(id, &mine), aErrNone);
  pipe.feed({0x06, 0x01, 0x51});
  PacketPtr passed(aLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->data[0], 0x51) << "the filter stayed after its own ref removed it";
  EXPECT_EQ(ReceiveQueueLength(id), 0u);
  EXPECT_EQ(aLink_RemoveUserPacketFilter(0xFFFFF0, &mine), aErrParam);
}

// A caller that waits for a reply and for work of its own: told through
// aLink_WakeWaiters that its condition changed, it stops waiting at once;
// while the condition holds, a reply ends the wait as in aLink_AwaitFirst.
TEST_F(PipeLinkTest, WakingAWaiterWhoseConditionChangedEndsItsWait) {
  struct Work {
    std::atomic<bool> arrived{false};
    static bool none(void* w) { return !static_cast<Work*>(w)->arrived; }
  } work;
  std::vector<uint8_t> tag = {0x46};
  double waited = 0;
  std::thread caller([&] {
    auto t0 = Clock::now();
    PacketPtr none(aLink_AwaitFirstWhile(id, DataPrefixFilter, &tag, 30000, Work::none, &work));
    waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_FALSE(none);
  });
  // Changed before the caller is asleep, the wait would end at its first look.
  bool asleep = WaitForReplyWaiter(id, 5000);
  work.arrived = true;
  EXPECT_EQ(aLink_WakeWaiters(id), aErrNone);
  caller.join();
  ASSERT_TRUE(asleep) << "the caller never waited";
  EXPECT_LT(waited, 10.0) << "the wait ends when woken with its condition changed, not at 30 s";
  EXPECT_EQ(aLink_WakeWaiters(0xFFFFF0), aErrParam);

  work.arrived = false;
  bool replyAsleep = false;
  std::thread device([&] {
    replyAsleep = WaitForReplyWaiter(id, 5000);
    pipe.feed({0x06, 0x02, 0x46, 0x01});
  });
  PacketPtr reply(aLink_AwaitFirstWhile(id, DataPrefixFilter, &tag, 10000, Work::none, &work));
  device.join();
  EXPECT_TRUE(replyAsleep) << "the caller never waited";
  EXPECT_TRUE(reply);
}

TEST_F(PipeLinkTest, StopTwiceAndUnknownIds) {
  aLinkRef link = aLinkTestSeam_GetLink(id);
  ASSERT_TRUE(link);
  EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateStopped);
  EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
  EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
  ASSERT_TRUE(pipe.waitForWrites(2, 1000));
  EXPECT_EQ(pipe.writes.back(), (std::vector<uint8_t>{0xAF, 0x01, 0x00}));
  EXPECT_EQ(aLink_Start(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);

  EXPECT_EQ(aLink_GetStatus(0xFFFFF0), kLinkStateInvalid);
  EXPECT_EQ(aLink_AwaitFirst(0xFFFFF0, DataPrefixFilter, nullptr, 10), nullptr);
  // An id that names no link is a bad argument in every call that takes one.
  const uint32_t none = 0xFFFFF0;
  aPacket* packet = aPacket_Create();
  uint32_t direction = 0, length = 0;
  struct {
    const char* call;
    std::function<aErr()> run;
  } calls[] = {
      {"aLink_Start", [&] { return aLink_Start(none); }},
      {"aLink_Sync", [&] { return aLink_Sync(none); }},
      {"aLink_ForceRoute", [&] { return aLink_ForceRoute(none, 1); }},
      {"aLink_Reset", [&] { return aLink_Reset(none); }},
      {"aLink_PutPacket", [&] { return aLink_PutPacket(none, packet); }},
      {"aLink_WakeWaiters", [&] { return aLink_WakeWaiters(none); }},
      {"aLink_InstallUserPacketFilter", [&] { return aLink_InstallUserPacketFilter(none, DataPrefixFilter, nullptr); }},
      {"aLink_RemoveUserPacketFilter", [&] { return aLink_RemoveUserPacketFilter(none, nullptr); }},
      {"aLink_EnablePooledPackets", [&] { return aLink_EnablePooledPackets(none, true); }},
      {"aLink_PacketDebug_SetLogSize", [&] { return aLink_PacketDebug_SetLogSize(none, 4096); }},
      {"aLink_PacketDebug_Enable", [&] { return aLink_PacketDebug_Enable(none); }},
      {"aLink_PacketDebug_Disable", [&] { return aLink_PacketDebug_Disable(none); }},
      {"aLink_PacketDebug_Read", [&] { return aLink_PacketDebug_Read(none, &direction, &length, nullptr); }},
      {"aLink_PacketDebug_Write", [&] { return aLink_PacketDebug_Write(none, 1, 0, nullptr); }},
      {"aLink_Destroy", [&] {
         uint32_t unknown = none;
         aErr err = aLink_Destroy(&unknown);
         EXPECT_EQ(unknown, 0u);
         return err;
       }},
  };
  for (const auto& c : calls) EXPECT_STREQ(aError_GetErrorText(c.run()), "aErrParam") << c.call;
  aPacket_Destroy(&packet);
}

TEST_F(PipeLinkTest, PacketLogRecordsTrafficBothWays) {
  EXPECT_EQ(aLink_PacketDebug_Read(id, nullptr, nullptr, nullptr), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000001), aErrParam);
  ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, 4096), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 1024), aErrBusy);

  size_t writes = pipe.writeCount();
  ASSERT_EQ(PutPacket(id, 0x04, {0x01, 0x02}), aErrNone);
  ASSERT_TRUE(pipe.waitForWrites(writes + 1, 1000));
  pipe.feed({0x04, 0x01, 0x09});
  PacketPtr got(aLink_AwaitPacket(id, 1000));
  ASSERT_TRUE(got);
  ASSERT_EQ(aLink_PacketDebug_Write(id, kPacketLogMarker, 2, reinterpret_cast<const uint8_t*>("hi")), aErrNone);

  struct Entry {
    uint32_t direction;
    std::vector<uint8_t> bytes;
  } expected[] = {{1, {0x04, 0x02, 0x01, 0x02}}, {2, {0x04, 0x01, 0x09}}, {3, {'h', 'i'}}};
  for (const Entry& e : expected) {
    uint8_t buffer[64];
    uint32_t direction = 0, length = sizeof buffer;
    ASSERT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, e.direction);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), e.bytes);
  }
  uint32_t direction = 0, length = 64;
  uint8_t buffer[64];
  EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNotFound);

  // A disabled log keeps its entries but records nothing new.
  ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
  pipe.feed({0x04, 0x00});
  PacketPtr more(aLink_AwaitPacket(id, 1000));
  ASSERT_TRUE(more);
  length = 64;
  EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNotFound);
}

TEST(PacketLog, RingDropsOldestEntriesAndRefusesWhatCannotFit) {
  aPacketLog* log = aPacketLog_Create(16);
  ASSERT_NE(log, nullptr);
  for (uint8_t i = 1; i <= 3; ++i) {
    uint8_t bytes[4] = {i, i, i, i};
    ASSERT_EQ(aPacketLog_Put(log, kPacketLogSent, 4, bytes), aErrNone);
  }
  uint8_t big[20] = {};
  EXPECT_EQ(aPacketLog_Put(log, kPacketLogSent, 20, big), aErrOverrun);
  // Only the two most recent entries are kept.
  uint8_t buffer[8];
  uint32_t direction = 0, length = 3;
  EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrOverrun) << "too small: the entry stays";
  EXPECT_EQ(length, 4u);
  for (uint8_t want : {2, 3}) {
    length = sizeof buffer;
    ASSERT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(buffer[0], want);
  }
  length = sizeof buffer;
  EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrNotFound);
  EXPECT_EQ(aPacketLog_Put(log, kPacketLogSent, 300, big), aErrParam) << "the length byte cannot hold it";
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
  EXPECT_EQ(log, nullptr);
}

// The logger drains a link's packet log into a file, as the object layer does.
std::atomic<int> gLoggerCalls{0};
void sDrainLog(aFile* file, uint32_t linkId) {
  ++gLoggerCalls;
  uint8_t buffer[256];
  uint32_t direction = 0, length = sizeof buffer;
  if (aLink_PacketDebug_Read(linkId, &direction, &length, buffer) != aErrNone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  aFile_Printf(file, "%u:", direction);
  for (uint32_t i = 0; i < length; ++i) aFile_Printf(file, " %02X", buffer[i]);
  aFile_Printf(file, "\n");
}

TEST_F(PipeLinkTest, LoggerDrainsThePacketLogIntoAFile) {
  TempDir dir;
  std::string path = dir.path() + "/packets.log";
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  aLogger* logger = aLogger_Create(id, sDrainLog, path.c_str());
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  EXPECT_EQ(aLogger_Enable(logger), aErrNone);
  pipe.feed({0x04, 0x02, 0xAB, 0xCD});
  PacketPtr got(aLink_AwaitPacket(id, 1000));
  ASSERT_TRUE(got);
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (text.find("2: 04 02 AB CD") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  EXPECT_NE(text.find("2: 04 02 AB CD"), std::string::npos) << text;
  ASSERT_EQ(aLogger_Disable(logger), aErrNone);
  int calls = gLoggerCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(gLoggerCalls.load(), calls) << "a disabled logger stops calling back";
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(aLogger_Create(1, sDrainLog, "/nonexistent-dir/x.log"), nullptr);
}

// --- Over TCP against the simulated device ---

class TcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(sim.serve(&why)) << why;
  }
  uint32_t create(aErr* cause = nullptr) {
    return aLink_CreateTCPIP(sim.device.config().serialNumber, htonl(INADDR_LOOPBACK), sim.tcp->port(), cause);
  }
  SimLink sim{SimTransport::kTcp};
};

TEST_F(TcpLinkTest, IdleLinkUsesAlmostNoCpu) {
  uint32_t id = create();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(sim.device.waitFor([&] { return sim.device.routeValues().size() == 1; }, 2000));
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ProcessCpuSeconds() - cpu0;
  // A spinning receive thread would burn a whole core (about 3 s here).
  EXPECT_LT(cpu, 0.05 * wall) << "CPU " << cpu << " s over " << wall << " s";
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  aLink_Destroy(&id);
}

TEST_F(TcpLinkTest, SameDeviceSharesOneLinkWithUseCounts) {
  // A link made, and one handed out again, both leave no cause.
  aErr causeA = aErrUnknown, causeB = aErrUnknown;
  uint32_t a = create(&causeA);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(causeA, aErrNone);
  uint32_t b = create(&causeB);
  EXPECT_EQ(causeB, aErrNone);
  EXPECT_EQ(a, b);
  EXPECT_EQ(aLink_GetUseCount(a), 2);
  EXPECT_EQ(sim.tcp->connections(), 1);
  ASSERT_EQ(aLink_Destroy(&b), aErrNone);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(aLink_GetStatus(a), kLinkStateRunning) << "one user left";
  PutPacket(a, 0x04, {0x31});
  PacketPtr reply(aLink_AwaitPacket(a, 2000));
  EXPECT_TRUE(reply);
  uint32_t keep = a;
  ASSERT_EQ(aLink_Destroy(&a), aErrNone);
  EXPECT_EQ(aLink_GetStatus(keep), kLinkStateInvalid);
  EXPECT_EQ(aLink_GetUseCount(keep), 0);
  EXPECT_TRUE(sim.device.waitFor([&] { return sim.device.routeValues() == std::vector<uint8_t>{1, 0}; }, 2000));
}

TEST_F(TcpLinkTest, IdsIncreaseIncludingFailedCreations) {
  uint32_t first = create();
  ASSERT_NE(first, 0u);
  // Nothing listens on the port of a stopped listener.
  SimDevice other(SimDevice::Config{});
  SimTcpListener closed(other);
  ASSERT_TRUE(closed.start());
  uint16_t deadPort = closed.port();
  closed.stop();
  EXPECT_EQ(aLink_CreateTCPIP(0x1234, htonl(INADDR_LOOPBACK), deadPort), 0u);
  EXPECT_EQ(aLink_GetType(first + 1), INVALID) << "a failed creation leaves no entry";
  // A baud rate outside the list fails before any entry is made.
  EXPECT_EQ(aLink_CreateSerial(0x5678, "/dev/null", 12345), 0u);
  SimDevice third(SimDevice::Config{});
  SimTcpListener thirdListener(third);
  ASSERT_TRUE(thirdListener.start());
  uint32_t next = aLink_CreateTCPIP(0x9ABC, htonl(INADDR_LOOPBACK), thirdListener.port());
  EXPECT_EQ(next, first + 2);
  EXPECT_EQ(aLink_GetType(next), TCPIP);
  aLink_Destroy(&next);
  aLink_Destroy(&first);
}

TEST_F(TcpLinkTest, ResetMakesANewStreamAndStartsAgain) {
  uint32_t id = create();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(sim.device.waitFor([&] { return sim.device.routeValues().size() == 1; }, 2000));
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, DataPrefixFilter, nullptr), aErrNone);
  ASSERT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  EXPECT_TRUE(sim.device.waitFor([&] { return sim.tcp->connections() == 2; }, 2000));
  EXPECT_TRUE(sim.device.waitFor(
      [&] { return sim.device.routeValues() == std::vector<uint8_t>{1, 0, 1}; }, 2000));
  // The user filter went with the old record: replies reach the queue.
  std::vector<uint8_t> tag = {0x44, 0x01};
  PutPacket(id, 0x04, tag);
  PacketPtr reply(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 2000));
  EXPECT_TRUE(reply);
  aLink_Destroy(&id);
}

// The device closes the connection while the host only listens: the link
// leaves the running state at once (so no caller waits out a time-out for a
// reply that cannot come), connects again through its handshake queries with
// nobody writing to it, and runs again once the device answers.
TEST_F(TcpLinkTest, DeviceClosingTheConnectionIsNoticedWithoutWriting) {
  uint32_t id = create();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(sim.device.waitFor([&] { return sim.device.routeValues().size() == 1; }, 2000));
  ASSERT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  sim.device.setSilent(true);  // holds the link in its handshake until released
  uint64_t queries = sim.device.identityQueries();
  // A caller already waiting for a reply when the connection goes.
  std::vector<uint8_t> tag = {0x45};
  double waited = 0;
  std::thread caller([&] {
    auto t0 = Clock::now();
    PacketPtr none(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 5000));
    waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_FALSE(none);
  });
  bool asleep = WaitForReplyWaiter(id, 5000);
  sim.tcp->dropConnection();
  EXPECT_TRUE(WaitForStatus(id, kLinkStateSyncing, 2000));
  caller.join();
  ASSERT_TRUE(asleep) << "the caller never waited";
  EXPECT_LT(waited, 2.5) << "the wait ends when the connection goes, not at 5 s";
  auto t0 = Clock::now();
  PacketPtr none(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 5000));
  EXPECT_FALSE(none);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.5) << "the wait ends at once, not at 5 s";
  // All six queries of the handshake reach the device on the new connection,
  // unanswered; the link asks again a second later and then gets its answers.
  EXPECT_TRUE(sim.device.waitFor(
      [&] { return sim.tcp->connections() == 2 && sim.device.identityQueries() >= queries + 6; }, 2000));
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateSyncing);
  sim.device.setSilent(false);
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 3000));
  PutPacket(id, 0x04, tag);
  PacketPtr reply(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 2000));
  EXPECT_TRUE(reply);
  EXPECT_EQ(sim.tcp->connections(), 2);
  aLink_Destroy(&id);
}

TEST_F(TcpLinkTest, LinkLevelQueriesLearnAddressAndModel) {
  sim.device.setHandler([](SimDevice& d, const SimPacket& p) {
    if (p.data == std::vector<uint8_t>{3, 0x48, 0x20}) {
      d.sendFromModule({3, 0x48, 0x20, d.config().model});
      return true;
    }
    return false;
  });
  uint32_t id = create();
  ASSERT_NE(id, 0u);
  uint8_t address = 0, model = 0;
  ASSERT_EQ(_aLink_GetModuleAddress(id, &address), aErrNone);
  EXPECT_EQ(address, sim.device.config().address);
  ASSERT_EQ(_aLink_GetModel(id, address, &model), aErrNone);
  EXPECT_EQ(model, sim.device.config().model);
  sim.device.setSilent(true);
  EXPECT_EQ(_aLink_GetModuleAddress(id, &address), aErrTimeout);
  aLink_Destroy(&id);
}

TEST_F(TcpLinkTest, DeviceSimCanBeStartedByHand) {
  // The executable prints where it listens and serves a link there.
  std::string program = BuildTreeProgram("device-sim");
  FILE* out = popen((program + " --tcp --pty --address 6 & echo $! ; wait").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256];
  ASSERT_TRUE(fgets(line, sizeof line, out));
  int pid = atoi(line);
  unsigned port = 0;
  std::string pty;
  while (fgets(line, sizeof line, out)) {
    char path[200];
    if (sscanf(line, "tcp 127.0.0.1 %u", &port) == 1) continue;
    if (sscanf(line, "pty %199s", path) == 1) pty = path;
    if (strncmp(line, "device ", 7) == 0) break;
  }
  EXPECT_FALSE(pty.empty());
  ASSERT_NE(port, 0u);
  uint32_t id = aLink_CreateTCPIP(0xCAFE0001, htonl(INADDR_LOOPBACK), uint16_t(port));
  ASSERT_NE(id, 0u);
  uint8_t address = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(id, &address), aErrNone);
  EXPECT_EQ(address, 6);
  aLink_Destroy(&id);
  kill(pid, SIGTERM);
  EXPECT_EQ(pclose(out), 0);
}

}  // namespace
