// The link server's broker against clients that misbehave or come and go:
// a client that resends a byte transfer after a failed one, a client that
// floods the server with requests nobody answers, and clients connecting and
// disconnecting in a loop. One simulated device behind one server, in a
// network namespace of its own (the server answers loopback multicast
// discovery).
#include <gtest/gtest.h>
#include <czmq.h>
#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ShareSimFixture.h"
#include "aLinkRecord.h"
#include "aLinkTable.h"
#include "aServer.h"
#include "aUEIPacket.h"

namespace {

const uint64_t kReplyMs = 5000;

std::string DeviceName(ShareSim& share) {
  std::lock_guard<std::mutex> hold(share.node->lock());
  return share.node->linkModule().name();
}

class ShareBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(share.start(&why)) << why;
    server = aLinkTable_GetServer(share.deviceId());
    ASSERT_NE(server, nullptr);
  }
  ShareSim share;
  aServer* server = nullptr;
};

// A client whose byte transfer broke off after its first packet sends the
// whole transfer again: the device must store the new text, not the old
// first packet spliced onto the new rest.
TEST_F(ShareBroker, AResentByteTransferReplacesTheBrokenOne) {
  const std::string first(30, 'o');
  const std::string second = "new name of thirty bytes: 0123";
  ASSERT_EQ(second.size(), 30u);
  std::vector<std::vector<uint8_t>> broken = NameSetPackets(first);
  std::vector<std::vector<uint8_t>> resent = NameSetPackets(second);
  ASSERT_EQ(broken.size(), 2u);
  ASSERT_EQ(PutPacket(share.clientId, 4, broken[0]), aErrNone);
  for (const auto& packet : resent) ASSERT_EQ(PutPacket(share.clientId, 4, packet), aErrNone);
  PacketPtr reply(aLink_AwaitPacket(share.clientId, kReplyMs));
  ASSERT_TRUE(reply) << "the resent transfer was not answered";
  // A set reply without the error flag.
  EXPECT_EQ(reply->dataSize, 3);
  EXPECT_EQ(reply->data[1], 0xC0 | 32);
  EXPECT_EQ(reply->data[2], 0);
  EXPECT_EQ(DeviceName(share), second);
  uint32_t pools = 99;
  aServer_GetClientState(server, &pools, nullptr);
  EXPECT_EQ(pools, 0u);
}

// Client links made and destroyed in a loop: every one connects and is
// answered. The loop is bounded by its count; each request by kReplyMs.
TEST_F(ShareBroker, ClientsConnectEveryTimeInAConnectDisconnectLoop) {
  const int kCycles = 150;
  int created = 0, answered = 0;
  for (int i = 0; i < kCycles; ++i) {
    uint32_t id = aLink_CreateClient(share.address(), share.port(), 0);
    if (!id) continue;
    created++;
    uint8_t tag = uint8_t(i % 32);
    if (PutPacket(id, 4, TaggedGet(tag)) == aErrNone) {
      PacketPtr r(aLink_AwaitPacket(id, kReplyMs));
      if (r && ReplyTag(r.p) == tag) answered++;
    }
    aLink_Destroy(&id);
  }
  EXPECT_EQ(created, kCycles);
  EXPECT_EQ(answered, kCycles);
}

}  // namespace
