// Helpers for the object layer's tests against ApiSim: the host packets a
// device received, patterned values, byte replies cut as a module cuts them,
// and start-up checks that fail the test with the reason.
#pragma once
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ApiSimFixture.h"

typedef std::vector<uint8_t> Bytes;

// Host packets of a scripted device, UEI and raw alike, without link-level traffic.
inline std::vector<Bytes> HostData(const std::vector<SimPacket>& packets) {
  std::vector<Bytes> out;
  for (const SimPacket& p : packets)
    if (!p.data.empty()) out.push_back(p.data);
  return out;
}

inline Bytes PatternBytes(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 7 * i);
  return b;
}

// A byte value as a module returns it: 24-byte chunks with trailing bytes.
inline std::vector<Bytes> ByteReply(uint8_t cmd, uint8_t opt, uint8_t idx, const Bytes& value) {
  std::vector<Bytes> out;
  size_t offset = 0, count = 0;
  bool more;
  do {
    size_t n = std::min<size_t>(value.size() - offset, 24);
    more = offset + n < value.size();
    Bytes d = {cmd, opt, idx};
    d.insert(d.end(), value.begin() + long(offset), value.begin() + long(offset + n));
    d.push_back(uint8_t((more ? 0x80 : 0) | (count & 0x7F)));
    out.push_back(d);
    offset += n;
    ++count;
  } while (more);
  return out;
}

#define START_SCRIPTED(api, ...)                                    \
  do {                                                              \
    std::string why;                                                \
    if (!(api).startScripted(__VA_ARGS__, &why)) GTEST_FAIL() << why; \
  } while (0)

#define START_NODE(api)                                 \
  do {                                                  \
    std::string why;                                    \
    if (!(api).start(&why)) GTEST_FAIL() << why;        \
  } while (0)

// A value the test sets and the simulated device's thread reads.
template <typename T>
class Shared {
 public:
  void operator=(const T& value) {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = value;
  }
  T get() {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }

 private:
  std::mutex lock_;
  T value_{};
};

// Waits until the device has received at least n data packets since mark.
inline std::vector<Bytes> AwaitSent(ApiSim& api, size_t mark, size_t n) {
  std::vector<Bytes> got;
  api.sim->device.waitFor([&] { return HostData(api.sentSince(mark)).size() >= n; }, 2000);
  return HostData(api.sentSince(mark));
}
