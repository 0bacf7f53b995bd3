// Settings files: parsing, ordering, numeric getters, time stamps, refused
// entries, and saves that cannot destroy the old file or what it held; the
// temporary files those saves go through.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "AtomicFile.h"
#include "KeyValueStore.h"
#include "ReadDenied.h"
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

// A line too long to be an entry is skipped; the lines after it are read,
// and a save writes it back as it was instead of dropping it.
TEST_F(SettingsTest, OverlongLineIsSkippedAndKeptOnSave) {
  const std::string longLine = "C=" + std::string(3000, 'c');
  WriteWholeFile(File(), "A=1\nB=2\n" + longLine + "\nD=4\n");
  KeyValueStore kv(File().c_str());
  EXPECT_STREQ(kv["A"], "1");
  EXPECT_STREQ(kv["B"], "2");
  EXPECT_EQ(kv["C"], nullptr);
  EXPECT_STREQ(kv["D"], "4");
  EXPECT_EQ(kv.LoadError(), "");
  kv.Add("E", "5");
  ASSERT_TRUE(kv.Save(nullptr)) << kv.SaveError();
  std::string text = ReadWholeFile(File());
  EXPECT_EQ(text.rfind("A=1\nB=2\nD=4\nE=5\nUPDATED_TIME=", 0), 0u) << text.substr(0, 80);
  EXPECT_EQ(text.substr(text.size() - longLine.size() - 2), "\n" + longLine + "\n");

  // Saved and read again: the same entries and the same kept line.
  KeyValueStore back(File().c_str());
  EXPECT_EQ(back.Entries(), kv.Entries());
  EXPECT_EQ(back.KeptLines(), std::vector<std::string>{longLine});

  // More than can be kept in memory: read, but never saved over.
  std::string huge = "A=1\nH=" + std::string(1100000, 'h') + "\nZ=26\n";
  WriteWholeFile(File(), huge);
  KeyValueStore big(File().c_str());
  EXPECT_STREQ(big["Z"], "26");
  EXPECT_NE(big.LoadError().find("line 2 of " + File() + " is too long"), std::string::npos) << big.LoadError();
  big.Add("NEW", "x");
  EXPECT_FALSE(big.Save(nullptr));
  EXPECT_NE(big.SaveError().find("left as it is"), std::string::npos) << big.SaveError();
  EXPECT_EQ(ReadWholeFile(File()), huge);
}

// A file that is there but cannot be read is never replaced: not by the
// load (which creates only missing files), not by a later save, which would
// write a file holding only what was added since.
TEST_F(SettingsTest, UnreadableFileIsNeverReplaced) {
  const std::string original = "CREATED_TIME=then\nLATEST_DOWNLOAD=250.bird\nUPDATED_TIME=then\n";
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  struct Case {
    const char* name;
    const char* because;
  } cases[] = {{"access refused", "Permission denied"}, {"too many open files", "Too many open files"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWholeFile(File(), original));
    KeyValueStore kv;
    if (std::string(c.name) == "access refused") {
      ReadDenied denied(File(), {dir.path()});
      ASSERT_TRUE(denied.ok());
      kv.Load(File().c_str());
      kv.Add("LATEST_DOWNLOAD", "300.bird");
      EXPECT_FALSE(kv.Save(nullptr));
    } else {
      // The next descriptor is the last one allowed: opening the file fails.
      int probe = dup(0);
      ASSERT_GE(probe, 0);
      close(probe);
      struct rlimit few = files;
      few.rlim_cur = static_cast<rlim_t>(probe);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
      kv.Load(File().c_str());
      setrlimit(RLIMIT_NOFILE, &files);
      // The limit is gone, but what the file holds was never read.
      kv.Add("LATEST_DOWNLOAD", "300.bird");
      EXPECT_FALSE(kv.Save(nullptr));
    }
    EXPECT_EQ(kv.LoadError(), "cannot read " + File() + ": " + c.because);
    EXPECT_NE(kv.SaveError().find(c.because), std::string::npos) << kv.SaveError();
    EXPECT_TRUE(kv.IsChanged());
    EXPECT_EQ(ReadWholeFile(File()), original);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename(), ".settings");

    // Readable again: loaded and saved as usual.
    KeyValueStore again(File().c_str());
    EXPECT_EQ(again.LoadError(), "");
    again.Add("LATEST_DOWNLOAD", "300.bird");
    EXPECT_TRUE(again.Save(nullptr));
    EXPECT_NE(ReadWholeFile(File()).find("CREATED_TIME=then\nLATEST_DOWNLOAD=300.bird\n"), std::string::npos);
  }
}

// A settings file that is a symbolic link stays one: the save goes to the
// file it leads to.
TEST_F(SettingsTest, SymbolicLinkIsSavedThrough) {
  ASSERT_EQ(mkdir((dir.path() + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/device").c_str(), 0755), 0);
  const std::string target = dir.path() + "/real/shared.settings";
  ASSERT_TRUE(WriteWholeFile(target, "A=1\n"));
  struct Case {
    const char* name;
    std::string linkText;
  } cases[] = {{"relative", "../real/shared.settings"}, {"absolute", target}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir.path() + "/device/.settings";
    unlink(link.c_str());
    ASSERT_EQ(symlink(c.linkText.c_str(), link.c_str()), 0);
    KeyValueStore kv(link.c_str());
    EXPECT_STREQ(kv["A"], "1");
    kv.Add(c.name, "yes");
    ASSERT_TRUE(kv.Save(nullptr)) << kv.SaveError();
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::string text = ReadWholeFile(target);
    EXPECT_EQ(text.rfind("A=1\n", 0), 0u) << text;
    EXPECT_NE(text.find(std::string(c.name) + "=yes\n"), std::string::npos) << text;
  }
  // A link to a file that does not exist yet: the load creates the file
  // the link leads to.
  const std::string link = dir.path() + "/device/.settings";
  unlink(link.c_str());
  ASSERT_EQ(symlink("../real/new.settings", link.c_str()), 0);
  KeyValueStore fresh(link.c_str());
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/real/new.settings").rfind("CREATED_TIME=", 0), 0u);
  size_t count = 0;
  for (const char* folder : {"/real", "/device"})
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + folder)) {
      (void)e;
      count++;
    }
  EXPECT_EQ(count, 3u) << "no temporary file is left";
}

// Temporary names say which process wrote them; a cleanup removes what a
// killed writer left and keeps what a running one is writing.
TEST_F(SettingsTest, TemporaryFilesOfGoneWritersAreRemoved) {
  // A process that is certainly gone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string self = std::to_string(getpid());

  PendingFile pending;
  ASSERT_EQ(pending.Write(File("250.bird"), "new", 3), aErrNone);
  const std::string pendingName = std::filesystem::path(pending.TemporaryPath()).filename();
  EXPECT_TRUE(IsTemporaryFileName(pendingName, "250.bird", nullptr)) << pendingName;
  EXPECT_EQ(pendingName.rfind(".250.bird.tmp." + self + ".", 0), 0u) << pendingName;
  PendingFile second;
  ASSERT_EQ(second.Write(File("250.bird"), "other", 5), aErrNone);
  EXPECT_NE(second.TemporaryPath(), pending.TemporaryPath());

  const std::vector<std::string> removed = {
      ".250.bird.tmp." + gone + ".aB3dE5",   // writer killed
      ".settings.tmp." + gone + ".Zz9Yy8",   // a settings save killed
      ".250.bird.tmp." + self + ".qQ1wW2",   // this process id, but not this process's file
      ".250.bird.download",                  // left by earlier versions
      ".250.bird.download.tmp.AbC123",
      ".settings.tmp.XyZ789",
      ".300.bird.tmp.1.oldold",              // a running process, but two days old
  };
  const std::vector<std::string> kept = {
      ".250.bird.tmp.1.rUnNiN",  // process 1 always runs
      "250.bird", ".settings", "notes.tmp.123.abcdef", ".hidden", "x.bird.tmp.12.short",
  };
  for (const auto& name : removed) ASSERT_TRUE(WriteWholeFile(File(name.c_str()), "left over"));
  for (const auto& name : kept) ASSERT_TRUE(WriteWholeFile(File(name.c_str()), "keep"));
  struct timespec old[2] = {{time(nullptr) - 2 * 24 * 3600, 0}, {time(nullptr) - 2 * 24 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, File(".300.bird.tmp.1.oldold").c_str(), old, 0), 0);

  // Only the temporary files of one file.
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.path(), ".settings"), 2u);
  EXPECT_FALSE(std::filesystem::exists(File(".settings.tmp.XyZ789")));
  EXPECT_TRUE(std::filesystem::exists(File(".250.bird.download")));
  // The whole folder.
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.path()), removed.size() - 2);
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(File(name.c_str()))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(File(name.c_str()))) << name;
  EXPECT_TRUE(std::filesystem::exists(pending.TemporaryPath()));
  EXPECT_TRUE(std::filesystem::exists(second.TemporaryPath()));

  // Both writers of one file get their turn; nothing is left behind.
  ASSERT_EQ(pending.Commit(), aErrNone);
  ASSERT_EQ(second.Commit(), aErrNone);
  EXPECT_EQ(ReadWholeFile(File("250.bird")), "other");
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.path()), 0u);
  std::string leftover = second.TemporaryPath();
  {
    PendingFile dropped;
    ASSERT_EQ(dropped.Write(File("250.bird"), "dropped", 7), aErrNone);
    leftover = dropped.TemporaryPath();
  }
  EXPECT_FALSE(std::filesystem::exists(leftover)) << "an uncommitted file is removed";
  EXPECT_EQ(ReadWholeFile(File("250.bird")), "other");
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
