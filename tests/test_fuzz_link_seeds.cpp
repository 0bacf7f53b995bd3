// Replays the link receive fuzz target's seed corpus, and seeded mutations of
// it, through the target's own entry function, so the properties it checks
// are exercised in every build, sanitizers included.
#include <gtest/gtest.h>

#include "../fuzz/LinkFuzzTarget.h"
#include "FuzzSeedReplay.h"

namespace {

TEST(FuzzSeeds, LinkReceive) { fuzz_replay::Replay("fuzz_link_receive", link_fuzz::FuzzLinkReceive); }

}  // namespace
