// Runs the simulated device's fuzz entry on hand-made request sequences and
// deterministic mutations of them, so every build (the sanitizer build in
// particular) exercises it without clang's fuzzer driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#define LLVMFuzzerTestOneInput FuzzSimDeviceOneInput
#include "../fuzz/fuzz_sim_device.cpp"
#undef LLVMFuzzerTestOneInput

namespace {
using Bytes = std::vector<uint8_t>;

void sAppend(Bytes* out, uint8_t address, const Bytes& data) {
  out->push_back(address);
  out->push_back(uint8_t(data.size()));
  out->insert(out->end(), data.begin(), data.end());
}

std::vector<Bytes> sSeeds() {
  std::vector<Bytes> seeds;
  Bytes upgrade = {0x02};
  sAppend(&upgrade, 2, {0x5F, 0});
  sAppend(&upgrade, 2, {0x5F, 3, 0, 0x10, 0, 0, 0});
  sAppend(&upgrade, 2, {0x5F, 1, 1, 2, 3});
  sAppend(&upgrade, 2, {0x5F, 4});
  sAppend(&upgrade, 2, {0x5F, 2});
  sAppend(&upgrade, 2, {0x5F, 3, 0, 0, 0, 0, 0});
  Bytes chunk = {0x5F, 0x8A, 0x20};
  chunk.insert(chunk.end(), 24, 0x33);
  chunk.push_back(0x80);
  sAppend(&upgrade, 2, chunk);
  sAppend(&upgrade, 2, {0x5F, 0x8A, 0x20, 1, 0x01});
  sAppend(&upgrade, 2, {0x5F, 4});
  sAppend(&upgrade, 2, {0x5F, 5, 0, 25});
  sAppend(&upgrade, 2, {0x5F, 6});
  seeds.push_back(upgrade);
  Bytes entities = {0x00};
  sAppend(&entities, 2, {3, 0xA0, 0x20, 'a', 'b', 0x00});
  sAppend(&entities, 2, {3, 0x60, 0x20});
  sAppend(&entities, 2, {3, 0x67, 0x20, 3});
  sAppend(&entities, 2, {4, 4, 0, 1});
  sAppend(&entities, 2, {4, 7, 0, 1, 2, 3});
  sAppend(&entities, 2, {4, 8, 0});
  sAppend(&entities, 2, {0x5E, 0x40});
  sAppend(&entities, 2, {0x5E, 0x20, 0, 26});
  sAppend(&entities, 2, {0x5D, 0x81, 0x20, 2, 30, 255, 0});
  sAppend(&entities, 2, {8, 0, 0x10, 2, 3, 0, 0});
  sAppend(&entities, 0x10, {3, 0x8B, 0x20});
  sAppend(&entities, 2, {0x49, 1, 3, 7, 0, 0x40});
  sAppend(&entities, 2, {23, 1, 2, 3});
  seeds.push_back(entities);
  return seeds;
}
}  // namespace

TEST(FuzzSimSeeds, SeedsAndMutationsRunClean) {
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (const Bytes& seed : sSeeds()) {
    ASSERT_EQ(FuzzSimDeviceOneInput(seed.data(), seed.size()), 0);
    for (int round = 0; round < 300; ++round) {
      Bytes b = seed;
      int edits = 1 + int(next() % 4);
      for (int e = 0; e < edits && !b.empty(); ++e) {
        size_t at = next() % b.size();
        switch (next() % 4) {
          case 0: b[at] ^= uint8_t(1u << (next() % 8)); break;
          case 1: b[at] = uint8_t(next() % 2 ? 0xFF : 0x00); break;
          case 2: b.resize(at + 1); break;
          default: b.insert(b.begin() + long(at), uint8_t(next())); break;
        }
      }
      ASSERT_EQ(FuzzSimDeviceOneInput(b.data(), b.size()), 0);
    }
  }
}
