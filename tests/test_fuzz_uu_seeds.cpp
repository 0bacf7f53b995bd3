// Replays the UU line fuzz target's seed corpus, and seeded mutations of it,
// through the target's own entry function, so the properties it checks are
// exercised in every build, sanitizers included.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput FuzzUuLinesOneInput
#include "../fuzz/fuzz_uu_lines.cpp"
#undef LLVMFuzzerTestOneInput
#include "FuzzSeedReplay.h"

namespace {

TEST(FuzzSeeds, UuLines) { fuzz_replay::Replay("fuzz_uu_lines", FuzzUuLinesOneInput); }

}  // namespace
