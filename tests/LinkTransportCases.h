// The link engine cases run against the simulated device on every transport:
// start, route control and stop, the handshake, heartbeat answers,
// resynchronisation after a lost packet boundary, pooled writes, concurrent
// request/reply and a silent device. Included by one test executable per
// transport kind, which instantiates the suite with its transports.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SimLinkFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class LinkTransportTest : public ::testing::TestWithParam<SimTransport> {
 protected:
  void SetUp() override {
    SimDevice::Config config;
    config.address = 0x04;
    sim.reset(new SimLink(GetParam(), config));
    std::string why;
    if (!sim->serve(&why)) GTEST_SKIP() << why;
    ASSERT_NE(sim->connect(), 0u);
    id = sim->id;
    ASSERT_TRUE(device().waitFor([&] { return device().routeValues().size() == 1; }, 2000));
  }
  SimDevice& device() { return sim->device; }
  // One echo exchange with a tag that no other traffic carries.
  bool echoes(uint8_t tag) {
    std::vector<uint8_t> data = {0x17, tag, 0x5A};
    if (PutPacket(id, 0x04, data) != aErrNone) return false;
    PacketPtr reply(aLink_AwaitFirst(id, DataPrefixFilter, &data, 2000));
    return reply && reply->address == 0x04 && reply->dataSize == 3;
  }
  std::unique_ptr<SimLink> sim;
  uint32_t id = 0;
};

TEST_P(LinkTransportTest, StartsWithRouteOnSyncsAndEndsWithRouteOff) {
  EXPECT_EQ(device().routeValues(), std::vector<uint8_t>{1});
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  // Starting a running link changes nothing and sends no second route-on.
  EXPECT_EQ(aLink_Start(id), aErrNone);
  // A packet from before the handshake waits in the queue; the handshake
  // throws it away.
  device().sendFromModule({0x33, 0x44});
  ASSERT_TRUE(device().waitFor([&] { return ReceiveQueueLength(id) == 1; }, 2000));
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  EXPECT_GE(device().identityQueries(), 2u);
  EXPECT_EQ(device().routeValues(), std::vector<uint8_t>{1});
  // The device answers each of the six identity queries. Answers that come
  // in while the handshake settles are drained with the stale packet; on a
  // busy machine one may come later still, and is then an empty packet, never
  // anything from before the handshake.
  while (PacketPtr left{aLink_GetPacket(id)}) {
    EXPECT_EQ(left->address, 0x04);
    EXPECT_EQ(left->dataSize, 0) << "answers from before the handshake are drained";
  }
  EXPECT_TRUE(echoes(1));

  sim->destroyLink();
  ASSERT_TRUE(device().waitFor([&] { return device().routeValues().size() == 2; }, 2000));
  EXPECT_EQ(device().routeValues(), (std::vector<uint8_t>{1, 0}));
  std::vector<SimPacket> got = device().received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().address, cmdFORCEROUTE) << "route off is the last packet the device sees";
  EXPECT_EQ(got.back().data, std::vector<uint8_t>{0});
}

TEST_P(LinkTransportTest, HeartbeatsAreAnsweredAndNotQueued) {
  struct Case {
    std::vector<uint8_t> heartbeat;
    std::vector<uint8_t> answer;
  } cases[] = {{{0x04, 0x02, 0x00, 0x00}, {0x00, 0x02}}, {{0x04, 0x02, 0x00, 0x01}, {0x00, 0x03}}};
  for (const Case& c : cases) {
    uint64_t before = device().receivedCount();
    device().sendRaw(c.heartbeat);
    ASSERT_TRUE(device().waitFor([&] { return device().receivedCount() > before; }, 2000));
    SimPacket answer = device().received().back();
    EXPECT_EQ(answer.address, 0x04);
    EXPECT_EQ(answer.data, c.answer);
  }
  // The device's own schedule, alternating up and down, checked by the device.
  device().clearRecords();
  device().setHeartbeatMs(20);
  EXPECT_TRUE(device().waitFor([&] { return device().heartbeatAnswersOk() >= 4; }, 3000));
  device().setHeartbeatMs(0);
  EXPECT_EQ(device().heartbeatAnswersBad(), 0u);
  EXPECT_EQ(ReceiveQueueLength(id), 0u);
}

std::atomic<int> gFiltered{0};
inline bool sAcceptAll(const aPacket*, void*) {
  ++gFiltered;
  return true;
}

TEST_P(LinkTransportTest, AcceptAllUserFilterSuppressesHeartbeatAnswers) {
  gFiltered = 0;
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, sAcceptAll, nullptr), aErrNone);
  uint64_t before = device().receivedCount();
  device().sendFromModule({0x00, 0x00});
  device().sendFromModule({0x00, 0x01});
  device().sendFromModule({0x33, 0x44});
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (gFiltered < 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(gFiltered.load(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(device().receivedCount(), before) << "no heartbeat answers";
  EXPECT_EQ(ReceiveQueueLength(id), 0u);

  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
  device().sendFromModule({0x00, 0x00});
  EXPECT_TRUE(device().waitFor([&] { return device().receivedCount() > before; }, 2000));
}

TEST_P(LinkTransportTest, ResynchronisesAfterLostBoundaryThenCarriesTraffic) {
  EXPECT_TRUE(echoes(2));
  uint64_t queries = device().identityQueries();
  device().sendOddAddress();
  ASSERT_TRUE(device().waitFor([&] { return device().identityQueries() >= queries + 6; }, 2000))
      << "an odd address byte starts a handshake";
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 3000));
  EXPECT_TRUE(echoes(3));

  // Garbage: a length byte no packet can have. On bare links it breaks the
  // framing; over a COBS line the frame check rejects it, which the engine
  // also answers with a new handshake.
  queries = device().identityQueries();
  device().sendGarbage();
  ASSERT_TRUE(device().waitFor([&] { return device().identityQueries() >= queries + 6; }, 2000));
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 3000));
  EXPECT_TRUE(echoes(4));
  EXPECT_TRUE(echoes(5));
}

TEST_P(LinkTransportTest, PooledPacketsArriveIntactAndInOrder) {
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  const int kCount = GetParam() == SimTransport::kPty ? 150 : 500;
  uint64_t before = device().receivedCount();
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> data(28);
    for (size_t j = 0; j < data.size(); ++j) data[j] = uint8_t(i * 7 + j);
    data[0] = 0x40;  // not echoed back by anything the test waits for
    data[1] = uint8_t(i >> 8);
    data[2] = uint8_t(i);
    ASSERT_EQ(PutPacket(id, 0x06, data), aErrNone);
  }
  // Counted by address: an identity query of the handshake that was on its
  // way when the link was handed out may reach the device among them.
  std::vector<SimPacket> ours;
  auto collect = [&] {
    ours.clear();
    for (const SimPacket& p : device().received())
      if (p.address == 0x06) ours.push_back(p);
    return ours.size() >= size_t(kCount);
  };
  ASSERT_TRUE(device().waitFor([&] { return device().receivedCount() >= before + kCount && collect(); }, 10000));
  ASSERT_EQ(ours.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(ours[i].data.size(), 28u);
    EXPECT_EQ((ours[i].data[1] << 8) | ours[i].data[2], i);
    for (size_t j = 3; j < 28; ++j) ASSERT_EQ(ours[i].data[j], uint8_t(i * 7 + j)) << "packet " << i;
  }
}

TEST_P(LinkTransportTest, ConcurrentRequestsEachGetTheirOwnReplies) {
  const int kThreads = 4;
  const int kRounds = GetParam() == SimTransport::kTcp ? 100 : 25;
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<uint8_t> tag = {0x21, uint8_t(t), uint8_t(r)};
        std::vector<uint8_t> data = tag;
        data.push_back(uint8_t(t ^ r));
        if (PutPacket(id, 0x04, data) != aErrNone) {
          ++missing;
          continue;
        }
        PacketPtr reply(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 3000));
        if (!reply) {
          ++missing;
        } else if (reply->dataSize != 4 || reply->data[3] != uint8_t(t ^ r)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ReceiveQueueLength(id), 0u) << "no reply was left behind or duplicated";
}

TEST_P(LinkTransportTest, SyncAgainstSilentDeviceGivesUpWithEmptyQueues) {
  device().setSilent(true);
  uint64_t queries = device().identityQueries();
  auto start = Clock::now();
  EXPECT_EQ(aLink_Sync(id), aErrTimeout);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(seconds, 1.9);
  EXPECT_LT(seconds, 4.0);
  EXPECT_EQ(ReceiveQueueLength(id), 0u);
  EXPECT_EQ(SendQueueLength(id), 0u);
  uint64_t sent = device().identityQueries() - queries;
  EXPECT_GE(sent, 6u);
  EXPECT_LE(sent, 24u) << "a silent device gets about one handshake per second, not a flood";
  device().setSilent(false);
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 3000));
  EXPECT_TRUE(echoes(6));
}

}  // namespace
