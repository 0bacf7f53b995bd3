// Replays the link server's frame fuzz target on its seed corpus and mutations of it.
#include <gtest/gtest.h>

#include "FuzzSeedReplay.h"

#define LLVMFuzzerTestOneInput FuzzServerFrameOneInput
#include "../fuzz/fuzz_server_frame.cpp"
#undef LLVMFuzzerTestOneInput

TEST(FuzzSeeds, ServerFrame) { fuzz_replay::Replay("fuzz_server_frame", FuzzServerFrameOneInput, 300); }
TEST(FuzzCampaign, ServerFrame) { fuzz_replay::ReplayCampaign("fuzz_server_frame", FuzzServerFrameOneInput); }
