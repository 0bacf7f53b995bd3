// Entry functions of the COBS fuzz targets, shared by the libFuzzer drivers
// (fuzz/fuzz_cobs_*.cpp) and by a unit test that replays the seed corpus
// through the same code in the ordinary and sanitizer builds. A broken
// property aborts, which both drivers report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "aCobs.h"
#include "aPacket.h"
#include "aStream.h"

namespace cobs_fuzz {

inline void Require(bool condition) {
  if (!condition) abort();
}

inline bool Same(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

// The decoder on arbitrary bytes: never reads or writes out of bounds, agrees
// with its in-place form, and whatever it decodes survives a round trip.
inline int FuzzCobsDecode(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(size + 1), inplace(data, data + size);
  size_t n = cobs_decode(data, size, out.data());
  Require(n <= size);
  Require(cobs_decode_inplace(inplace.data(), size) == n);
  Require(Same(out.data(), inplace.data(), n));
  // Encoding any input yields no zero byte and decodes back to it.
  std::vector<uint8_t> enc(size + 2 + size / 254), back(size + 2 + size / 254);
  size_t e = cobs_encode(data, size, enc.data());
  Require(e <= size + 1 + size / 254);
  Require(memchr(enc.data(), 0, e) == nullptr);
  Require(cobs_decode(enc.data(), e, back.data()) == size);
  Require(Same(back.data(), data, size));
  return 0;
}

struct Wire {
  const uint8_t* data;
  size_t size;
  size_t pos;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> unframed;  // single bytes, which pass through as they are
};
inline aErr WireGet(uint8_t* b, void* ref) {
  Wire* w = static_cast<Wire*>(ref);
  if (w->pos >= w->size) return aErrNotReady;
  *b = w->data[w->pos++];
  return aErrNone;
}
inline aErr WireWrite(const uint8_t* d, size_t n, void* ref) {
  static_cast<Wire*>(ref)->frames.emplace_back(d, d + n);
  return aErrNone;
}
inline aErr WirePut(const uint8_t* d, void* ref) {
  static_cast<Wire*>(ref)->unframed.push_back(*d);
  return aErrNone;
}
inline aErr WireWait(uint32_t, void* ref) {
  Wire* w = static_cast<Wire*>(ref);
  return w->pos < w->size ? aErrNone : aErrNotReady;
}

// Checks that bytes form whole packets: address, length 0..28, data.
inline void RequirePackets(const std::vector<uint8_t>& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    Require(i + 2 <= bytes.size());
    size_t length = bytes[i + 1];
    Require(length <= aPACKET_MAX_DATA);
    i += 2 + length;
  }
  Require(i == bytes.size());
}

// The frame receiver on arbitrary line bytes: delivers only whole packets
// with a correct CRC, never more bytes than arrived. The same bytes written to
// the sender produce only frames that decode and check.
inline int FuzzCobsFrameReceiver(const uint8_t* data, size_t size) {
  Wire wire{data, size, 0, {}, {}};
  aStream* s = nullptr;
  Require(aStream_CreateCobsEncoding(WireGet, WirePut, WireWrite, nullptr, &wire, &s, WireWait) == aErrNone);
  std::vector<uint8_t> delivered;
  // Every call takes a line byte or delivers a packet byte: bounded.
  for (size_t guard = 0; guard < 2 * size + 64; guard++) {
    uint8_t b;
    aErr err = aStream_Read(s, &b, 1);
    if (err == aErrNone) {
      delivered.push_back(b);
      continue;
    }
    Require(err == aErrNotReady || err == aErrPacket);
    if (aStream_WaitForInput(s, 0) == aErrNotReady) break;
  }
  Require(wire.pos == size);  // the whole input was taken
  RequirePackets(delivered);
  Require(delivered.size() <= size);

  aStream_Write(s, data, size);
  for (const std::vector<uint8_t>& frame : wire.frames) {
    Require(!frame.empty() && frame.back() == 0 && frame.size() <= aCOBS_MAX_ENCODED + 1);
    uint8_t raw[aCOBS_MAX_ENCODED];
    size_t n = cobs_decode(frame.data(), frame.size() - 1, raw);
    Require(n >= 3 && n == size_t(raw[1]) + 3);
    Require(crc8_check(raw, n - 1, raw[n - 1]));
  }
  Require(aStream_Destroy(&s) == aErrNone);
  return 0;
}

}  // namespace cobs_fuzz
