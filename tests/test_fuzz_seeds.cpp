// Runs the fuzz targets' own entry code on their seed corpus and on
// deterministic mutations of it, so every build (the sanitizer build in
// particular) exercises them without clang's fuzzer driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput FuzzBirdFileOneInput
#include "../fuzz/fuzz_birdfile.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzSettingsOneInput
#include "../fuzz/fuzz_settings.cpp"
#undef LLVMFuzzerTestOneInput

namespace {
using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Corpus(const char* target) {
  std::vector<Bytes> seeds;
  std::filesystem::path dir = std::filesystem::path(VT_SOURCE_DIR) / "fuzz" / "corpus" / target;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// Small deterministic edits: flip a bit, set a byte to an edge value, cut
// the tail, duplicate a slice, insert a byte.
Bytes Mutate(const Bytes& seed, uint32_t& state) {
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  Bytes b = seed;
  for (int edits = 1 + next() % 3; edits > 0; --edits) {
    size_t at = b.empty() ? 0 : next() % b.size();
    switch (next() % 5) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        break;
      case 1: {
        static const uint8_t edge[] = {0x00, 0xFF, 0x7F, 0x80, '=', '\n', ' ', '#'};
        if (!b.empty()) b[at] = edge[next() % sizeof edge];
        break;
      }
      case 2: b.resize(at); break;
      case 3: {
        size_t len = std::min<size_t>(b.size() - at, 1 + next() % 16);
        Bytes slice(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        b.insert(b.begin() + static_cast<long>(at), slice.begin(), slice.end());
        break;
      }
      default: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(next())); break;
    }
  }
  return b;
}

void Replay(const char* target, int (*entry)(const uint8_t*, size_t), int mutationsPerSeed) {
  std::vector<Bytes> seeds = Corpus(target);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << target;
  uint32_t state = 12345;
  for (const Bytes& seed : seeds) {
    EXPECT_EQ(entry(seed.data(), seed.size()), 0);
    for (int i = 0; i < mutationsPerSeed; ++i) {
      Bytes input = Mutate(seed, state);
      EXPECT_EQ(entry(input.data(), input.size()), 0);
    }
  }
  EXPECT_EQ(entry(nullptr, 0), 0);
}

TEST(FuzzSeeds, BirdFile) { Replay("fuzz_birdfile", FuzzBirdFileOneInput, 50); }

TEST(FuzzSeeds, Settings) { Replay("fuzz_settings", FuzzSettingsOneInput, 25); }

// scripts/fuzz.sh starts every target from its hand-made seeds: each target of
// fuzz/ has a folder of them in fuzz/corpus.
TEST(FuzzSeeds, EveryTargetHasHandMadeSeeds) {
  std::filesystem::path fuzz = std::filesystem::path(VT_SOURCE_DIR) / "fuzz";
  std::vector<std::string> targets;
  for (const auto& e : std::filesystem::directory_iterator(fuzz)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("fuzz_", 0) == 0 && e.path().extension() == ".cpp")
      targets.push_back(e.path().stem().string());
  }
  ASSERT_FALSE(targets.empty()) << "no fuzz targets in " << fuzz;
  for (const std::string& target : targets) {
    std::filesystem::path dir = fuzz / "corpus" / target;
    bool seeded = std::filesystem::is_directory(dir) && !std::filesystem::is_empty(dir);
    EXPECT_TRUE(seeded) << target << " has no seeds in " << dir;
  }
}
}  // namespace
