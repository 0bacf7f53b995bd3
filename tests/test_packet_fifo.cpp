// Packet FIFO: ordering, filtered waits, overflow, destruction while waiting,
// and concurrent putters against filtered waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "aPacketFifo.h"

namespace {

// Owns one packet and destroys it at scope end; copying is deleted so no packet is destroyed
// twice.
struct PacketHolder {
  aPacket* p = nullptr;
  explicit PacketHolder(aPacket* packet) : p(packet) {}
  ~PacketHolder() {
    if (p) aPacket_Destroy(&p);
  }
  PacketHolder(const PacketHolder&) = delete;
  PacketHolder& operator=(const PacketHolder&) = delete;
};

// A packet with a two-byte payload holding the two tags.
aPacket* sMake(uint8_t address, uint8_t tag0, uint8_t tag1 = 0) {
  uint8_t data[2] = {tag0, tag1};
  return aPacket_CreateWithData(address, 2, data);
}

// Put stores a copy, so the temporary packet is destroyed here whatever Put returns.
aErr sPut(uint64_t id, uint8_t address, uint8_t tag0, uint8_t tag1 = 0) {
  PacketHolder p(sMake(address, tag0, tag1));
  return aPacketFifo_Put(id, p.p);
}

// Selects packets whose address equals the uint8_t that ref points at.
bool sAddressIs(const aPacket* p, void* ref) { return p->address == *static_cast<uint8_t*>(ref); }
bool sAll(const aPacket*, void*) { return true; }

class FifoTest : public ::testing::Test {
 protected:
  // Each test gets a fresh FIFO; 0 means creation failed.
  void SetUp() override { id = aPacketFifo_Create(); ASSERT_NE(id, 0u); }
  void TearDown() override {
    if (id) aPacketFifo_Destroy(&id);
  }
  uint64_t id = 0;
};

// Ids count up by one, a destroyed id is never handed out again, and Destroy zeroes the caller's
// variable.
TEST(PacketFifoRegistry, IdsIncreaseAndAreNotReused) {
  uint64_t a = aPacketFifo_Create();
  uint64_t b = aPacketFifo_Create();
  ASSERT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
  uint64_t gone = a;
  EXPECT_EQ(aPacketFifo_Destroy(&a), aErrNone);
  EXPECT_EQ(a, 0u);
  uint64_t c = aPacketFifo_Create();
  EXPECT_EQ(c, b + 1);
  // A null id pointer is a bad argument.
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
  // A destroyed id behaves as unknown everywhere: a bad argument where a
  // code is returned.
  EXPECT_EQ(aPacketFifo_Destroy(&gone), aErrParam);
  EXPECT_EQ(aPacketFifo_WakeWaiters(gone), aErrParam);
  EXPECT_EQ(sPut(gone, 2, 1), aErrParam);
  EXPECT_EQ(aPacketFifo_GetLength(gone), 0u);
  EXPECT_EQ(aPacketFifo_Get(gone), nullptr);
  EXPECT_EQ(aPacketFifo_Await(gone, 10), nullptr);
  EXPECT_EQ(aPacketFifo_DrainPackets(gone, sAll, nullptr), 0u);
  aPacketFifo_Destroy(&b);
  aPacketFifo_Destroy(&c);
}

TEST_F(FifoTest, PutCopiesAndGetReturnsOldestFirst) {
  PacketHolder mine(sMake(4, 1));
  ASSERT_EQ(aPacketFifo_Put(id, mine.p), aErrNone);
  mine.p->data[0] = 99;  // the FIFO holds its own copy
  ASSERT_EQ(sPut(id, 6, 2), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(id), 2u);
  PacketHolder first(aPacketFifo_Get(id));
  ASSERT_NE(first.p, nullptr);
  EXPECT_EQ(first.p->address, 4);
  EXPECT_EQ(first.p->data[0], 1);
  EXPECT_NE(first.p, mine.p);
  PacketHolder second(aPacketFifo_Await(id, 0));
  ASSERT_NE(second.p, nullptr);
  EXPECT_EQ(second.p->address, 6);
  EXPECT_EQ(aPacketFifo_Get(id), nullptr);
}

TEST_F(FifoTest, InvalidPacketIsRefusedAndLeftAlone) {
  PacketHolder p(sMake(4, 7));
  // A wrong check value makes Put refuse the packet and leave both its fields and the queue
  // untouched.
  p.p->check = 0x1234;
  EXPECT_EQ(aPacketFifo_Put(id, p.p), aErrParam);
  EXPECT_EQ(p.p->check, 0x1234);
  EXPECT_EQ(p.p->data[0], 7);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
  // Restored before the holder's destructor passes the packet to aPacket_Destroy.
  p.p->check = aPACKET_CHECK;
  EXPECT_EQ(aPacketFifo_Put(id, nullptr), aErrParam);
}

// A timeout of 0 means one look and no wait; 50 ms only bounds scheduling noise.
TEST_F(FifoTest, AwaitZeroOnEmptyReturnsAtOnce) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(aPacketFifo_Await(id, 0), nullptr);
  EXPECT_EQ(aPacketFifo_AwaitFirst(id, sAll, nullptr, 0), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST_F(FifoTest, AwaitTimesOutAfterDeadline) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(aPacketFifo_Await(id, 30), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

// GetFirst removes the oldest match only; a search with no match returns null and leaves the queue
// as it was.
TEST_F(FifoTest, GetFirstTakesSelectedAndKeepsOthersInOrder) {
  ASSERT_EQ(sPut(id, 2, 1), aErrNone);
  ASSERT_EQ(sPut(id, 4, 2), aErrNone);
  ASSERT_EQ(sPut(id, 6, 3), aErrNone);
  uint8_t want = 4;
  PacketHolder got(aPacketFifo_GetFirst(id, sAddressIs, &want));
  ASSERT_NE(got.p, nullptr);
  EXPECT_EQ(got.p->data[0], 2);
  want = 8;
  EXPECT_EQ(aPacketFifo_GetFirst(id, sAddressIs, &want), nullptr);
  PacketHolder a(aPacketFifo_Get(id)), b(aPacketFifo_Get(id));
  ASSERT_TRUE(a.p && b.p);
  EXPECT_EQ(a.p->address, 2);
  EXPECT_EQ(b.p->address, 6);
}

TEST_F(FifoTest, OverflowEmptiesTheFifoAndSaysSo) {
  for (int i = 0; i < aPACKETFIFO_MAX_ENTRIES; i++) ASSERT_EQ(sPut(id, 2, uint8_t(i)), aErrNone);
  // aPACKETFIFO_MAX_ENTRIES puts fill the queue to 1000 entries.
  EXPECT_EQ(aPacketFifo_GetLength(id), 1000u);
  // The next put reports an overrun and empties the queue, dropping that packet as well; later
  // puts start from empty.
  EXPECT_EQ(sPut(id, 2, 0xEE), aErrOverrun);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
  ASSERT_EQ(sPut(id, 4, 0x55), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
  PacketHolder p(aPacketFifo_Get(id));
  ASSERT_NE(p.p, nullptr);
  EXPECT_EQ(p.p->data[0], 0x55);
}

TEST_F(FifoTest, DrainRemovesSelectedKeepsOrderOfRest) {
  // Addresses alternate 2,4,2,4,2 for tags 0..4, so draining address 4 removes tags 1 and 3 and
  // leaves 0, 2, 4 in order.
  for (uint8_t i = 0; i < 5; i++) ASSERT_EQ(sPut(id, uint8_t(2 + 2 * (i % 2)), i), aErrNone);
  uint8_t four = 4;
  EXPECT_EQ(aPacketFifo_DrainPackets(id, sAddressIs, &four), 2u);
  std::vector<int> left;
  while (aPacket* p = aPacketFifo_Get(id)) {
    left.push_back(p->data[0]);
    aPacket_Destroy(&p);
  }
  EXPECT_EQ(left, (std::vector<int>{0, 2, 4}));
  for (uint8_t i = 0; i < 5; i++) ASSERT_EQ(sPut(id, 2, i), aErrNone);
  EXPECT_EQ(aPacketFifo_DrainPackets(id, sAll, nullptr), 5u);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
}

// Records every packet offered, and selects only tag 0x77.
struct OfferLog {
  std::vector<int> offered;
  // offered is written only by the waiter inside the callback; count lets the producer see its
  // size without a data race.
  std::atomic<size_t> count{0};  // offered.size(), for other threads
};
bool sRecordAndPick(const aPacket* p, void* ref) {
  OfferLog* log = static_cast<OfferLog*>(ref);
  log->offered.push_back(p->data[0]);
  log->count = log->offered.size();
  return p->data[0] == 0x77;
}

// Waits (up to 5 s) until count threads are asleep waiting on the FIFO and
// ready() holds.
bool sWaitForSleepers(uint64_t id, size_t count, const std::function<bool()>& ready = [] { return true; }) {
  // Polls every millisecond, comparing the FIFO's sleeper count with count exactly.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ready() || aPacketFifo_GetSleepers(id) != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(FifoTest, AwaitFirstOffersEachPacketOnce) {
  ASSERT_EQ(sPut(id, 2, 1), aErrNone);
  OfferLog log;
  // Each packet comes once the waiter has looked at all before it and sleeps,
  // so every one wakes it and it looks at the queue again.
  int putWhileAsleep = 0;
  std::thread producer([&] {
    size_t queued = 1;
    for (uint8_t tag : {2, 3, 4, 0x77}) {
      // log.count == queued means the waiter has been offered every packet queued so far, so it
      // sleeps only after a full scan.
      if (sWaitForSleepers(id, 1, [&] { return log.count == queued; })) putWhileAsleep++;
      sPut(id, 2, tag);
      queued++;
    }
  });
  PacketHolder got(aPacketFifo_AwaitFirst(id, sRecordAndPick, &log, 20000));
  producer.join();
  // Four puts made while the waiter slept, together with each tag offered exactly once, show that
  // a wake rescans nothing it has already seen.
  EXPECT_EQ(putWhileAsleep, 4);
  ASSERT_NE(got.p, nullptr);
  EXPECT_EQ(got.p->data[0], 0x77);
  EXPECT_EQ(log.offered, (std::vector<int>{1, 2, 3, 4, 0x77}));
  // Only the 0x77 packet is taken; tags 1 to 4 stay queued.
  EXPECT_EQ(aPacketFifo_GetLength(id), 4u);
}

TEST(PacketFifoLifecycle, DestroyWakesFilteredAndPlainWaiters) {
  uint64_t id = aPacketFifo_Create();
  uint8_t never = 0xFE;
  std::atomic<int> done{0};
  std::thread filtered([&] {
    EXPECT_EQ(aPacketFifo_AwaitFirst(id, sAddressIs, &never, 10000), nullptr);
    done++;
  });
  std::thread plain([&] {
    EXPECT_EQ(aPacketFifo_Await(id, 10000), nullptr);
    done++;
  });
  // Destroyed before both sleep, a wait would end at its first look.
  EXPECT_TRUE(sWaitForSleepers(id, 2)) << "the waiters never slept";
  // A copy is destroyed so the zeroing leaves id intact for the threads still reading it.
  uint64_t copy = id;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(aPacketFifo_Destroy(&copy), aErrNone);
  filtered.join();
  plain.join();
  EXPECT_EQ(done.load(), 2);
  // Both waits had 10 s timeouts, so ending within 2 s shows Destroy woke them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// Several putters and several filtered waiters, each waiting for the replies
// tagged with its own number: every reply reaches exactly its waiter, none is
// lost or duplicated, and unrelated traffic stays queued.
TEST(PacketFifoConcurrency, RepliesReachExactlyTheirWaiter) {
  const int kWaiters = 4, kPerWaiter = 200, kPutters = 3;
  uint64_t id = aPacketFifo_Create();
  struct Want {
    uint8_t waiter;
  };
  // Waiter w selects packets whose first tag is w + 1; the noise tag 0xAA matches none.
  auto pick = [](const aPacket* p, void* ref) { return p->data[0] == static_cast<Want*>(ref)->waiter; };
  std::vector<std::vector<int>> received(kWaiters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWaiters; w++) {
    threads.emplace_back([&, w] {
      Want want{uint8_t(w + 1)};
      while (int(received[w].size()) < kPerWaiter) {
        aPacket* p = aPacketFifo_AwaitFirst(id, pick, &want, 5000);
        if (!p) break;
        // Rebuilds the serial's two parts: the address in the high byte, the second tag in the low
        // byte.
        received[w].push_back(p->data[1] | (p->address << 8));
        aPacket_Destroy(&p);
      }
    });
  }
  std::atomic<int> putErrors{0};
  for (int t = 0; t < kPutters; t++) {
    threads.emplace_back([&, t] {
      // Putter t sends the replies whose serial s has s % kPutters == t, plus noise.
      for (int s = t; s < kPerWaiter; s += kPutters) {
        for (int w = 0; w < kWaiters; w++)
          if (sPut(id, uint8_t(2 + 2 * (s >> 8)), uint8_t(w + 1), uint8_t(s & 0xFF)) != aErrNone) putErrors++;
        // One noise packet for each serial divisible by 10; over 0..199 that is 20, which equals
        // (kPerWaiter + 9) / 10.
        if (s % 10 == 0 && sPut(id, 0x40, 0xAA) != aErrNone) putErrors++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(putErrors.load(), 0);
  for (int w = 0; w < kWaiters; w++) {
    ASSERT_EQ(int(received[w].size()), kPerWaiter) << "waiter " << w;
    std::set<int> serials;
    // Inverts the encoding: address 2 with low byte 150 gives (2 - 2) / 2 * 256 + 150 = 150.
    for (int v : received[w]) serials.insert(((v >> 8) - 2) / 2 * 256 + (v & 0xFF));
    EXPECT_EQ(int(serials.size()), kPerWaiter) << "duplicates for waiter " << w;
    // With 200 distinct serials, the lowest 0 and the highest 199 mean each of 0..199 arrived
    // exactly once.
    EXPECT_EQ(*serials.begin(), 0);
    EXPECT_EQ(*serials.rbegin(), kPerWaiter - 1);
  }
  // Only the unrelated packets remain.
  EXPECT_EQ(aPacketFifo_GetLength(id), size_t((kPerWaiter + 9) / 10));
  aPacketFifo_Destroy(&id);
}

}  // namespace
