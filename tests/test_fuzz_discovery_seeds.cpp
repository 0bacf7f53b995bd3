// Replays the UDP discovery reply target on its seeds and mutations of them,
// and pins down the reply layout on one reply read by hand.
#include <gtest/gtest.h>

#include "FuzzSeedReplay.h"

#define LLVMFuzzerTestOneInput FuzzDiscoveryReplyOneInput
#include "../fuzz/fuzz_discovery_reply.cpp"
#undef LLVMFuzzerTestOneInput

TEST(FuzzSeeds, DiscoveryReply) { fuzz_replay::Replay("fuzz_discovery_reply", FuzzDiscoveryReplyOneInput, 300); }
TEST(FuzzCampaign, DiscoveryReply) { fuzz_replay::ReplayCampaign("fuzz_discovery_reply", FuzzDiscoveryReplyOneInput); }

TEST(DiscoveryReply, FieldsComeFromTheirBytes) {
  const uint8_t reply[16] = {0x02, 0x04, 0x4A, 0x21, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0x0D, 0, 0, 0};
  linkSpec spec;
  ASSERT_TRUE(aDiscovery_ParseReply(reply, sizeof reply, 0x0A00A8C0u, &spec));
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
  EXPECT_EQ(spec.module, 4);
  EXPECT_EQ(spec.router, 4);
  EXPECT_EQ(spec.t.ip.ipPort, 0x214Au);
  EXPECT_EQ(spec.t.ip.ipAddress, 0x0A00A8C0u);
  EXPECT_EQ(spec.model, 0x0D);
  // Without byte 12 the model is unknown; without the serial number there is no device.
  ASSERT_TRUE(aDiscovery_ParseReply(reply, 12, 0x0A00A8C0u, &spec));
  EXPECT_EQ(spec.model, 0xFF);
  EXPECT_FALSE(aDiscovery_ParseReply(reply, 7, 0x0A00A8C0u, &spec));
}
