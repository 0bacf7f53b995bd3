// Replays the COBS fuzz targets' seed corpora, and seeded mutations of them,
// through the targets' own entry functions, so the properties they check are
// exercised in every build, sanitizers included.
#include <gtest/gtest.h>

#include "../fuzz/CobsFuzzTargets.h"
#include "FuzzSeedReplay.h"

namespace {

TEST(FuzzSeeds, CobsDecode) { fuzz_replay::Replay("fuzz_cobs_decode", cobs_fuzz::FuzzCobsDecode); }
TEST(FuzzSeeds, CobsFrameReceiver) { fuzz_replay::Replay("fuzz_cobs_frame", cobs_fuzz::FuzzCobsFrameReceiver); }

}  // namespace
