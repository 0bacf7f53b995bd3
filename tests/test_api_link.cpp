// The object layer's link and module over the real link engine, against a
// simulated device on TCP loopback: UEI packets byte for byte, replies and
// error replies, byte transfers of every size class, raw packets, module
// queries and the connection states. Store slots and factory data are in
// test_api_transfers.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <numeric>

#include "ApiSimFixture.h"
#include "ApiTestHelpers.h"
#include "EntityClass.h"
#include "aLink.h"
#include "aTrace.h"
#include "aUEI.h"

using namespace Torvelin::Vantorium;

// ---- helpers without a device ---------------------------------------------------------------

TEST(UEIHelpers, BigEndianValuesAndTrailingBytes) {
  uint8_t b[4];
  aUEI_StoreShort(b, 0x1234);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(aUEI_RetrieveShort(b), 0x1234);
  aUEI_StoreInt(b, 0xA1B2C3D4);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(aUEI_RetrieveInt(b), 0xA1B2C3D4u);
  uint32_t words[2];
  memcpy(words, "\x01\x02\x03\x04\xFF\x00\x00\x01", 8);
  aUEI_ModifyIntBuffer(words, 2);
  EXPECT_EQ(words[0], 0x01020304u);
  EXPECT_EQ(words[1], 0xFF000001u);

  aPacket p{};
  p.dataSize = 28;
  p.data[27] = 0x85;
  EXPECT_EQ(aUEI_getBytesSequence(&p), 5);
  EXPECT_TRUE(aUEI_getBytesContinue(&p));
  EXPECT_TRUE(aUEI_getBytesFullPacket(&p));
  p.dataSize = 27;
  EXPECT_TRUE(aUEI_getBytesFullPacket(&p));
  p.dataSize = 26;
  EXPECT_FALSE(aUEI_getBytesFullPacket(&p));
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
  EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIHelpers, PayloadClassesAndStreamPackets) {
  const uint8_t notUEI[] = {0, 1, 2, 4, 23, 24, 73, 94, 95, 173, 175};
  for (int c = 0; c < 256; ++c) {
    aPacket p{};
    p.dataSize = 5;
    p.data[0] = uint8_t(c);
    bool listed = std::find(std::begin(notUEI), std::end(notUEI), c) != std::end(notUEI);
    EXPECT_EQ(aUEI_isNotUEIPayload(&p), listed) << c;
    EXPECT_EQ(aUEI_isUEIPayload(&p), !listed) << c;
  }
  // No packet is no kind of packet.
  EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_isUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_carriesUEI(nullptr));
  EXPECT_FALSE(aUEI_isI2CTransfer(nullptr));
  struct Case {
    Bytes data;
    bool stream;
  } cases[] = {
      {{30, 1, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0}, true},
      {{30, 1, 0x40, 1}, false},                         // data length 4
      {{30, 0x41, 0x40, 1, 0, 0}, false},                // option of a request
      {{30, 1, 0x00, 1, 0, 0}, false},                   // no stream bit
      {{94, 1, 0x40, 1, 0, 0}, false},                   // not UEI traffic
      // I2C transfers are raw: bus address 0x40 in the specifier's place.
      {{8, 0, 0x40, 0, 0x86}, false},                    // write refused
      {{8, 0, 0x51, 4, 0, 0, 0, 0, 0}, false},           // read of four bytes
  };
  for (const Case& c : cases) {
    aPacket p{};
    p.dataSize = uint8_t(c.data.size());
    memcpy(p.data, c.data.data(), c.data.size());
    EXPECT_EQ(aUEI_isStreamPacket(&p), c.stream);
  }
  EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

// ---- sending UEI packets ------------------------------------------------------------------

TEST(ApiLink, UEIRequestsByteForByte) {
  ApiSim api;
  START_SCRIPTED(api, [](const SimPacket&) { return std::vector<Bytes>(); });
  Link* link = api.module->getLink();
  struct Case {
    ueiType type;
    uint32_t value;
    int subindex;  // -1: none
    Bytes wire;
  } cases[] = {
      {UEI_VOID, 0, -1, {3, 0x47, 0x20}},
      {UEI_BYTE, 0xAB, -1, {3, 0x84, 0x20, 0xAB}},
      {UEI_SHORT, 0x1234, -1, {3, 0x84, 0x20, 0x12, 0x34}},
      {UEI_INT, 0xA1B2C3D4, -1, {3, 0x84, 0x20, 0xA1, 0xB2, 0xC3, 0xD4}},
      {UEI_VOID, 0, 2, {3, 0x47, 0x20, 2}},
      {UEI_BYTE, 0xAB, 3, {3, 0x84, 0x20, 3, 0xAB}},
      {UEI_SHORT, 0x1234, 4, {3, 0x84, 0x20, 4, 0x12, 0x34}},
      {UEI_INT, 0xA1B2C3D4, 5, {3, 0x84, 0x20, 5, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const Case& c : cases) {
    uei r;
    r.module = 4;
    r.command = 3;
    r.option = c.wire[1];
    r.specifier = 0x20;
    r.type = c.type;
    if (c.type == UEI_BYTE) r.value.byteValue = uint8_t(c.value);
    if (c.type == UEI_SHORT) r.value.shortValue = uint16_t(c.value);
    if (c.type == UEI_INT) r.value.intValue = c.value;
    size_t mark = api.mark();
    ASSERT_EQ(c.subindex < 0 ? link->sendUEI(r) : link->sendUEI(r, uint8_t(c.subindex)), aErrNone);
    std::vector<Bytes> sent = AwaitSent(api, mark, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.wire);
    EXPECT_EQ(api.sentSince(mark)[0].address, 4);
  }
}

TEST(ApiLink, BadRequestsAreRefusedBeforeAnythingIsSent) {
  ApiSim api;
  START_SCRIPTED(api, [](const SimPacket&) { return std::vector<Bytes>(); });
  Link* link = api.module->getLink();
  size_t mark = api.mark();
  uei r;
  r.module = 4;
  r.command = 3;
  r.option = 0x47;
  r.specifier = 0x20;
  r.type = ueiType(3);  // no such type
  EXPECT_EQ(link->sendUEI(r), aErrParam);
  EXPECT_EQ(link->sendUEI(r, 1), aErrParam);
  r.type = UEI_BYTES;  // no byte form with a sub-index
  EXPECT_EQ(link->sendUEI(r, 1), aErrParam);
  r.type = UEI_VOID;
  for (uint8_t module : {0, 1, 3, 255}) {
    r.module = module;
    EXPECT_EQ(link->sendUEI(r), aErrParam) << int(module);
    EXPECT_EQ(link->sendPacket(module, 3, 0, nullptr), aErrParam) << int(module);
  }
  uint8_t raw[28] = {};
  EXPECT_EQ(link->sendPacket(4, 23, 28, raw), aErrParam);
  // Give anything that slipped out time to arrive.
  EXPECT_EQ(link->sendPacket(4, 23, 27, raw), aErrNone);
  std::vector<Bytes> sent = AwaitSent(api, mark, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 28u);
  EXPECT_EQ(sent[0][0], 23);
}

TEST(ApiLink, ByteTransfersChunkAndNumberTheirPackets) {
  ApiSim api;
  START_SCRIPTED(api, [](const SimPacket&) { return std::vector<Bytes>(); });
  Link* link = api.module->getLink();
  struct Case {
    size_t length;
    size_t packets;
  } cases[] = {{0, 1}, {24, 1}, {25, 2}, {48, 2}, {129 * 24 + 1, 130}};
  for (const Case& c : cases) {
    Bytes value = PatternBytes(c.length, 0x21);
    uei r;
    r.module = 4;
    r.command = 3;
    r.option = 0xA0;
    r.specifier = 0x20;
    r.type = UEI_BYTES;
    r.value.bytes = value.data();
    r.length = value.size();
    size_t mark = api.mark();
    ASSERT_EQ(link->sendUEI(r), aErrNone);
    std::vector<Bytes> sent = AwaitSent(api, mark, c.packets);
    ASSERT_EQ(sent.size(), c.packets) << c.length;
    Bytes joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      const Bytes& d = sent[i];
      bool last = i + 1 == sent.size();
      EXPECT_EQ(Bytes(d.begin(), d.begin() + 3), (Bytes{3, 0xA0, 0x20}));
      if (!last) {
        EXPECT_EQ(d.size(), 28u);
      }
      EXPECT_EQ(d.back(), uint8_t((last ? 0 : 0x80) | (i & 0x7F))) << c.length << " packet " << i;
      joined.insert(joined.end(), d.begin() + 3, d.end() - 1);
    }
    EXPECT_EQ(joined, value);
  }
}

// ---- replies ----------------------------------------------------------------------------------

TEST(ApiLink, GetRepliesOfEveryWidthAndErrorReplies) {
  // The scripted module answers a get of option 5 on command 30 with the
  // reply given per case.
  static Shared<Bytes> reply;
  ApiSim api;
  START_SCRIPTED(api, [](const SimPacket& p) {
    if (p.data.size() >= 3 && p.data[0] == 30) return std::vector<Bytes>{reply.get()};
    return std::vector<Bytes>();
  });
  EntityClass e;
  e.init(api.module.get(), 30, 2);
  struct Case {
    Bytes reply;
    aErr result;
    ueiType type;
    uint32_t value;
  } cases[] = {
      {{30, 5, 2}, aErrNone, UEI_VOID, 0x5A5A5A5A},
      {{30, 5, 2, 0x7F}, aErrNone, UEI_BYTE, 0x7F},
      {{30, 5, 2, 0x12, 0x34}, aErrNone, UEI_SHORT, 0x1234},
      {{30, 5, 2, 0xDE, 0xAD, 0xBE, 0xEF}, aErrNone, UEI_INT, 0xDEADBEEF},
      // Data length 6: accepted, nothing decoded.
      {{30, 5, 2, 1, 2, 3}, aErrNone, ueiType(77), 0x5A5A5A5A},
      {{30, 5, 0x82, aErrInvalidOption}, aErrInvalidOption, ueiType(77), 0x5A5A5A00 | aErrInvalidOption},
      // Another index or option is not the reply.
      {{30, 5, 3, 1}, aErrTimeout, ueiType(77), 0x5A5A5A5A},
      {{30, 6, 2, 1}, aErrTimeout, ueiType(77), 0x5A5A5A5A},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    uei r;
    r.type = UEI_VOID;
    // Mark the value so that an untouched one shows.
    r.value.intValue = 0x5A5A5A5A;
    aErr err = e.getUEI(5, &r);
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(r.type, c.type != ueiType(77) ? c.type : UEI_VOID);
    uint32_t v = c.type == UEI_BYTE ? r.value.byteValue : c.type == UEI_SHORT ? r.value.shortValue : r.value.intValue;
    EXPECT_EQ(v, c.value);
    e.drainUEI(5);
    api.module->getLink()->dropMatchingUEIPackets(4, 30, 5, 3);
  }
  // A typed get with a null output sends nothing.
  size_t mark = api.mark();
  EXPECT_EQ(e.getUEI8(5, static_cast<uint8_t*>(nullptr)), aErrParam);
  uint32_t out = 0x11;
  reply = {30, 5, 0x82, aErrBusy};
  EXPECT_EQ(e.getUEI32(5, &out), aErrBusy);
  EXPECT_EQ(out, 0x11u);  // left alone after an error reply
  EXPECT_EQ(HostData(api.sentSince(mark)).size(), 1u);
}

TEST(ApiLink, ByteRepliesAcrossSequenceWrapAndTheirFaults) {
  static Shared<std::vector<Bytes>> replies;
  ApiSim api;
  START_SCRIPTED(api, [](const SimPacket& p) {
    if (p.data.size() >= 3 && p.data[0] == 30) return replies.get();
    return std::vector<Bytes>();
  });
  EntityClass e;
  e.init(api.module.get(), 30, 0);
  struct Case {
    const char* what;
    size_t length, capacity;
    aErr result;
    size_t received;
  } cases[] = {
      {"empty value", 0, 10, aErrNone, 0},
      {"one chunk", 24, 24, aErrNone, 24},
      {"two chunks", 25, 100, aErrNone, 25},
      {"two full chunks", 48, 48, aErrNone, 48},
      {"130 packets, numbers wrap", 129 * 24 + 1, 4000, aErrNone, 129 * 24 + 1},
      {"one byte over", 49, 48, aErrOverrun, 48},
  };
  for (const Case& c : cases) {
    Bytes value = PatternBytes(c.length, 0x33);
    replies = ByteReply(30, 7, 0, value);
    Bytes buffer(c.capacity, 0);
    size_t received = 99;
    EXPECT_EQ(e.getUEIBytes(7, buffer.data(), buffer.size(), &received), c.result) << c.what;
    EXPECT_EQ(received, c.received) << c.what;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + long(received), value.begin())) << c.what;
    e.drainUEI(7);
  }
  // A packet out of sequence stays queued; the reception runs into its time-out.
  Bytes value = PatternBytes(30, 1);
  std::vector<Bytes> wrong = ByteReply(30, 7, 0, value);
  wrong[1].back() = 0x05;
  replies = wrong;
  Bytes buffer(64);
  size_t received = 0;
  EXPECT_EQ(e.getUEIBytes(7, buffer.data(), buffer.size(), &received), aErrTimeout);
  EXPECT_EQ(received, 24u);
  e.drainUEI(7);
  // An empty packet that promises more ends the reception: it could go on forever.
  replies = std::vector<Bytes>{{30, 7, 0, 0x80}, {30, 7, 0, 1, 0x01}};
  EXPECT_EQ(e.getUEIBytes(7, buffer.data(), buffer.size(), &received), aErrPacket);
  e.drainUEI(7);
  // An error reply ends the reception with the module's code.
  replies = {{30, 7, 0x80, aErrInvalidOption}};
  EXPECT_EQ(e.getUEIBytes(7, buffer.data(), buffer.size(), &received), aErrInvalidOption);
  EXPECT_EQ(e.getUEIBytes(7, nullptr, 10, &received), aErrParam);
  EXPECT_EQ(e.getUEIBytes(7, buffer.data(), 0, &received), aErrParam);

  size_t count = 12;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrNone);
  EXPECT_EQ(count, 3u);
  count = 13;  // a reply that is not whole elements has the wrong size
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrSize);
  EXPECT_EQ(count, 13u);
  EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

TEST(ApiLink, ByteValuesBothWaysThroughTheSimulatedModule) {
  ApiSim api;
  START_NODE(api);
  EntityClass system;
  system.init(api.module.get(), cmdSYSTEM, 0);
  for (size_t n : {size_t(0), size_t(1), size_t(24), size_t(25), size_t(32)}) {
    Bytes name = PatternBytes(n, 0x41);
    ASSERT_EQ(system.setUEIBytes(32, name.data(), name.size()), aErrNone) << n;
    Bytes back(64);
    size_t got = 0;
    ASSERT_EQ(system.getUEIBytes(32, back.data(), back.size(), &got), aErrNone) << n;
    EXPECT_EQ(Bytes(back.begin(), back.begin() + long(got)), name);
  }
  // A long transfer goes through whole (its sequence numbers wrap): the module
  // refuses only its size, not its packets.
  Bytes big = PatternBytes(129 * 24 + 1, 3);
  EXPECT_EQ(system.setUEIBytes(32, big.data(), big.size()), aErrSize);
}

// ---- raw packets, module queries --------------------------------------------------------------

TEST(ApiModule, QueriesAnswerFromTheModule) {
  ApiSim api;
  START_NODE(api);
  Module& m = *api.module;
  EXPECT_EQ(m.getModuleAddress(), 4);  // learnt from the device
  uint32_t build = 0;
  EXPECT_EQ(m.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1000u);
  EXPECT_EQ(m.getBuild(nullptr), aErrParam);
  EXPECT_EQ(m.hasUEI(cmdSYSTEM, 9, 0, 0x40), aErrNone);
  EXPECT_EQ(m.hasUEI(cmdSYSTEM, 9, 0, 0x80), aErrInvalidOption);  // the serial number cannot be set
  EXPECT_EQ(m.hasUEI(cmdSYSTEM, 9, 5, 0x40), aErrInvalidEntity);
  size_t mark = api.mark();
  EXPECT_EQ(m.hasUEI(cmdSYSTEM, 9, 0, 0xC0), aErrParam);
  EXPECT_EQ(m.hasUEI(cmdSYSTEM, 9, 0, 0x41), aErrParam);
  uint8_t count = 0;
  EXPECT_EQ(m.classQuantity(cmdSYSTEM, &count), aErrNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(m.subClassQuantity(cmdSYSTEM, 0, &count), aErrNone);
  EXPECT_EQ(count, 4);
  uint8_t group = 0xEE;
  EXPECT_EQ(m.entityGroup(cmdSYSTEM, 0, &group), aErrNone);
  std::vector<Bytes> sent = HostData(api.sentSince(mark));
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Bytes{0x49, 4, cmdSYSTEM}));  // the refused hasUEI calls sent nothing
  const uint8_t echo[] = {1, 2, 3, 0xFE};
  EXPECT_EQ(m.debug(echo, sizeof echo), aErrNone);
  EXPECT_EQ(m.debug(echo, 28), aErrParam);
  EXPECT_EQ(m.connect(USB, 0), aErrParam);
}

TEST(ApiModule, RawRepliesThatDoNotRepeatTheRequest) {
  static Shared<Bytes> reply;
  ApiSim api;
  START_SCRIPTED(api, [](const SimPacket& p) {
    if (!p.data.empty() && (p.data[0] == 0x49 || p.data[0] == 23)) return std::vector<Bytes>{reply.get()};
    return std::vector<Bytes>();
  });
  Module& m = *api.module;
  uint32_t build = 0;
  reply = {0x49, 0xFF, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(m.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 0x01020304u);
  reply = {0x49, 0xFF, 0x01, 0x02, 0x03};
  EXPECT_EQ(m.getBuild(&build), aErrSize);
  uint8_t count = 0;
  reply = {0x49, 4, 8, 2};
  EXPECT_EQ(m.classQuantity(8, &count), aErrNone);
  EXPECT_EQ(count, 2);
  reply = {0x49, 4, 9, 2};  // another command
  EXPECT_EQ(m.classQuantity(8, &count), aErrUnknown);
  reply = {0x49, 4, 8, 2, 0};  // too long
  EXPECT_EQ(m.classQuantity(8, &count), aErrUnknown);
  reply = {0x49, 1, 3, 9, 0, aErrBusy};
  EXPECT_EQ(m.hasUEI(3, 9, 0, 0x40), aErrBusy);
  const uint8_t echo[] = {1, 2, 3};
  reply = {23, 1, 2, 4};
  EXPECT_EQ(m.debug(echo, 3), aErrIO);
  reply = {23, 1, 2, 3};
  EXPECT_EQ(m.debug(echo, 3), aErrNone);
  reply = Bytes();
  uint8_t match[1] = {0x49}, n = 1, data[28];
  EXPECT_EQ(api.module->getLink()->receivePacket(4, match, &n, data), aErrTimeout);
}

// ---- connection states ----------------------------------------------------------------------------

TEST(ApiLink, ConnectionStates) {
  ApiSim api;
  START_NODE(api);
  Module& m = *api.module;
  Link* link = m.getLink();
  ASSERT_TRUE(m.isConnected());
  EXPECT_EQ(m.getStatus(), uint32_t(kLinkStateRunning));
  EXPECT_EQ(link->connect(), aErrConnection);
  EXPECT_TRUE(m.isConnected());
  EXPECT_EQ(m.connectFromSpec(api.spec()), aErrBusy);
  EXPECT_EQ(link->setConfig(DirectConfig()), aErrMode);
  EXPECT_EQ(link->setLinkSpecifier(api.spec()), aErrBusy);
  EXPECT_STREQ(link->getName(), "Link");
  EXPECT_EQ(m.disconnect(), aErrNone);
  EXPECT_FALSE(m.isConnected());
  EXPECT_EQ(m.getStatus(), uint32_t(kLinkStateError));
  uint8_t address = 9;
  EXPECT_EQ(link->getModuleAddress(&address), aErrConnection);
  EXPECT_EQ(address, 0);
  uei r;
  r.module = 4;
  EXPECT_EQ(link->sendUEI(r), aErrConnection);
  EXPECT_EQ(link->receiveUEI(4, 3, 1, 0, &r), aErrConnection);
  size_t n = 0;
  EXPECT_EQ(link->storeSlotSize(4, 0, 0, &n), aErrConnection);
  EXPECT_EQ(link->enablePacketLog("/dev/null"), aErrConfiguration);
  // Connect again to the same specifier.
  EXPECT_EQ(m.reconnect(), aErrNone);
  EXPECT_TRUE(m.isConnected());
  m.disconnect();

  // A link-server type with sharing off is a configuration error (sharing on
  // publishes the device through a link server: test_net_share, in a network
  // namespace of its own, since the server answers discovery).
  linkSpec aether = api.spec();
  aether.type = AETHER;
  EXPECT_EQ(m.connectFromSpec(aether), aErrConfiguration);
  EXPECT_FALSE(m.isConnected());
  EXPECT_FALSE(link->isShared());
  EXPECT_EQ(m.setConfig(aEtherConfig()), aErrNone);
  linkSpec serial = api.spec();
  serial.type = 99;
  EXPECT_EQ(m.connectFromSpec(serial), aErrMode);
  aEtherConfig cfg;
  EXPECT_EQ(m.getConfig(nullptr), aErrParam);
  EXPECT_EQ(m.getConfig(&cfg), aErrNone);
  EXPECT_TRUE(cfg.fallback);
  EXPECT_EQ(cfg.address, 0x0100007Fu);
  EXPECT_EQ(cfg.port, 0);
}

// A TCP specifier names a device by serial number and an address where it is
// expected: whatever answers there with another serial number is refused and
// not kept connected; serial number 0 asks for no particular device.
TEST(ApiLink, ATcpSpecifierForAnotherDeviceIsRefused) {
  ApiSim api;
  START_NODE(api);
  api.module->disconnect();
  Module& m = *api.module;
  linkSpec other = api.spec();
  for (uint32_t serial : {0x12345678u, 0x40F5849Bu}) {
    other.serialNumber = serial;
    EXPECT_EQ(m.connectFromSpec(other), aErrNotFound) << std::hex << serial;
    EXPECT_FALSE(m.isConnected());
    EXPECT_EQ(m.getStatus(), uint32_t(kLinkStateError));
    Link link(other, "x");
    link.setConfig(DirectConfig());
    EXPECT_EQ(link.connect(), aErrNotFound) << std::hex << serial;
    EXPECT_FALSE(link.isConnected());
  }
  // The device's own serial number, or none asked for, connects.
  other.serialNumber = 0;
  EXPECT_EQ(m.connectFromSpec(other), aErrNone);
  m.disconnect();
  EXPECT_EQ(m.connectFromSpec(api.spec()), aErrNone);
  EXPECT_TRUE(m.isConnected());
}

TEST(ApiLink, DefaultNetworkingConfiguration) {
  aEtherConfig c;
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.fallback);
  EXPECT_TRUE(c.localOnly);
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.address, 0x0100007Fu);
  Link link("x");
  linkSpec s;
  EXPECT_EQ(link.getLinkSpecifier(&s), aErrNotFound);
  EXPECT_EQ(link.connect(), aErrConfiguration);
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);
}

TEST(ApiModule, AddressFromTheDeviceAndRoutedModules) {
  SimModule::Config bus = ApiSim::DefaultModule();
  bus.address = 10;
  bus.serialNumber = 0x11112222;
  ApiSim api;
  std::string why;
  ASSERT_TRUE(api.start(ApiSim::DefaultModule(), {bus}, &why)) << why;
  // The routed module joins the link module's connection and keeps the address it was given.
  Module routed(10, false, 0);
  routed.setConfig(DirectConfig());
  ASSERT_EQ(routed.connectThroughLinkModule(api.module.get()), aErrNone);
  EXPECT_EQ(routed.getModuleAddress(), 10);
  EntityClass sys;
  sys.init(&routed, cmdSYSTEM, 0);
  uint32_t serial = 0;
  EXPECT_EQ(sys.getUEI32(9, &serial), aErrNone);
  EXPECT_EQ(serial, 0x11112222u);
  EXPECT_EQ(routed.connectThroughLinkModule(api.module.get()), aErrNone);  // already connected
  routed.disconnect();
  EXPECT_TRUE(api.module->isConnected());  // one use of the shared connection released
  size_t queries = api.sim->device.identityQueries();
  EXPECT_EQ(routed.reconnect(), aErrNone);
  EXPECT_EQ(api.sim->device.identityQueries(), queries);  // no address query after joining
  EXPECT_EQ(routed.getModuleAddress(), 10);
  Module unconnected(2, uint8_t(0));
  Module other(12, false, 0);
  EXPECT_EQ(other.connectThroughLinkModule(&unconnected), aErrNotFound);
}

TEST(ApiLink, PacketLogWritesTheTraffic) {
  ApiSim api;
  START_NODE(api);
  std::string path = ::testing::TempDir() + "api_packet_log.txt";
  remove(path.c_str());
  ASSERT_EQ(api.module->enablePacketLog(path.c_str()), aErrNone);
  uint32_t build = 0;
  EXPECT_EQ(api.module->getBuild(&build), aErrNone);
  std::string text;
  for (int i = 0; i < 200 && text.find("0x49") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) continue;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    text.assign(buf, n);
  }
  EXPECT_EQ(api.module->disablePacketLog(), aErrNone);
  EXPECT_NE(text.find("START"), std::string::npos) << text;
  EXPECT_NE(text.find("0x49"), std::string::npos) << text;
  remove(path.c_str());
}
