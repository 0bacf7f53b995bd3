// Replays every input that the fuzz campaign kept (fuzz/campaign/TARGET,
// written by scripts/fuzz.sh) through the targets' own entry functions, so
// the paths the campaign reached stay exercised in every build, sanitizers
// included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each target file defines the libFuzzer entry symbol, so renaming it around each include lets
// several targets link into one test binary without clashing names.
#define LLVMFuzzerTestOneInput FuzzBirdFileOneInput
#include "../fuzz/fuzz_birdfile.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzSettingsOneInput
#include "../fuzz/fuzz_settings.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzSimDeviceOneInput
#include "../fuzz/fuzz_sim_device.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzUuLinesOneInput
#include "../fuzz/fuzz_uu_lines.cpp"
#undef LLVMFuzzerTestOneInput
#define VT_FUZZ_NO_ENTRY
#include "../fuzz/fuzz_server_reply.cpp"
#undef VT_FUZZ_NO_ENTRY
#include "../fuzz/CobsFuzzTargets.h"
#include "../fuzz/LinkFuzzTarget.h"

namespace {

// Pairs a campaign folder name with the entry function that replays its inputs; the name also
// labels the parameterized test.
struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

// Each name must match a folder under fuzz/campaign, or that target's test fails on the directory
// assertion below.
const Target kTargets[] = {
    {"fuzz_birdfile", FuzzBirdFileOneInput},
    {"fuzz_settings", FuzzSettingsOneInput},
    {"fuzz_sim_device", FuzzSimDeviceOneInput},
    {"fuzz_server_reply", FuzzServerReply},
    {"fuzz_cobs_decode", cobs_fuzz::FuzzCobsDecode},
    {"fuzz_cobs_frame", cobs_fuzz::FuzzCobsFrameReceiver},
    {"fuzz_link_receive", link_fuzz::FuzzLinkReceive},
    {"fuzz_uu_lines", FuzzUuLinesOneInput},
};

// Makes gtest print a Target by its name rather than as raw bytes when a parameter shows up in
// failure output.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

class FuzzCampaign : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCampaign, KeptInputsRunClean) {
  std::filesystem::path dir = std::filesystem::path(VT_SOURCE_DIR) / "fuzz" / "campaign" / GetParam().name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing: run scripts/fuzz.sh";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  // directory_iterator yields files in no set order, so sorting makes every run replay inputs in
  // the same sequence.
  std::sort(files.begin(), files.end());
  // An empty folder fails the test instead of passing with nothing replayed.
  ASSERT_FALSE(files.empty()) << "no kept inputs in " << dir;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // EXPECT rather than ASSERT keeps replaying the remaining files after one fails, and streaming
    // the path names the failing input.
    EXPECT_EQ(GetParam().entry(input.data(), input.size()), 0) << f;
  }
}

// The name generator turns each target's name into the test name suffix, e.g.
// AllTargets/FuzzCampaign.KeptInputsRunClean/fuzz_birdfile.
INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzCampaign, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& target) { return std::string(target.param.name); });

}  // namespace
