// Reading update server replies and base64, without a network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "UpdateServerRequest.h"
#include "base64.h"

#define VT_FUZZ_NO_ENTRY
#include "../fuzz/fuzz_server_reply.cpp"
#include "FuzzSeedReplay.h"

using USR = UpdateServerRequest;
using Lines = std::vector<std::string>;

namespace {
// Decodes through base64_decode and reports success through *ok, so the tables below can check
// refusals and decoded bytes with one call. A refused input gives an empty string, so callers look
// at *ok rather than at the result.
std::string decode(const std::string& text, bool* ok) {
  // Starts nonzero, so a success that never set the length would not look like an empty decode.
  size_t n = 12345;
  unsigned char* out = base64_decode(text.data(), text.size(), &n);
  *ok = out != nullptr;
  if (!out) return "";
  // Built with the explicit length, so zero bytes inside the result (the "AP8A" case) are kept.
  std::string result(reinterpret_cast<char*>(out), n);
  // Reads the byte just past the decoded length, so the returned buffer must hold at least n + 1
  // bytes.
  EXPECT_EQ(out[n], 0) << "decoded bytes are followed by a terminating zero";
  free(out);
  return result;
}
}  // namespace

TEST(Base64, DecodesValidTextAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"QUJD", true, "ABC"},
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"AP8A", true, std::string("\x00\xff\x00", 3)},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"QUJDR", false, ""},     // length not a multiple of 4
      {"QUJ", false, ""},
      {"QU D", false, ""},      // white space
      {"QUJD\n", false, ""},
      {"QU-D", false, ""},      // URL-safe alphabet is not this one
      {"QU*D", false, ""},
      {"Q===", false, ""},      // too much padding
      {"Q=JD", false, ""},      // padding inside
      {"QU=D", false, ""},
      {"====", false, ""},
      {std::string("QU\0D", 4), false, ""},
  };
  // For refused inputs only the flag is compared; whatever bytes came back are not checked.
  for (const Case& c : cases) {
    bool ok = false;
    std::string bytes = decode(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << "[" << c.text << "]";
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << "[" << c.text << "]";
    }
  }
}

// Padding fills the text to a multiple of four characters. For "ABCD", three bytes make "QUJD" and
// the fourth byte alone makes "RA==".
TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}};
  for (const Case& c : cases) {
    size_t n = 0;
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), &n);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), c.text);
    EXPECT_EQ(text[n], 0);
    free(text);
  }
  // All 256 byte values, so every character of the alphabet and the zero byte go through encode
  // and decode.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  size_t n = 0;
  char* text = base64_encode(reinterpret_cast<const unsigned char*>(all.data()), all.size(), &n);
  bool ok = false;
  EXPECT_EQ(decode(std::string(text, n), &ok), all);
  EXPECT_TRUE(ok);
  free(text);
}

TEST(ServerReply, LinesSplitAtLineFeedsSkippingEmptyOnes) {
  // Splits only at '\n' and drops empty pieces, so a '\r' stays on the end of its line.
  EXPECT_EQ(USR::SplitReplyLines("ok\n\n\n1234;2.1.0\r\nx\n"), (Lines{"ok", "1234;2.1.0\r", "x"}));
  EXPECT_EQ(USR::SplitReplyLines(""), Lines{});
  EXPECT_EQ(USR::SplitReplyLines("\n\nok"), Lines{"ok"});
}

TEST(ServerReply, OnlyALowerCaseOkFirstLineIsSuccess) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {{"ok\n", true}, {"okay\n", true}, {"ok whatever\nmore", true}, {"ok", true},
               {"OK\n", false}, {"Ok\n", false}, {"o\nk\n", false}, {"", false}, {"error\nok\n", false}};
  // "okay" and "ok whatever" pass, so only the first two characters of the first line are
  // compared. "error\nok" fails because the second line is never looked at.
  for (const Case& c : cases) EXPECT_EQ(USR::ReplyIsOk(USR::SplitReplyLines(c.body)), c.ok) << c.body;
}

TEST(ServerReply, QueryBuildLeavesMissingOutputsAlone) {
  std::string build = "old", firmware = "oldfw";
  USR::ParseQueryBuild({"ok"}, build, firmware);
  EXPECT_EQ(build, "old");
  EXPECT_EQ(firmware, "oldfw");
  USR::ParseQueryBuild({"ok", "1234"}, build, firmware);
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(firmware, "oldfw");
  USR::ParseQueryBuild({"ok", "1300", "vtfw-1300\r"}, build, firmware);
  EXPECT_EQ(build, "1300");
  EXPECT_EQ(firmware, "vtfw-1300");
}

TEST(ServerReply, BuildListEntries) {
  std::map<std::string, std::string> builds;
  // "x" gives no entry, and "1300" has no ';' and gets an empty version. The second "1234" line
  // does not replace the first, a trailing '\r' is dropped, and ";;5;3.0.0;junk" skips its leading
  // empty fields.
  USR::ParseBuildList({"ok", "1234;2.1.0", "x", "1300", "1234;9.9.9", "77;1.0.0\r", ";;5;3.0.0;junk"}, builds);
  EXPECT_EQ(builds, (std::map<std::string, std::string>{
                        {"1234", "2.1.0"}, {"1300", ""}, {"77", "1.0.0"}, {"5", "3.0.0"}}));
}

TEST(ServerReply, RecoveryInfoNumbers) {
  unsigned serial = 1, build = 2;
  // The serial is read as hexadecimal in either case. The build's base follows its prefix: "010"
  // is octal 8 and "0x20" is 32.
  USR::ParseRecoveryInfo({"ok", "00abCDEF", "010"}, &serial, &build);
  EXPECT_EQ(serial, 0x00ABCDEFu);
  EXPECT_EQ(build, 8u);  // octal
  USR::ParseRecoveryInfo({"ok", "1234", "0x20"}, &serial, &build);
  EXPECT_EQ(build, 32u);
  // Reset to known values so the next call, with no number lines, can be seen to change nothing.
  serial = 7, build = 9;
  USR::ParseRecoveryInfo({"ok"}, &serial, &build);
  EXPECT_EQ(serial, 7u);
  EXPECT_EQ(build, 9u);
}

TEST(ServerReply, DeviceTokenNeedsThreePartsOfTwoCharacters) {
  struct Case {
    Lines lines;
    bool ok;
    std::string token;
  } cases[] = {
      {{"ok", "aa.bb.cc"}, true, "aa.bb.cc"},
      {{"ok", "aa.bb.cc\r"}, true, "aa.bb.cc"},
      {{"ok", "aa.bb.cc.dd"}, true, "aa.bb.cc.dd"},
      {{"ok", "aa.bbcc"}, false, ""},
      {{"ok", "a.bb.cc"}, false, ""},
      {{"ok", "aa.b.cc"}, false, ""},
      {{"ok", "aa.bb.c"}, false, ""},
      {{"ok", "aa..cc"}, false, ""},
      {{"ok"}, false, ""},
  };
  for (const Case& c : cases) {
    std::string token;
    // Prints the token line when the assertion fails; the case with no such line prints nothing.
    EXPECT_EQ(USR::ParseDeviceJWT(c.lines, token), c.ok) << (c.lines.size() > 1 ? c.lines[1] : "");
    if (c.ok) {
      EXPECT_EQ(token, c.token);
    }
  }
}

// The fuzz target's own checks, over its hand-made seeds (fuzz/corpus), which
// reach each parser.
TEST(ServerReply, FuzzSeedsRunClean) {
  std::vector<fuzz_replay::Bytes> seeds = fuzz_replay::Corpus("fuzz_server_reply");
  // Stops here so that an empty or missing corpus cannot pass as a clean run.
  ASSERT_FALSE(seeds.empty()) << "no seeds in fuzz/corpus/fuzz_server_reply";
  // FuzzServerReply comes from the fuzz source included above with its entry point turned off.
  // Each seed must make it return 0.
  for (const fuzz_replay::Bytes& s : seeds) EXPECT_EQ(FuzzServerReply(s.data(), s.size()), 0);
}
