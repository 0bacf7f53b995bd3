// Runs the simulated device's fuzz entry on its hand-made request sequences
// (fuzz/corpus/fuzz_sim_device: a mode byte, then address, length and data of
// each host packet) and deterministic mutations of them, so every build (the
// sanitizer build in particular) exercises it without clang's fuzzer driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#define LLVMFuzzerTestOneInput FuzzSimDeviceOneInput
#include "../fuzz/fuzz_sim_device.cpp"
#undef LLVMFuzzerTestOneInput

#include "FuzzSeedReplay.h"

using Bytes = std::vector<uint8_t>;

TEST(FuzzSimSeeds, SeedsAndMutationsRunClean) {
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  std::vector<Bytes> seeds = fuzz_replay::Corpus("fuzz_sim_device");
  ASSERT_FALSE(seeds.empty()) << "no seeds in fuzz/corpus/fuzz_sim_device";
  for (const Bytes& seed : seeds) {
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
