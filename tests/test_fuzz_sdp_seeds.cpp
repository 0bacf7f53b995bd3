// Replays the SDP answer fuzz target's seed corpus, and seeded mutations of
// it, through the target's own entry function, so the properties it checks
// are exercised in every build, sanitizers included.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput FuzzSdpAnswersOneInput
#include "../fuzz/fuzz_sdp_answers.cpp"
#undef LLVMFuzzerTestOneInput
#include "FuzzSeedReplay.h"

namespace {

TEST(FuzzSeeds, SdpAnswers) { fuzz_replay::Replay("fuzz_sdp_answers", FuzzSdpAnswersOneInput); }
TEST(FuzzCampaign, SdpAnswers) { fuzz_replay::ReplayCampaign("fuzz_sdp_answers", FuzzSdpAnswersOneInput); }

}  // namespace
