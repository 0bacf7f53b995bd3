// COBS framing with CRC-8: codec vectors, the framing stream over a scripted
// transport, and random packets through a packetized serial line (pty).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "PtyPair.h"
#include "aCobs.h"
#include "aPacket.h"

namespace {

// Byte buffer used for packets, frames and expected encodings.
typedef std::vector<uint8_t> Bytes;

// Known check values. The CRC of empty input is 0, so the running value starts at 0.
TEST(Crc8, CheckValues) {
  EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xA1);
  EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>("abc"), 3), 0x42);
  EXPECT_EQ(crc8_create(nullptr, 0), 0);
  EXPECT_TRUE(crc8_check(reinterpret_cast<const uint8_t*>("123456789"), 9, 0xA1));
  EXPECT_FALSE(crc8_check(reinterpret_cast<const uint8_t*>("123456789"), 9, 0xA0));
  // One step of the byte-wise update from 0, the step crc8_create repeats over its input.
  EXPECT_EQ(crc8_update(0, 0x01), 0x5E);
}

struct CodecCase {
  Bytes raw, encoded;
};

TEST(Cobs, EncodeDecodeVectors) {
  Bytes long254(254, 0x11), long255(255, 0x22);
  // Filled in place: growing a one-byte vector by a range trips a false
  // -Warray-bounds in GCC 12's inlined memcpy.
  Bytes enc254(256, 0x11);  // 0xFF, the 254 bytes, 0x01
  enc254.front() = 0xFF;
  enc254.back() = 0x01;
  Bytes enc255(257, 0x22);  // 0xFF, the first 254 bytes, 0x02, the last byte
  enc255[0] = 0xFF;
  enc255[255] = 0x02;
  // Each zero in the raw data ends a group, so a trailing zero leaves an empty last group, coded
  // 0x01. The output carries no frame delimiter.
  const CodecCase cases[] = {
      {{0x11, 0x00}, {0x02, 0x11, 0x01}},
      {{0x00}, {0x01, 0x01}},
      {{0x00, 0x00}, {0x01, 0x01, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
      {long254, enc254},
      {long255, enc255},
  };
  for (const CodecCase& c : cases) {
    // Room for one code byte per 254-byte run plus one more. For example, 255 bytes get 255 + 2 +
    // 1 = 258 bytes of room and encode to 257.
    Bytes out(c.raw.size() + 2 + c.raw.size() / 254);
    size_t n = cobs_encode(c.raw.data(), c.raw.size(), out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.encoded);
    Bytes inplace(c.raw);
    // In-place encoding needs room for the added code bytes: 255 bytes grow to 255 + 1 + 1 = 257,
    // exactly the encoded size.
    inplace.resize(c.raw.size() + 1 + c.raw.size() / 254);
    n = cobs_encode_inplace(inplace.data(), c.raw.size());
    EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + n), c.encoded);
    // Decoding never yields more bytes than it reads, so the encoded size is enough.
    Bytes back(c.encoded.size());
    n = cobs_decode(c.encoded.data(), c.encoded.size(), back.data());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), c.raw);
    Bytes dec(c.encoded);
    n = cobs_decode_inplace(dec.data(), dec.size());
    EXPECT_EQ(Bytes(dec.begin(), dec.begin() + n), c.raw);
  }
}

TEST(Cobs, DecodeRejectsBadInput) {
  uint8_t out[8];
  const uint8_t one[] = {0x01};
  // A lone 0x01 is one empty group, so 0 here means valid and empty. The failures below also
  // return 0.
  EXPECT_EQ(cobs_decode(one, 1, out), 0u);  // valid, empty
  const uint8_t past[] = {0x05, 0x11, 0x22};
  // Code 5 promises four data bytes, but only two follow.
  EXPECT_EQ(cobs_decode(past, 3, out), 0u);
  const uint8_t zero[] = {0x03, 0x00, 0x11};
  // A zero inside a group is never valid COBS data.
  EXPECT_EQ(cobs_decode(zero, 3, out), 0u);
  const uint8_t endOne[] = {0x02, 0x11, 0x01};
  // Gives 0x11 then a zero, matching the first encode vector.
  EXPECT_EQ(cobs_decode(endOne, 3, out), 2u);
}

// Inner transport for the framing stream: scripted input, recorded writes.
struct Wire {
  // Bytes are served one per get. Each write call is kept as its own entry, so tests can count
  // frames per call.
  std::deque<uint8_t> in;
  std::vector<Bytes> writes;
  int deletes = 0;
};
aErr sWireGet(uint8_t* b, void* ref) {
  Wire* w = static_cast<Wire*>(ref);
  // An empty script reads as no input yet, like a quiet line.
  if (w->in.empty()) return aErrNotReady;
  *b = w->in.front();
  w->in.pop_front();
  return aErrNone;
}
aErr sWireWrite(const uint8_t* d, size_t n, void* ref) {
  static_cast<Wire*>(ref)->writes.emplace_back(d, d + n);
  return aErrNone;
}
// A single put is recorded like a one-byte write.
aErr sWirePut(const uint8_t* d, void* ref) { return sWireWrite(d, 1, ref); }
// Ignores the timeout and reports ready only while scripted input remains.
aErr sWireWait(uint32_t, void* ref) { return static_cast<Wire*>(ref)->in.empty() ? aErrNotReady : aErrNone; }
aErr sWireDelete(void* ref) {
  static_cast<Wire*>(ref)->deletes++;
  return aErrNone;
}

// Builds the frame a well-behaved peer sends: packet, its CRC-8 (off by crcDelta to corrupt it),
// COBS-encoded, then a zero delimiter. raw.size() + 2 is enough room for packets under 254 bytes.
Bytes sFrame(const Bytes& packet, int crcDelta = 0) {
  Bytes raw(packet);
  raw.push_back(uint8_t(crc8_create(packet.data(), packet.size()) + crcDelta));
  Bytes out(raw.size() + 2);
  out.resize(cobs_encode(raw.data(), raw.size(), out.data()));
  out.push_back(0);
  return out;
}

struct CobsStreamTest : ::testing::Test {
  Wire wire;
  aStream* s = nullptr;
  void SetUp() override {
    ASSERT_EQ(aStream_CreateCobsEncoding(sWireGet, sWirePut, sWireWrite, sWireDelete, &wire, &s, sWireWait),
              aErrNone);
  }
  void TearDown() override {
    // Destroying the stream must call the wire's delete exactly once.
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(wire.deletes, 1);
  }
  void feed(const Bytes& b) { wire.in.insert(wire.in.end(), b.begin(), b.end()); }
  // Pumps the stream until the wire is empty: the delivered bytes and the
  // count of aErrPacket answers.
  std::pair<Bytes, int> pump() {
    Bytes got;
    int bad = 0;
    // The guard bounds the loop if the stream never settles.
    for (int guard = 0; guard < 10000; guard++) {
      uint8_t b;
      aErr err = aStream_Read(s, &b, 1);
      if (err == aErrNone)
        got.push_back(b);
      else if (err == aErrPacket)
        bad++;
      else if (aStream_WaitForInput(s, 0) == aErrNotReady)
        break;
    }
    return {got, bad};
  }
};

// Packets are an address byte, a length byte and that many data bytes. The stream splits a write
// by the length byte.
TEST_F(CobsStreamTest, WritingAPacketSendsOneFrameInOneCall) {
  const uint8_t packet[] = {0x04, 0x01, 0x00};
  ASSERT_EQ(aStream_Write(s, packet, 3), aErrNone);
  ASSERT_EQ(wire.writes.size(), 1u);
  EXPECT_EQ(wire.writes[0], sFrame({0x04, 0x01, 0x00}));
  // Two packets in one block make two frames.
  const uint8_t two[] = {0x02, 0x00, 0x06, 0x02, 0xAA, 0xBB};
  ASSERT_EQ(aStream_Write(s, two, sizeof two), aErrNone);
  ASSERT_EQ(wire.writes.size(), 3u);
  EXPECT_EQ(wire.writes[1], sFrame({0x02, 0x00}));
  EXPECT_EQ(wire.writes[2], sFrame({0x06, 0x02, 0xAA, 0xBB}));
}

TEST_F(CobsStreamTest, MalformedWriteIsReportedAndDoesNotBlockLaterPackets) {
  const uint8_t bad[] = {0x00, 0x04, 0x40};  // address 0, then a length of 64
  // The whole write is refused, and nothing reaches the wire.
  EXPECT_EQ(aStream_Write(s, bad, sizeof bad), aErrPacket);
  EXPECT_TRUE(wire.writes.empty());
  const uint8_t good[] = {0x04, 0x01, 0x07};
  ASSERT_EQ(aStream_Write(s, good, sizeof good), aErrNone);
  ASSERT_EQ(wire.writes.size(), 1u);
  EXPECT_EQ(wire.writes[0], sFrame({0x04, 0x01, 0x07}));
}

TEST_F(CobsStreamTest, BadCrcRejectedOnceThenNextFrameDelivered) {
  // crcDelta 1 makes the CRC wrong by one.
  feed(sFrame({0x04, 0x02, 0x10, 0x20}, 1));
  feed({0x00, 0x00});  // stray delimiters are no error
  feed(sFrame({0x06, 0x01, 0x00}));
  auto [got, bad] = pump();
  EXPECT_EQ(bad, 1);
  // Only the good packet arrives. The bad frame is counted once, and the empty frames are not
  // counted at all.
  EXPECT_EQ(got, (Bytes{0x06, 0x01, 0x00}));
}

TEST_F(CobsStreamTest, LongestPacketFitsAndLongerFrameIsRejected) {
  // Two header bytes and 28 data bytes make 30. The CRC makes 31, and COBS adds one code byte,
  // giving a 32-byte frame.
  Bytes longest = {0x04, 28};
  for (int i = 0; i < 28; i++) longest.push_back(uint8_t(0x80 + i));
  feed(sFrame(longest));
  feed(Bytes(33, 0x33));  // one byte more than the longest frame
  feed({0x00});
  auto [got, bad] = pump();
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(got, longest);
}

// Three bad frames in turn: too long, too short, and one whose length byte (5) disagrees with its
// single data byte.
TEST_F(CobsStreamTest, OverlongAndShortFramesRejected) {
  feed(Bytes(40, 0x33));
  feed({0x00});
  feed(sFrame({0x04}));  // too short to be a packet
  // Length byte that disagrees with the frame.
  Bytes raw = {0x04, 0x05, 0x01};
  raw.push_back(crc8_create(raw.data(), raw.size()));
  Bytes enc(8);
  enc.resize(cobs_encode(raw.data(), raw.size(), enc.data()));
  feed(enc);
  feed({0x00});
  feed(sFrame({0x08, 0x00}));
  auto [got, bad] = pump();
  EXPECT_EQ(bad, 3);
  EXPECT_EQ(got, (Bytes{0x08, 0x00}));
}

TEST_F(CobsStreamTest, WaitAnswersAtOnceWhileAPacketIsPending) {
  feed(sFrame({0x0A, 0x00}));
  uint8_t b;
  while (aStream_Read(s, &b, 1) == aErrNotReady && !wire.in.empty()) {
  }
  // The frame is decoded; its bytes have not been read yet.
  EXPECT_EQ(aStream_WaitForInput(s, 1000), aErrNone);
  uint8_t two[2];
  ASSERT_EQ(aStream_Read(s, two, 2), aErrNone);
  EXPECT_EQ(two[0], 0x0A);
}

TEST(CobsSerial, RandomPacketsRoundTripThroughPty) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  aStream* host = nullptr;
  // The host opens the pty's slave as a packetized serial line, while the device end speaks COBS
  // on the master.
  ASSERT_EQ(aStream_CreateSerial_Packetized(pty.slaveName().c_str(), 6, false, 0, 0, &host), aErrNone);
  aStream* device = pty.masterCobsStream();
  ASSERT_NE(device, nullptr);
  // A fixed seed gives the same packet sequence on every run.
  std::mt19937 rng(1234);
  auto randomPacket = [&] {
    // Even addresses from 2 to 200, and data lengths from 0 to 28, the longest packet accepted
    // above.
    Bytes p = {uint8_t(2 + 2 * (rng() % 100)), uint8_t(rng() % 29)};
    // About a quarter of the data bytes are zero, so COBS groups are cut often.
    for (int i = 0; i < p[1]; i++) p.push_back(uint8_t(rng() % 4 == 0 ? 0 : rng()));
    return p;
  };
  // Polls for up to three seconds. On timeout it returns an empty vector, so the comparison fails
  // instead of hanging.
  auto receive = [](aStream* from, size_t n) {
    Bytes got(n);
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
      aErr err = aStream_Read(from, got.data(), n);
      if (err == aErrNone) return got;
      if (err == aErrNotReady) aStream_WaitForInput(from, 100);
    }
    return Bytes();
  };
  for (int i = 0; i < 60; i++) {
    Bytes p = randomPacket();
    // Odd rounds go from host to device, even rounds from device to host.
    aStream* from = (i % 2) ? host : device;
    aStream* to = (i % 2) ? device : host;
    ASSERT_EQ(aStream_Write(from, p.data(), p.size()), aErrNone);
    EXPECT_EQ(receive(to, p.size()), p) << "packet " << i;
  }
  EXPECT_EQ(aStream_Destroy(&device), aErrNone);
  EXPECT_EQ(aStream_Destroy(&host), aErrNone);
}

}  // namespace
