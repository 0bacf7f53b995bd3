// The simulated module's side of every exchange, byte for byte: request
// packets in, reply packets and events out, without any transport.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "FirmwareDescriptor.h"
#include "SimModule.h"
#include "SimNode.h"
#include "aErr.h"
#include "aVersion.h"

namespace {

// Every test below compares raw byte vectors, so this alias keeps the expected replies short to
// write.
typedef std::vector<uint8_t> Bytes;

// One fixed identity shared by the tests: the serial number comes back big-endian as 0x40 0xF5
// 0x84 0x9A, and build 1000 comes back as 0x03 0xE8.
SimModule::Config sConfig() {
  SimModule::Config c;
  c.serialNumber = 0x40F5849A;
  c.address = 4;
  c.model = 0x13;
  c.version = 0x2C000000;
  c.build = 1000;
  c.name = "Simulated";
  return c;
}

// The data of every reply, checking that each comes from the module's address.
std::vector<Bytes> sAsk(SimModule& m, const Bytes& request, SimOutput* events = nullptr) {
  // A fresh SimOutput for each request, so packets and events from earlier calls never mix into
  // this one's replies.
  SimOutput out;
  // The request is addressed to the module's own address, so these helpers only exercise direct
  // requests; routing is tested through SimNode further down.
  m.handle(SimPacket{m.address(), request}, &out);
  std::vector<Bytes> replies;
  for (const SimPacket& p : out.packets) {
    EXPECT_EQ(p.address, m.address());
    replies.push_back(p.data);
  }
  // Copies the whole output, not just the packets, so the caller can check the dropLink, downMs
  // and leaveBus flags that the request raised.
  if (events) *events = out;
  return replies;
}

// A byte value sent as the host does: 24-byte chunks with trailing bytes.
std::vector<Bytes> sSendBytes(SimModule& m, uint8_t cmd, uint8_t opt, const Bytes& value, size_t* packets = nullptr) {
  std::vector<Bytes> replies;
  size_t offset = 0, count = 0;
  bool more = false;
  // A do-while loop, so an empty value still sends one packet with no data and trailing byte 0x00.
  do {
    // Chunks hold at most 24 bytes. For example, 25 bytes go out as 24 bytes with trailer 0x80,
    // then 1 byte with trailer 0x01.
    size_t n = std::min<size_t>(value.size() - offset, 24);
    more = offset + n < value.size();
    // Setting bit 7 of the option turns it into a set, the way 0x84 sets the LED that 0x44 reads.
    Bytes d = {cmd, uint8_t(opt | 0x80), 0x20};
    d.insert(d.end(), value.begin() + long(offset), value.begin() + long(offset + n));
    // Bit 7 of the trailer means more packets follow, and the low seven bits carry the packet
    // count, which wraps after 127.
    d.push_back(uint8_t((more ? 0x80 : 0) | (count & 0x7F)));
    // Replies from every packet are kept, so a module that answered an intermediate packet would
    // make the single-reply checks fail.
    for (Bytes& r : sAsk(m, d)) replies.push_back(r);
    offset += n;
    ++count;
  } while (more);
  if (packets) *packets = count;
  return replies;
}

Bytes sPattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The pattern wraps modulo 256. With seed 5 it starts 5, 18, 31, so neighbouring bytes differ
  // and any lost or reordered byte shows up.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 13 * i);
  return b;
}

}  // namespace

TEST(SimModuleUEI, RequestsAndRepliesByteForByte) {
  SimModule m(sConfig());
  struct Case {
    const char* what;
    Bytes request;
    std::vector<Bytes> replies;
  } cases[] = {
      {"get model", {3, 0x48, 0x20}, {{3, 8, 0, 0x13}}},
      {"get module address", {3, 0x41, 0x20}, {{3, 1, 0, 4}}},
      {"get serial number", {3, 0x49, 0x20}, {{3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}}},
      {"get version", {3, 0x47, 0x20}, {{3, 7, 0, 0x2C, 0x00, 0x00, 0x00}}},
      {"get build", {3, 0x6B, 0x20}, {{3, 43, 0, 0, 0, 0x03, 0xE8}}},
      {"protocol features offer pooled packets", {3, 0x6D, 0x20}, {{3, 45, 0, 0x80, 0, 0, 1}}},
      {"set LED", {3, 0x84, 0x20, 5}, {{3, 0xC4, 0, 5}}},
      {"LED remembered", {3, 0x44, 0x20}, {{3, 4, 0, 5}}},
      {"set power limit", {3, 0xA2, 0x20, 0, 0, 0x30, 0x39}, {{3, 0xE2, 0, 0, 0, 0x30, 0x39}}},
      {"power limit remembered", {3, 0x62, 0x20}, {{3, 34, 0, 0, 0, 0x30, 0x39}}},
      {"chip identifier, sub-index 0", {3, 0x67, 0x20, 0}, {{3, 39, 0, 0x0A, 0x1B, 0x2C, 0x3D}}},
      {"chip identifier, sub-index 3", {3, 0x67, 0x20, 3}, {{3, 39, 0, 0x99, 0xAA, 0xBB, 0xCC}}},
      {"chip identifier, sub-index 4", {3, 0x67, 0x20, 4}, {{3, 39, 0x80, aErrIndexRange}}},
      {"route to me", {3, 0x94, 0x20, 1}, {{3, 0xD4, 0, 1}}},
      {"save is a call", {3, 0x8A, 0x20}, {{3, 0xCA, 0}}},
      {"unknown option", {3, 0x45, 0x20}, {{3, 5, 0x80, aErrInvalidOption}}},
      {"unknown option, set", {3, 0xBF, 0x20, 1}, {{3, 0xFF, 0x80, aErrInvalidOption}}},
      {"read-only value set", {3, 0x88, 0x20, 1}, {{3, 0xC8, 0x80, aErrInvalidOption}}},
      {"write-only value read", {3, 0x54, 0x20}, {{3, 20, 0x80, aErrInvalidOption}}},
      {"second system entity", {3, 0x48, 0x21}, {{3, 8, 0x81, aErrInvalidEntity}}},
      {"unknown entity class", {0x42, 0x41, 0x20}, {{0x42, 1, 0x80, aErrInvalidEntity}}},
      {"set without its value", {3, 0x84, 0x20}, {{3, 0xC4, 0x80, aErrPacket}}},
      {"sensor 16-bit value has two bytes", {30, 0x42, 0x20}, {}},
      {"a reply-form packet is not a request", {3, 8, 0, 0x13}, {}},
      {"no request bit", {3, 0x48, 0x00}, {}},
      {"stream status", {0x5D, 0x41, 0x20}, {{0x5D, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> got = sAsk(m, c.request);
    // The sensor reading changes from run to run, so for command 30 only the shape is checked: one
    // reply of five bytes (three header bytes and the two value bytes).
    if (c.replies.empty() && c.request[0] == 30) {
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0].size(), 5u) << c.what;
      continue;
    }
    // The cases run in order against one module, so "LED remembered" and "power limit remembered"
    // depend on the set cases just before them.
    EXPECT_EQ(got, c.replies) << c.what;
  }
  // This comes from the "route to me" case above, which set the value to 1.
  EXPECT_TRUE(m.routeToMe());
}

TEST(SimModuleUEI, ByteValuesBothWays) {
  SimModule m(sConfig());
  struct Case {
    size_t length;
    size_t packets;
  } cases[] = {{0, 1}, {24, 1}, {25, 2}, {32, 2}};
  for (const Case& c : cases) {
    Bytes name = sPattern(c.length, 'A');
    size_t packets = 0;
    std::vector<Bytes> replies = sSendBytes(m, 3, 32, name, &packets);
    EXPECT_EQ(packets, c.packets);
    // One reply, after the last packet.
    ASSERT_EQ(replies, (std::vector<Bytes>{{3, 0xE0, 0}})) << c.length;
    EXPECT_EQ(m.name(), std::string(name.begin(), name.end()));

    std::vector<Bytes> got = sAsk(m, {3, 0x60, 0x20});
    ASSERT_EQ(got.size(), c.packets) << c.length;
    Bytes back;
    for (size_t i = 0; i < got.size(); ++i) {
      bool last = i + 1 == got.size();
      EXPECT_EQ(Bytes(got[i].begin(), got[i].begin() + 3), (Bytes{3, 32, 0}));
      // Reply packets use the same trailer rule as requests: packet i carries 0x80|i, and the last
      // one carries just i.
      EXPECT_EQ(got[i].back(), uint8_t((last ? 0 : 0x80) | i));
      // A full reply packet is 28 bytes: three header bytes, 24 data bytes and the trailer.
      if (!last) { EXPECT_EQ(got[i].size(), 28u); }
      back.insert(back.end(), got[i].begin() + 3, got[i].end() - 1);
    }
    EXPECT_EQ(back, name);
  }
  // Empty: exactly [command, option, specifier, 0x00].
  sSendBytes(m, 3, 32, {});
  // The empty name sent just above reads back as the header plus a lone trailer of 0x00.
  EXPECT_EQ(sAsk(m, {3, 0x60, 0x20}), (std::vector<Bytes>{{3, 32, 0, 0x00}}));
  // Too long for the name; 33 bytes is two packets and one error reply.
  EXPECT_EQ(sSendBytes(m, 3, 32, sPattern(33, 'a')), (std::vector<Bytes>{{3, 0xE0, 0x80, aErrSize}}));
  // The power-behaviour array takes whole 32-bit elements only.
  EXPECT_EQ(sSendBytes(m, 3, 31, sPattern(6, 1)), (std::vector<Bytes>{{3, 0xDF, 0x80, aErrSize}}));
  // Eight bytes is two whole 32-bit elements, so this write is accepted where the six-byte write
  // just before it was not.
  EXPECT_EQ(sSendBytes(m, 3, 31, sPattern(8, 1)), (std::vector<Bytes>{{3, 0xDF, 0}}));
  // 48 bytes: two full packets, trailing bytes 0x80 and 0x01, both ways.
  Bytes config = sPattern(48, 5);
  size_t packets = 0;
  // 48 bytes is exactly two 24-byte chunks, so the first trailer is 0x80 and the second is 0x01.
  EXPECT_EQ(sSendBytes(m, 3, 31, config, &packets), (std::vector<Bytes>{{3, 0xDF, 0}}));
  EXPECT_EQ(packets, 2u);
  std::vector<Bytes> got = sAsk(m, {3, 0x5F, 0x20});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 28u);
  EXPECT_EQ(got[0].back(), 0x80);
  EXPECT_EQ(got[1].size(), 28u);
  EXPECT_EQ(got[1].back(), 0x01);
  // The second reply packet carries bytes 24 through 47 of the value.
  EXPECT_EQ(Bytes(got[1].begin() + 3, got[1].end() - 1), Bytes(config.begin() + 24, config.end()));
}

TEST(SimModuleUEI, ByteTransferWithLostPacketIsRefusedOnce) {
  SimModule m(sConfig());
  Bytes first = {3, 0xA0, 0x20};
  Bytes chunk = sPattern(24, 1);
  first.insert(first.end(), chunk.begin(), chunk.end());
  first.push_back(0x80);
  Bytes third = {3, 0xA0, 0x20, 'x', 0x02};  // sequence 1 went missing
  // The first packet has its more bit set, so the module holds it and sends no reply yet.
  EXPECT_TRUE(sAsk(m, first).empty());
  // The sequence jumps from 0 to 2, so the transfer is refused with a single aErrPacket reply.
  EXPECT_EQ(sAsk(m, third), (std::vector<Bytes>{{3, 0xE0, 0x80, aErrPacket}}));
  // The refused transfer leaves the name from sConfig in place.
  EXPECT_EQ(m.name(), "Simulated");
}

TEST(SimModuleUEI, NameOnlyFromFirmware2_10_4) {
  SimModule::Config c = sConfig();
  c.version = 0x2A000003;  // 2.10.3 in the legacy layout
  SimModule old(c);
  // Before 2.10.4 the name option is unknown, so a get of it fails as an invalid option.
  EXPECT_EQ(sAsk(old, {3, 0x60, 0x20}), (std::vector<Bytes>{{3, 32, 0x80, aErrInvalidOption}}));
  c.version = 0x2A000004;  // 2.10.4
  SimModule recent(c);
  std::vector<Bytes> got = sAsk(recent, {3, 0x60, 0x20});
  ASSERT_EQ(got.size(), 1u);
  // The whole name fits in one packet, so it ends with trailer 0 (no more packets, sequence 0).
  EXPECT_EQ(got[0], (Bytes{3, 32, 0, 'S', 'i', 'm', 'u', 'l', 'a', 't', 'e', 'd', 0}));
}

TEST(SimModuleQueries, InfoAndEcho) {
  SimModule::Config c = sConfig();
  SimModule m(c);
  // The plain module differs from m only in ueiData, which changes the answer to the 0x5F option
  // 10 query below.
  c.ueiData = false;
  SimModule plain(c);
  // The trailing 0x03 0xE8 is build 1000 from sConfig.
  EXPECT_EQ(sAsk(m, {0x49, 0xFF}), (std::vector<Bytes>{{0x49, 0xFF, 0, 0, 0x03, 0xE8}}));
  struct Case {
    Bytes request;
    uint8_t answer;
  } cases[] = {
      {{0x49, 1, 0x5F, 10, 0, 0x80}, 0},
      {{0x49, 1, 0x5F, 10, 0, 0x40}, aErrInvalidOption},
      {{0x49, 1, 3, 7, 0, 0x40}, 0},
      {{0x49, 1, 3, 7, 0, 0x80}, aErrInvalidOption},
      {{0x49, 1, 3, 11, 0, 0}, 0},
      {{0x49, 1, 3, 44, 0, 0}, aErrInvalidOption},
      {{0x49, 1, 3, 7, 1, 0}, aErrInvalidEntity},
      {{0x49, 1, 0x42, 1, 0, 0}, aErrInvalidEntity},
      {{0x49, 1, 3, 7, 0, 0xC0}, aErrParam},
      {{0x49, 1, 3, 7, 0, 0x41}, aErrParam},
  };
  for (const Case& k : cases) {
    Bytes want = k.request;
    // The query's reply echoes the request with byte 5 replaced by the answer. Byte 5 carries 0x40
    // (get) or 0x80 (set) as in the UEI requests above. Setting both bits, or a stray low bit such
    // as 0x41, gives aErrParam.
    want[5] = k.answer;
    EXPECT_EQ(sAsk(m, k.request), (std::vector<Bytes>{want})) << int(k.request[3]);
  }
  // The same query that m answers with 0 fails on the module built with ueiData false.
  EXPECT_EQ(sAsk(plain, {0x49, 1, 0x5F, 10, 0, 0x80}), (std::vector<Bytes>{{0x49, 1, 0x5F, 10, 0, aErrInvalidOption}}));
  // The name came with firmware 2.10.4: hasUEI and a get of it agree.
  struct NameCase {
    uint32_t version;
    uint8_t answer;
  } names[] = {{aVersion_Pack(2, 10, 3), aErrInvalidOption}, {aVersion_Pack(2, 10, 4), 0}};
  // For each version, the query for option 32 and an actual get of the name must agree: both fail
  // at 2.10.3 and both succeed at 2.10.4.
  for (const NameCase& k : names) {
    SimModule::Config vc = sConfig();
    vc.version = k.version;
    SimModule v(vc);
    EXPECT_EQ(sAsk(v, {0x49, 1, 3, 32, 0, 0x40}), (std::vector<Bytes>{{0x49, 1, 3, 32, 0, k.answer}})) << k.version;
    std::vector<Bytes> got = sAsk(v, {3, 0x60, 0x20});
    ASSERT_FALSE(got.empty());
    if (k.answer) {
      EXPECT_EQ(got[0], (Bytes{3, 32, 0x80, k.answer}));
    } else {
      // For 2.10.4 only the status byte is checked: bit 7 clear means the get succeeded.
      EXPECT_EQ(got[0][2] & 0x80, 0) << "the get is answered";
    }
  }
  // These queries answer by appending one byte to the request: 1 for command 3 and 0 for 0x42.
  EXPECT_EQ(sAsk(m, {0x49, 4, 3}), (std::vector<Bytes>{{0x49, 4, 3, 1}}));
  EXPECT_EQ(sAsk(m, {0x49, 4, 0x42}), (std::vector<Bytes>{{0x49, 4, 0x42, 0}}));
  EXPECT_EQ(sAsk(m, {0x49, 5, 3, 0}), (std::vector<Bytes>{{0x49, 5, 3, 0, 4}}));
  EXPECT_EQ(sAsk(m, {0x49, 6, 8, 0}), (std::vector<Bytes>{{0x49, 6, 8, 0, 0}}));
  Bytes echo = {23};
  for (uint8_t i = 0; i < 27; ++i) echo.push_back(uint8_t(0xF0 ^ i));
  // A 28-byte echo comes back unchanged.
  EXPECT_EQ(sAsk(m, echo), (std::vector<Bytes>{echo}));
  // An echo with no data also comes back unchanged.
  EXPECT_EQ(sAsk(m, {23}), (std::vector<Bytes>{{23}}));
}

TEST(SimModuleSlots, WriteReadSizesAndErrors) {
  SimModule m(sConfig());
  // Option 1 reports 0x04 0x00 for store 0, slot 2. Option 2 reports the current size (300 here),
  // which reads 51 once the write below is done.
  EXPECT_EQ(sAsk(m, {4, 1, 0, 2}), (std::vector<Bytes>{{4, 1, 0, 2, 0x04, 0x00}}));
  EXPECT_EQ(sAsk(m, {4, 2, 1, 0}), (std::vector<Bytes>{{4, 2, 1, 0, 0x01, 0x2C}}));
  // Out-of-range store or slot numbers fail with aErrRange, and the reply sets bit 7 of the option
  // byte (1 becomes 0x81, 3 becomes 0x83).
  EXPECT_EQ(sAsk(m, {4, 1, 0, 4}), (std::vector<Bytes>{{4, 0x81, 0, 4, aErrRange}}));
  EXPECT_EQ(sAsk(m, {4, 3, 2, 0}), (std::vector<Bytes>{{4, 0x83, 2, 0, aErrRange}}));

  // A 51-byte value in chunks of 25, 25 and 1, each answered with its sum.
  Bytes value = sPattern(51, 9);
  std::vector<Bytes> open = sAsk(m, {4, 4, 0, 2});
  ASSERT_EQ(open.size(), 1u);
  ASSERT_EQ(open[0].size(), 5u);
  // The handle is taken from the open reply, not assumed, and later requests use it in byte 2.
  uint8_t h = open[0][4];
  EXPECT_EQ(open[0], (Bytes{4, 4, 0, 2, h}));
  // Opening the same slot for reading while a write is open fails with aErrBusy.
  EXPECT_EQ(sAsk(m, {4, 3, 0, 2}), (std::vector<Bytes>{{4, 0x83, 0, 2, aErrBusy}}));
  for (size_t off = 0; off < value.size(); off += 25) {
    size_t n = std::min<size_t>(25, value.size() - off);
    Bytes req = {4, 7, h};
    req.insert(req.end(), value.begin() + long(off), value.begin() + long(off + n));
    // Each chunk is acknowledged with the 8-bit sum of its bytes. The sum is accumulated as an
    // unsigned value, then truncated by the uint8_t cast.
    uint8_t sum = uint8_t(std::accumulate(value.begin() + long(off), value.begin() + long(off + n), 0u));
    EXPECT_EQ(sAsk(m, req), (std::vector<Bytes>{{4, 7, h, sum}}));
  }
  // Reading through a write handle fails with aErrMode, and closing an already closed handle fails
  // with aErrParam.
  EXPECT_EQ(sAsk(m, {4, 6, h}), (std::vector<Bytes>{{4, 0x86, h, aErrMode}}));
  EXPECT_EQ(sAsk(m, {4, 8, h}), (std::vector<Bytes>{{4, 8, h, 0}}));
  EXPECT_EQ(sAsk(m, {4, 8, h}), (std::vector<Bytes>{{4, 0x88, h, aErrParam}}));
  EXPECT_EQ(sAsk(m, {4, 2, 0, 2}), (std::vector<Bytes>{{4, 2, 0, 2, 0, 51}}));
  EXPECT_EQ(m.slot(0, 2), value);

  // Reading back: 25, 25, 1 bytes, then nothing more.
  open = sAsk(m, {4, 3, 0, 2});
  ASSERT_EQ(open.size(), 1u);
  h = open[0][4];
  Bytes back;
  // Four reads cover 25, 25 and 1 bytes, and the fourth adds no data. Each reply's data starts
  // after its three-byte header.
  for (int i = 0; i < 4; ++i) {
    std::vector<Bytes> r = sAsk(m, {4, 6, h});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Bytes(r[0].begin(), r[0].begin() + 3), (Bytes{4, 6, h}));
    back.insert(back.end(), r[0].begin() + 3, r[0].end());
  }
  EXPECT_EQ(back, value);
  EXPECT_EQ(sAsk(m, {4, 8, h}), (std::vector<Bytes>{{4, 8, h, 0}}));

  // Writing past the capacity is refused, and the slot keeps its old value.
  open = sAsk(m, {4, 4, 1, 1});
  h = open[0][4];
  Bytes chunk = sPattern(25, 3);
  Bytes req = {4, 7, h};
  req.insert(req.end(), chunk.begin(), chunk.end());
  // The replies to these twenty 25-byte writes (500 bytes) are not checked. The twenty-first write
  // is the one that must be refused.
  for (int i = 0; i < 20; ++i) sAsk(m, req);
  EXPECT_EQ(sAsk(m, req), (std::vector<Bytes>{{4, 0x87, h, aErrOverrun}}));
}

TEST(SimModuleFactory, ReadAndWriteBlocks) {
  SimModule m(sConfig());
  // Kind 0 holds 40 bytes: 26, then 14, then the end marker with the count.
  std::vector<Bytes> r = sAsk(m, {0x5E, 0x40});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 28u);
  EXPECT_EQ(Bytes(r[0].begin(), r[0].begin() + 2), (Bytes{0x5E, 0}));
  // A continuation read without 0x40 returns the remaining 14 bytes of kind 0's 40, so 16 bytes in
  // all.
  r = sAsk(m, {0x5E, 0x00});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 16u);
  Bytes got(r[0].begin() + 2, r[0].end());
  // The end marker gives the byte count as two bytes (0, 40). A matching count is answered with
  // just the two header bytes.
  EXPECT_EQ(sAsk(m, {0x5E, 0x20, 0, 40}), (std::vector<Bytes>{{0x5E, 0x20}}));

  // Kind 1 fills two full packets; the third request gets an empty one.
  EXPECT_EQ(sAsk(m, {0x5E, 0x41})[0].size(), 28u);
  EXPECT_EQ(sAsk(m, {0x5E, 0x01})[0].size(), 28u);
  // Kind 1 gave out 52 bytes in two full packets, so a third read gets the header alone, and an
  // end marker counting 51 fails with aErrSize.
  EXPECT_EQ(sAsk(m, {0x5E, 0x01}), (std::vector<Bytes>{{0x5E, 1}}));
  EXPECT_EQ(sAsk(m, {0x5E, 0x20, 0, 51}), (std::vector<Bytes>{{0x5E, 0xA0, aErrSize}}));

  // Writing kind 3 in chunks of 26 and 4, then reading it back.
  Bytes value = sPattern(30, 0x77);
  // 0x53 starts a write of kind 3 (0x40 for first, 0x10 for write, low bits for kind), and 0x13
  // continues that write.
  Bytes w1 = {0x5E, 0x53};
  w1.insert(w1.end(), value.begin(), value.begin() + 26);
  Bytes w2 = {0x5E, 0x13};
  w2.insert(w2.end(), value.begin() + 26, value.end());
  EXPECT_EQ(sAsk(m, w1), (std::vector<Bytes>{{0x5E, 3}}));
  EXPECT_EQ(sAsk(m, w2), (std::vector<Bytes>{{0x5E, 3}}));
  EXPECT_EQ(sAsk(m, {0x5E, 0x20, 0, 30}), (std::vector<Bytes>{{0x5E, 0x20}}));
  EXPECT_EQ(m.factory(3), value);
  // A continuation without a first packet is out of order.
  EXPECT_EQ(sAsk(m, {0x5E, 0x14, 1}), (std::vector<Bytes>{{0x5E, 0x84, aErrMode}}));
  // An end marker with no transfer open fails with aErrMode, and the reply sets bit 7 of byte 1
  // (0x20 becomes 0xA0).
  EXPECT_EQ(sAsk(m, {0x5E, 0x20, 0, 0}), (std::vector<Bytes>{{0x5E, 0xA0, aErrMode}}));
}

TEST(SimModuleStore, SaveLoadAndFactoryDefaults) {
  SimModule m(sConfig());
  // The LED (command 3, option 4) is set to 7 and then saved by the 0x5C option 0x80 request.
  sAsk(m, {3, 0x84, 0x20, 7});
  EXPECT_EQ(sAsk(m, {0x5C, 0x80, 0x20, 0, 0, 0x03, 0x00}), (std::vector<Bytes>{{0x5C, 0xC0, 0, 0, 0, 3, 0}}));
  sAsk(m, {3, 0x84, 0x20, 9});
  EXPECT_EQ(m.value(3, 4), 9u);
  EXPECT_EQ(sAsk(m, {0x5C, 0x82, 0x20, 0, 0, 0x03, 0x00}), (std::vector<Bytes>{{0x5C, 0xC2, 0, 0, 0, 3, 0}}));
  // Option 0x82 restores the saved LED value 7 over the unsaved 9.
  EXPECT_EQ(m.value(3, 4), 7u);
  sAsk(m, {0x5C, 0x81, 0x20, 0, 0, 0x03, 0x00});
  // Option 0x81 brings back the default LED value of 1.
  EXPECT_EQ(m.value(3, 4), 1u);
  // Entity bytes 0x08 0x01 name an entity this module lacks, so the request fails with
  // aErrInvalidEntity.
  EXPECT_EQ(sAsk(m, {0x5C, 0x80, 0x20, 0, 0, 0x08, 0x01}), (std::vector<Bytes>{{0x5C, 0xC0, 0x80, aErrInvalidEntity}}));
}

TEST(SimModuleSystem, ResetAnswersThenDropsTheLink) {
  SimModule m(sConfig());
  sAsk(m, {3, 0x84, 0x20, 3});  // not saved: lost by the reset
  SimOutput ev;
  EXPECT_EQ(sAsk(m, {3, 0x8B, 0x20}, &ev), (std::vector<Bytes>{{3, 0xCB, 0}}));
  EXPECT_TRUE(ev.dropLink);
  // A reset drops the link for a positive down time but keeps the module on the bus.
  EXPECT_GT(ev.downMs, 0u);
  EXPECT_FALSE(ev.leaveBus);
  // The unsaved LED value 3 is gone after the reset, and the default 1 is back.
  EXPECT_EQ(m.value(3, 4), 1u);
}

TEST(SimModuleStreams, SamplesOfEveryKind) {
  SimModule::Config c = sConfig();
  c.streamPeriodMs = 50;
  SimModule m(c);
  // Enable every option of the sensor entity (option 255).
  EXPECT_EQ(sAsk(m, {0x5D, 0x81, 0x20, 4, 30, 255, 0}), (std::vector<Bytes>{{0x5D, 0xC1, 0, 4, 30, 255, 0}}));
  // The status reply now reports one enabled stream.
  EXPECT_EQ(sAsk(m, {0x5D, 0x41, 0x20}), (std::vector<Bytes>{{0x5D, 1, 0, 1}}));
  // A subscription for address 6 is refused: this module is at address 4.
  EXPECT_EQ(sAsk(m, {0x5D, 0x81, 0x20, 6, 30, 255, 0}), (std::vector<Bytes>{{0x5D, 0xC1, 0x80, aErrParam}}));
  SimOutput out;
  // The first tick emits one round of samples for every option. The later ticks come 10 and 60
  // after it, on either side of the 50 ms period.
  m.tick(1000000, &out);
  std::map<int, int> kinds;
  for (const SimPacket& p : out.packets) {
    const Bytes& d = p.data;
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(d[0], 30);
    // Stream packets carry the bare option, below 0x40, followed by 0x40 in byte 2.
    EXPECT_LT(d[1], 0x40);
    EXPECT_EQ(d[2], 0x40);
    // Byte-value options arrive in the multi-packet transfer form, so they are counted apart from
    // the kinds table. Packets with a non-zero trailer and the option 7 packet both count as kind
    // 4.
    if (d.back() != 0) {  // the byte value in its transfer form
      kinds[4]++;
      continue;
    }
    if (d[1] == 7) {
      kinds[4]++;  // its last packet: sequence 1
      continue;
    }
    int kind = d[3];
    kinds[kind]++;
    // Expected packet sizes are indexed by kind. Index 0 and index 4 are never used, since kind 4
    // packets are counted above.
    size_t want[] = {0, 14, 15, 17, 0, 15, 16, 18};
    EXPECT_EQ(d.size(), want[kind]) << kind;
  }
  EXPECT_EQ(kinds[1], 1);
  EXPECT_EQ(kinds[2], 1);
  EXPECT_EQ(kinds[3], 1);
  EXPECT_EQ(kinds[5], 4);
  EXPECT_EQ(kinds[6], 4);
  EXPECT_EQ(kinds[7], 4);
  EXPECT_EQ(kinds[4], 2);
  // Nothing more before the period is over.
  SimOutput early;
  m.tick(1000010, &early);
  EXPECT_TRUE(early.packets.empty());
  // The 32-bit counter with its time stamp: kind 3, 8 time-stamp bytes, 4 value bytes.
  SimOutput next;
  m.tick(1000060, &next);
  EXPECT_FALSE(next.packets.empty());
  EXPECT_EQ(sAsk(m, {0x5D, 0x82, 0x20, 4, 30, 255, 0}), (std::vector<Bytes>{{0x5D, 0xC2, 0, 4, 30, 255, 0}}));
  SimOutput none;
  // After the stream is disabled, even a tick much later produces nothing.
  m.tick(2000000, &none);
  EXPECT_TRUE(none.packets.empty());
  EXPECT_EQ(sAsk(m, {0x5D, 0x41, 0x20}), (std::vector<Bytes>{{0x5D, 1, 0, 0}}));
}

TEST(SimNodeRouting, BusProbeAndRoutedRequests) {
  SimModule::Config router = sConfig();
  router.address = 2;
  router.model = 0x03;
  SimNode node(router);
  for (uint8_t a : {0x10, 0x12, 0x20}) {
    SimModule::Config c = sConfig();
    c.address = a;
    c.serialNumber = 0x1000 + a;
    ASSERT_NE(node.addBusModule(c), nullptr);
  }
  // sConfig's own address 4 counts as a bus module too, so the probe below finds four modules.
  ASSERT_NE(node.addBusModule(sConfig()), nullptr);  // address 4
  SimModule::Config dup = sConfig();
  dup.address = 0x10;
  // A second module at 0x10 is refused, and so is one at 0x11.
  EXPECT_EQ(node.addBusModule(dup), nullptr);
  dup.address = 0x11;
  EXPECT_EQ(node.addBusModule(dup), nullptr);

  auto ask = [&](uint8_t address, const Bytes& d) {
    SimOutput out;
    node.handle(SimPacket{address, d}, &out);
    return out.packets;
  };
  // Two-byte writes of 0x00 0x00 at speed 3 acknowledge only where a module is.
  for (int a = 2; a <= 252; a += 2) {
    // The probe reply keeps the first three request bytes and adds two bytes: 0 and a status. The
    // status is 0 where a module answers and 0x80|aErrIO elsewhere, including the router's own
    // address 2.
    std::vector<SimPacket> r = ask(2, {8, 0, uint8_t(a), 2, 3, 0, 0});
    ASSERT_EQ(r.size(), 1u);
    bool present = a == 0x10 || a == 0x12 || a == 0x20 || a == 4;
    EXPECT_EQ(r[0].data, (Bytes{8, 0, uint8_t(a), 0, uint8_t(present ? 0 : 0x80 | aErrIO)})) << a;
  }
  std::vector<SimPacket> r = ask(2, {8, 0, 0x11, 3, 3});
  ASSERT_EQ(r.size(), 1u);
  // A three-byte read at 0x11 answers with 3 followed by four zero bytes.
  EXPECT_EQ(r[0].data, (Bytes{8, 0, 0x11, 3, 0, 0, 0, 0}));
  EXPECT_EQ(ask(2, {8, 0, 1, 1})[0].data, (Bytes{8, 0, 1, 0, 0}));
  // Byte 1 set to 1 names an entity the router lacks, so the probe fails with aErrInvalidEntity.
  EXPECT_EQ(ask(2, {8, 1, 0x10, 2, 3, 0, 0})[0].data, (Bytes{8, 1, 0x10, 0, 0x80 | aErrInvalidEntity}));

  // Packets to a routed module are answered from its address.
  r = ask(0x12, {3, 0x49, 0x20});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].address, 0x12);
  // The serial number 0x1000 + 0x12 comes back big-endian as 0 0 0x10 0x12.
  EXPECT_EQ(r[0].data, (Bytes{3, 9, 0, 0, 0, 0x10, 0x12}));
  // A packet to an address with no module gets no reply at all.
  EXPECT_TRUE(ask(0x30, {3, 0x49, 0x20}).empty());
  // Its router is the routing device (option 2, and the setting, option 16).
  EXPECT_EQ(ask(0x12, {3, 0x42, 0x20})[0].data, (Bytes{3, 2, 0, 2}));
  EXPECT_EQ(ask(0x12, {3, 0x50, 0x20})[0].data, (Bytes{3, 16, 0, 2}));

  // A routed module that resets is away for a while; the router's link stays up.
  SimOutput out;
  node.handle(SimPacket{0x12, {3, 0x8B, 0x20}}, &out);
  // A routed module's reset does not drop the router's link, though the module still sends its
  // reply.
  EXPECT_FALSE(out.dropLink);
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_TRUE(ask(0x12, {3, 0x49, 0x20}).empty());
  // While the reset module is away, it is silent and the bus probe reports aErrIO at its address.
  EXPECT_EQ(ask(2, {8, 0, 0x12, 2, 3, 0, 0})[0].data[4], 0x80 | aErrIO);
}
