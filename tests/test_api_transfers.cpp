// The object layer's store slots and factory data over the real link engine,
// against a simulated device on TCP loopback: writes and reads both ways,
// wrong sums, missing replies and kinds that are refused unsent.
#include <gtest/gtest.h>

#include <cstring>

#include "ApiSimFixture.h"
#include "ApiTestHelpers.h"
#include "EntityClass.h"
#include "aUEI.h"

using namespace Torvelin::Vantorium;

// ---- store slots -----------------------------------------------------------------------------------

TEST(ApiSlots, WriteReadAndQuery) {
  ApiSim api;
  START_NODE(api);
  Link* link = api.module->getLink();
  size_t capacity = 0, size = 0;
  EXPECT_EQ(link->storeSlotCapacity(4, 0, 1, &capacity), aErrNone);
  EXPECT_EQ(capacity, 1024u);
  Bytes data = PatternBytes(51, 9);
  size_t mark = api.mark();
  ASSERT_EQ(link->loadStoreSlot(4, 0, 1, data.data(), data.size()), aErrNone);
  std::vector<size_t> chunks;
  for (const Bytes& d : HostData(api.sentSince(mark)))
    if (d[0] == cmdSLOT && d[1] == 7) chunks.push_back(d.size() - 3);
  EXPECT_EQ(chunks, (std::vector<size_t>{25, 25, 1}));
  EXPECT_EQ(link->storeSlotSize(4, 0, 1, &size), aErrNone);
  EXPECT_EQ(size, 51u);
  Bytes back(100);
  size_t unloaded = 0;
  EXPECT_EQ(link->unloadStoreSlot(4, 0, 1, back.data(), back.size(), &unloaded), aErrNone);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + long(unloaded)), data);
  // The factory log in store 1 slot 0 holds 300 bytes.
  EXPECT_EQ(link->unloadStoreSlot(4, 1, 0, back.data(), back.size(), &unloaded), aErrOverrun);
  EXPECT_EQ(unloaded, 100u);
  // An empty slot reads as nothing.
  EXPECT_EQ(link->unloadStoreSlot(4, 0, 2, back.data(), back.size(), &unloaded), aErrNone);
  EXPECT_EQ(unloaded, 0u);
  // Error replies carry the module's code.
  EXPECT_EQ(link->storeSlotSize(4, 5, 0, &size), aErrRange);
  EXPECT_EQ(link->loadStoreSlot(4, 5, 0, data.data(), data.size()), aErrRange);
  EXPECT_EQ(link->loadStoreSlot(4, 0, 1, nullptr, 3), aErrParam);
  // More than the slot holds is refused unsent, and the slot keeps what it
  // held: nothing was opened for writing.
  Bytes tooMuch(capacity + 1, 0x5A);
  mark = api.mark();
  EXPECT_EQ(link->loadStoreSlot(4, 0, 1, tooMuch.data(), tooMuch.size()), aErrOverrun);
  for (const Bytes& d : HostData(api.sentSince(mark)))
    EXPECT_FALSE(d[0] == cmdSLOT && (d[1] == 4 || d[1] == 7)) << "slot opened or written";
  EXPECT_EQ(link->storeSlotSize(4, 0, 1, &size), aErrNone);
  EXPECT_EQ(size, 51u);
  Bytes tooMuchBuffer(1 << 20, 0x5A);
  EXPECT_EQ(link->loadStoreSlot(4, 0, 1, tooMuchBuffer.data(), tooMuchBuffer.size()), aErrOverrun);
  EXPECT_EQ(link->storeSlotSize(4, 0, 1, &size), aErrNone);
  EXPECT_EQ(size, 51u);
  EXPECT_EQ(link->storeSlotSize(4, 0, 1, nullptr), aErrParam);
  // Every slot opened was closed: all can be opened again.
  EXPECT_EQ(link->loadStoreSlot(4, 0, 1, data.data(), 10), aErrNone);
}

TEST(ApiSlots, WrongSumsAndMissingReplies) {
  // A module that answers slot requests as told per sub-command.
  static std::atomic<int> sumOffset, silentSub;
  ApiSim api;
  START_SCRIPTED(api, [](const SimPacket& p) {
    const Bytes& d = p.data;
    if (d.size() < 3 || d[0] != cmdSLOT || d[1] == silentSub) return std::vector<Bytes>();
    switch (d[1]) {
      case 1: case 2: return std::vector<Bytes>{{4, d[1], d[2], d[3], 0x01, 0x00}};
      case 3: case 4: return std::vector<Bytes>{{4, d[1], d[2], d[3], 7}};
      case 6: return std::vector<Bytes>{{4, 6, d[2], 1, 2, 3}};
      case 7: {
        uint8_t sum = uint8_t(sumOffset.load());
        for (size_t i = 3; i < d.size(); ++i) sum = uint8_t(sum + d[i]);
        return std::vector<Bytes>{{4, 7, d[2], 0, 0}, {4, 7, d[2], sum}};  // a stray length first
      }
      case 8: return std::vector<Bytes>{{4, 8, d[2], 0}};
    }
    return std::vector<Bytes>();
  });
  Link* link = api.module->getLink();
  Bytes data = PatternBytes(60, 1);
  sumOffset = 0;
  silentSub = -1;
  EXPECT_EQ(link->loadStoreSlot(4, 0, 0, data.data(), data.size()), aErrNone);
  sumOffset = 1;
  size_t mark = api.mark();
  EXPECT_EQ(link->loadStoreSlot(4, 0, 0, data.data(), data.size()), aErrIO);
  std::vector<Bytes> sent = HostData(api.sentSince(mark));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (Bytes{4, 8, 7}));  // closed after the failure
  sumOffset = 0;
  struct Case {
    int silent;
    aErr size, load;
  } cases[] = {
      {2, aErrTimeout, aErrNone},     // size query unanswered
      {8, aErrNone, aErrTimeout},     // close unanswered
      {7, aErrNone, aErrTimeout},     // write unanswered
      {4, aErrNone, aErrTimeout},     // open unanswered
      {1, aErrNone, aErrTimeout},     // capacity query unanswered: nothing opened
  };
  for (const Case& c : cases) {
    silentSub = c.silent;
    size_t size = 77;
    EXPECT_EQ(link->storeSlotSize(4, 0, 0, &size), c.size) << c.silent;
    if (c.size != aErrNone) {
      EXPECT_EQ(size, 77u);
    }
    EXPECT_EQ(link->loadStoreSlot(4, 0, 0, data.data(), 5), c.load) << c.silent;
  }
}

// ---- factory data ------------------------------------------------------------------------------------

TEST(ApiFactory, BlocksBothWays) {
  ApiSim api;
  START_NODE(api);
  Link* link = api.module->getLink();
  Bytes buffer(200);
  size_t received = 0;
  EXPECT_EQ(link->getFactoryData(4, 0, buffer.data(), buffer.size(), &received), aErrNone);
  EXPECT_EQ(received, 40u);
  {
    std::lock_guard<std::mutex> guard(api.node->lock());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), api.node->linkModule().factory(0));
  }
  // Two full packets, then an empty one ends the block.
  EXPECT_EQ(link->getFactoryData(4, 1, buffer.data(), buffer.size(), &received), aErrNone);
  EXPECT_EQ(received, 52u);
  // A buffer that exactly fits the block is enough.
  EXPECT_EQ(link->getFactoryData(4, 0, buffer.data(), 40, &received), aErrNone);
  EXPECT_EQ(received, 40u);
  EXPECT_EQ(link->getFactoryData(4, 0, buffer.data(), 39, &received), aErrOverrun);
  link->setFactoryData(4, 0, nullptr, 0);  // ends the transfer the overrun left open

  for (size_t n : {size_t(0), size_t(26), size_t(27), size_t(100)}) {
    Bytes block = PatternBytes(n, 0x60);
    ASSERT_EQ(link->setFactoryData(4, 3, block.data(), block.size()), aErrNone) << n;
    {
      std::lock_guard<std::mutex> guard(api.node->lock());
      EXPECT_EQ(api.node->linkModule().factory(3), block) << n;
    }
    received = 0;
    ASSERT_EQ(link->getFactoryData(4, 3, buffer.data(), buffer.size(), &received), aErrNone) << n;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(received)), block);
  }
}

// The kind travels in the low four bits of the command's second byte: a kind
// above 15 would reach another block (0x25 is block 5), so it never goes out.
TEST(ApiFactory, KindsAbove15AreRefusedUnsent) {
  ApiSim api;
  START_NODE(api);
  Link* link = api.module->getLink();
  std::vector<Bytes> before;
  {
    std::lock_guard<std::mutex> guard(api.node->lock());
    for (uint8_t k = 0; k < 16; ++k) before.push_back(api.node->linkModule().factory(k));
  }
  const Bytes data = {1, 2, 3, 4};
  Bytes buffer(200);
  size_t mark = api.mark();
  for (uint8_t kind : {16, 0x25, 0x40, 255}) {
    size_t received = 7;
    EXPECT_EQ(link->setFactoryData(4, kind, data.data(), data.size()), aErrParam) << int(kind);
    EXPECT_EQ(link->getFactoryData(4, kind, buffer.data(), buffer.size(), &received), aErrParam) << int(kind);
    EXPECT_EQ(received, 7u) << int(kind);
  }
  // Anything sent above would reach the device before this echo request.
  EXPECT_EQ(link->sendPacket(4, cmdDEBUG, 1, data.data()), aErrNone);
  std::vector<Bytes> sent = AwaitSent(api, mark, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], cmdDEBUG);
  std::lock_guard<std::mutex> guard(api.node->lock());
  for (uint8_t k = 0; k < 16; ++k) EXPECT_EQ(api.node->linkModule().factory(k), before[k]) << int(k);
}
