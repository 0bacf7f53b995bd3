// Settings files: parsing, ordering, numeric getters, time stamps, refused
// entries and saves that cannot destroy the old file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "KeyValueStore.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"

namespace {
const std::regex kStamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");

class SettingsTest : public ::testing::Test {
 protected:
  std::string File(const char* name = ".settings") { return dir.path() + "/" + name; }
  TempDir dir;
};

TEST_F(SettingsTest, ParsesSkipsCommentsTrimsAndWritesInKeyOrder) {
  WriteWholeFile(File(), "B=2\nA = 1 \n#C=3\n  # not a comment=x\nno equals sign\n=novalue\nx\n\tD\t=\t spaced value \t\n");
  KeyValueStore kv(File().c_str());
  EXPECT_FALSE(kv.IsChanged());
  EXPECT_STREQ(kv["A"], "1");
  EXPECT_STREQ(kv["B"], "2");
  EXPECT_EQ(kv["C"], nullptr);
  EXPECT_EQ(kv["#C"], nullptr);
  EXPECT_STREQ(kv["# not a comment"], "x");  // '#' only counts as the very first character
  EXPECT_STREQ(kv["D"], "spaced value");
  EXPECT_EQ(kv.Entries().size(), 4u);
  ASSERT_TRUE(kv.Save(nullptr));
  // Nothing changed, so no UPDATED_TIME; the file is rewritten in key order.
  EXPECT_EQ(ReadWholeFile(File()), "# not a comment=x\nA=1\nB=2\nD=spaced value\n");
}

TEST_F(SettingsTest, MissingFileIsCreatedWithTwoEqualStamps) {
  KeyValueStore kv(File().c_str());
  EXPECT_FALSE(kv.IsChanged());
  std::string text = ReadWholeFile(File());
  std::smatch m;
  std::regex lines("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n");
  ASSERT_TRUE(std::regex_match(text, m, lines)) << text;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_TRUE(std::regex_match(m[1].str(), kStamp)) << m[1].str();
  EXPECT_EQ(m[1].str().size(), 24u);
}

TEST_F(SettingsTest, MissingFolderKeepsEntriesInMemoryOnly) {
  std::string path = dir.path() + "/absent/.settings";
  KeyValueStore kv(path.c_str());
  EXPECT_NE(kv[KeyValueStore::KEY_CREATED_TIME], nullptr);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST_F(SettingsTest, NumericGettersParseLikeTheCLibraryAndInsertAbsentKeys) {
  WriteWholeFile(File(), "BUILD=1234.bird\nHEX=0x10\nNEG=-5\nBOOLT=true\nBOOL1=7\nD=2.5x\nEMPTY=\nWIDE=1FFFFFFFF\n");
  KeyValueStore kv(File().c_str());
  EXPECT_EQ(kv.GetInt("BUILD", -1), 1234);
  EXPECT_EQ(kv.GetInt("HEX", -1), 0);
  EXPECT_EQ(kv.GetInt("NEG", 0), -5);
  EXPECT_EQ(kv.GetHex("HEX", 0), 16u);
  EXPECT_EQ(kv.GetHex("WIDE", 0), 0xFFFFFFFFu);
  EXPECT_FALSE(kv.GetBOOL("BOOLT", true));
  EXPECT_TRUE(kv.GetBOOL("BOOL1", false));
  EXPECT_DOUBLE_EQ(kv.GetDouble("D", 0), 2.5);
  EXPECT_EQ(kv.GetInt("EMPTY", 42), 42);
  EXPECT_EQ(kv.GetString("EMPTY", "dflt"), "");
  EXPECT_EQ(kv.GetString("NOPE", "dflt"), "dflt");
  EXPECT_EQ(kv.GetString("NOPE", nullptr), "");
  EXPECT_EQ(kv["NOPE"], nullptr);  // neither GetString nor [] inserts

  EXPECT_EQ(kv.GetInt("ABSENT", 9), 9);
  EXPECT_STREQ(kv["ABSENT"], "");
  EXPECT_FALSE(kv.IsChanged());
  ASSERT_TRUE(kv.Save(nullptr));
  EXPECT_EQ(ReadWholeFile(File()).rfind("ABSENT=\nBOOL1=7\n", 0), 0u);
}

TEST_F(SettingsTest, AddFormatsAndTracksChanges) {
  KeyValueStore kv;
  EXPECT_TRUE(kv.AddHex("H", 255));
  EXPECT_STREQ(kv["H"], "0x000000FF");
  EXPECT_EQ(kv.GetHex("H", 0), 255u);
  EXPECT_TRUE(kv.Add("I", -12));
  EXPECT_STREQ(kv["I"], "-12");
  EXPECT_TRUE(kv.Add("F", 1.5));
  EXPECT_STREQ(kv["F"], "1.500000");
  std::string s = "text";
  EXPECT_TRUE(kv.Add("S", s));
  EXPECT_TRUE(kv.IsChanged());

  KeyValueStore empty;
  EXPECT_TRUE(empty.Add("K", ""));
  EXPECT_FALSE(empty.IsChanged());  // empty value for an absent key
  KeyValueStore other;
  other.Add("S", "new");
  other.Add("T", "t");
  empty.Add(other);
  EXPECT_TRUE(empty.IsChanged());
  EXPECT_STREQ(empty["S"], "new");
  EXPECT_TRUE(empty.Clear());
  EXPECT_TRUE(empty.Entries().empty());
}

TEST_F(SettingsTest, SameValueLeavesUpdatedTimeAlone) {
  WriteWholeFile(File(), "K=v\nUPDATED_TIME=old\n");
  KeyValueStore kv(File().c_str());
  kv.Add("K", "v");
  EXPECT_FALSE(kv.IsChanged());
  ASSERT_TRUE(kv.Save(nullptr));
  EXPECT_EQ(ReadWholeFile(File()), "K=v\nUPDATED_TIME=old\n");
  kv.Add("K", "w");
  ASSERT_TRUE(kv.Save(nullptr));
  EXPECT_FALSE(kv.IsChanged());
  EXPECT_TRUE(std::regex_match(kv.GetString("UPDATED_TIME", ""), kStamp));
}

TEST_F(SettingsTest, EntriesThatWouldNotReadBackAreRefused) {
  KeyValueStore kv;
  const char* badKeys[] = {"", "a=b", " lead", "trail ", "#hash", "line\nfeed"};
  for (const char* key : badKeys) EXPECT_FALSE(kv.Add(key, "v")) << "[" << key << "]";
  const char* badValues[] = {"two\nlines", " lead", "trail\t", "cr\r"};
  for (const char* value : badValues) EXPECT_FALSE(kv.Add("K", value)) << "[" << value << "]";
  EXPECT_FALSE(kv.Add("K", std::string(3000, 'x').c_str()));
  EXPECT_TRUE(kv.Entries().empty());
  EXPECT_FALSE(kv.IsChanged());
  // What is accepted survives a save and a load.
  EXPECT_TRUE(kv.Add("inner space", "a = b # c"));
  ASSERT_TRUE(kv.Save(File().c_str()));
  KeyValueStore back(File().c_str());
  EXPECT_STREQ(back["inner space"], "a = b # c");
}

TEST_F(SettingsTest, OverlongLineEndsReading) {
  WriteWholeFile(File(), "A=1\nB=2\nC=" + std::string(3000, 'c') + "\nD=4\n");
  KeyValueStore kv(File().c_str());
  EXPECT_STREQ(kv["A"], "1");
  EXPECT_STREQ(kv["B"], "2");
  EXPECT_EQ(kv["C"], nullptr);
  EXPECT_EQ(kv["D"], nullptr);
}

TEST_F(SettingsTest, SaveWithoutNameUsesDefaultInWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  KeyValueStore kv;
  kv.Add("K", "v");
  bool saved = kv.Save(nullptr);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(saved);
  std::string text = ReadWholeFile(File(".settings"));
  EXPECT_EQ(text.rfind("K=v\nUPDATED_TIME=", 0), 0u) << text;
}

// A file-size limit makes the write fail part way, as a full disk would.
TEST_F(SettingsTest, FailedSaveKeepsOldFileAndLeavesNoTemporary) {
  std::string path = File();
  WriteWholeFile(path, "A=1\nB=2\n");
  KeyValueStore kv(path.c_str());
  for (int i = 0; i < 20; ++i) kv.Add(("KEY" + std::to_string(i)).c_str(), "a value long enough to pass the limit");

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 64;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool saved = kv.Save(nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_TRUE(kv.IsChanged());
  EXPECT_EQ(ReadWholeFile(path), "A=1\nB=2\n");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), ".settings");
    entries++;
  }
  EXPECT_EQ(entries, 1);
  // Once there is room again the same store saves everything.
  ASSERT_TRUE(kv.Save(nullptr));
  KeyValueStore back(path.c_str());
  EXPECT_STREQ(back["KEY19"], "a value long enough to pass the limit");
  EXPECT_NE(back["UPDATED_TIME"], nullptr);
}
}  // namespace
