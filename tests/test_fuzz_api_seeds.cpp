// Replays the object layer's fuzz target on its seed corpus and mutations of it.
#include <gtest/gtest.h>

#include "FuzzSeedReplay.h"

#define LLVMFuzzerTestOneInput FuzzUEIReplyOneInput
#include "../fuzz/fuzz_uei_reply.cpp"
#undef LLVMFuzzerTestOneInput

TEST(FuzzSeeds, UEIReply) { fuzz_replay::Replay("fuzz_uei_reply", FuzzUEIReplyOneInput, 300); }
TEST(FuzzCampaign, UEIReply) { fuzz_replay::ReplayCampaign("fuzz_uei_reply", FuzzUEIReplyOneInput); }
