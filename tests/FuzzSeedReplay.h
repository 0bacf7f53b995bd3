// Replays a fuzz target's seed corpus (fuzz/corpus/TARGET), seeded mutations
// of every seed and splices of two seeds through the target's own entry
// function, so the properties it checks are exercised in every build,
// sanitizers included. Header only: test executables define VT_SOURCE_DIR.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fuzz_replay {

typedef std::vector<uint8_t> Bytes;

// The files of fuzz/FOLDER/TARGET: "corpus" holds the hand-made seeds,
// "campaign" what scripts/fuzz.sh kept.
inline std::vector<Bytes> Corpus(const std::string& target, const std::string& folder = "corpus") {
  std::vector<Bytes> seeds;
  std::string dir = std::string(VT_SOURCE_DIR) + "/fuzz/" + folder + "/" + target;
  DIR* d = opendir(dir.c_str());
  if (!d) return seeds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return seeds;
}

inline Bytes Mutate(const Bytes& seed, std::mt19937& rng) {
  Bytes b(seed);
  int edits = 1 + int(rng() % 4);
  for (int i = 0; i < edits; i++) {
    switch (rng() % 5) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = uint8_t(rng());
        break;
      case 2: b.insert(b.begin() + long(b.empty() ? 0 : rng() % (b.size() + 1)), uint8_t(rng() % 3 ? rng() : 0)); break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + long(rng() % b.size()));
        break;
      case 4: b.resize(b.empty() ? 0 : rng() % (b.size() + 1)); break;
    }
  }
  return b;
}

inline void Replay(const std::string& target, int (*entry)(const uint8_t*, size_t), int mutationsPerSeed = 300) {
  std::vector<Bytes> seeds = Corpus(target);
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << target;
  std::mt19937 rng(20261212);
  for (const Bytes& seed : seeds) {
    EXPECT_EQ(entry(seed.data(), seed.size()), 0);
    for (int i = 0; i < mutationsPerSeed; i++) {
      Bytes m = Mutate(seed, rng);
      EXPECT_EQ(entry(m.data(), m.size()), 0);
    }
  }
  // Splices of two seeds.
  for (int i = 0; i < 200; i++) {
    const Bytes& a = seeds[rng() % seeds.size()];
    const Bytes& b = seeds[rng() % seeds.size()];
    Bytes m(a.begin(), a.begin() + long(a.empty() ? 0 : rng() % a.size()));
    m.insert(m.end(), b.begin() + long(b.empty() ? 0 : rng() % b.size()), b.end());
    EXPECT_EQ(entry(m.data(), m.size()), 0);
  }
}

// Runs every input the fuzz campaign kept for the target once.
inline void ReplayCampaign(const std::string& target, int (*entry)(const uint8_t*, size_t)) {
  std::vector<Bytes> kept = Corpus(target, "campaign");
  ASSERT_FALSE(kept.empty()) << "no kept campaign inputs for " << target << ": run scripts/fuzz.sh";
  for (const Bytes& input : kept) EXPECT_EQ(entry(input.data(), input.size()), 0);
}

}  // namespace fuzz_replay
