// -L, -C and -I end to end: birdtool builds the images, the updater runs as
// a separate process on a temporary store (-i), never the home directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"

namespace {
// Converts the bytes to a std::string of the same length, so WriteWholeFile writes them unchanged,
// zero bytes included. The image builders below produce byte vectors.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Each TEST_F gets a fresh fixture, so every test starts with its own empty temporary store in dir
// and nothing carries over between tests.
class CliStoreTest : public ::testing::Test {
 protected:
  // Puts the build-tree updater in front as the program and appends "-i <temp dir>", so every
  // updater run here reads and writes the temporary store. args is taken by value, so the caller's
  // list is left alone.
  RunResult Updater(std::vector<std::string> args) {
    args.insert(args.begin(), BuildTreeProgram("updater"));
    args.push_back("-i");
    args.push_back(dir.path());
    return RunProgram(args);
  }
  // Unlike Updater, adds no -i: birdtool only writes the file named by -o.
  RunResult Birdtool(std::vector<std::string> args) {
    args.insert(args.begin(), BuildTreeProgram("birdtool"));
    return RunProgram(args);
  }
  // birdtool image with the given build and version in a device folder.
  void StoreImage(const std::string& serial, const std::string& build, const std::string& version) {
    // Lays the image out as <store>/updater/<serial>/<build>.bird, the layout that -L and -I read
    // back.
    std::string folder = dir.path() + "/updater/" + serial;
    // mkdir makes one level at a time, so the parent comes first. Both results are ignored, so a
    // second image for the same serial still works when the folder is already there.
    mkdir((dir.path() + "/updater").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    // --firmware-pattern ADDR:LENGTH gives a 64-byte firmware block at address 0. Only build and
    // version matter to the listings.
    RunResult r = Birdtool({"-o", folder + "/" + build + ".bird", "--firmware-pattern", "0:64", "--build", build,
                            "--version", version, "--serial", serial, "--model", "VT-Hub"});
    // ASSERT inside a helper returns only from the helper, so the calling test keeps running after
    // a failure here.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Joins a file name onto the temporary directory.
  std::string Path(const char* name) { return dir.path() + "/" + name; }
  TempDir dir;
};

TEST_F(CliStoreTest, CheckReportsEverythingAboutAGoodImage) {
  // A 40-byte loader. -C later reports its block as 44 bytes: the payload plus its 4-byte address,
  // just as the firmware block shows 256 + 4 = 260.
  WriteWholeFile(Path("loader.bin"), std::string(40, 'L'));
  // Serial 0 together with --serial-offsets makes a generic image, which -C reports with both
  // offsets. The flags value 2 shows up on the firmware row.
  RunResult made = Birdtool({"-o", Path("img.bird"), "--loader", "0x10000000:" + Path("loader.bin"), "--flags", "2",
                             "--firmware-pattern", "0:256", "--build", "1234", "--version", "2.10.3", "--model",
                             "VT-Hub", "--serial", "0", "--serial-offsets", "0x100:0x200", "--loader-start",
                             "0x10000004"});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult r = Updater({"-C", "-f", Path("img.bird")});
  EXPECT_EQ(r.status, 0) << r.err;
  // A well-formed image gives no warnings, so standard error stays empty.
  EXPECT_EQ(r.err, "");
  // Each expected line is searched as a substring. The Blocks line and the checksum line are
  // matched only up to the parts this test fixes. Block rows read index, type with its code,
  // flags, size and address, with "-" for blocks that have no address.
  for (const char* line : {
           "Header:          OK (signature \"bird\", format version 0x0101)\n",
           "Blocks:          5 parsed, 5 reported, body ",
           "  1   LOADER(0)          0     44         0x10000000\n",
           "  2   FIRMWARE(1)        2     260        0x00000000\n",
           "  3   INFO(4)            0     64         -\n",
           "  4   SERIAL_OFFSETS(2)  0     8          -\n",
           "  5   LOADER_START(5)    0     4          -\n",
           "Build:           1234\n",
           "Version:         2.10.3\n",
           "Serial number:   00000000\n",
           "Model:           VT-Hub\n",
           "Generic image:   yes (serial number at 0x00000100, descriptor at 0x00000200)\n",
           "Loader start:    0x10000004\n",
           "File checksum:   ",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST_F(CliStoreTest, CheckFailuresAndWarnings) {
  // Fails at the signature check.
  WriteWholeFile(Path("junk.bird"), "junk file");
  // Passes the header check (signature and format version 0x0101, as reported above) but the body
  // does not decompress.
  WriteWholeFile(Path("badzlib.bird"), std::string("bird\x01\x01", 6) + "not a zlib stream");
  BirdWriter extra;
  extra.AddFirmware(0, BirdWriter::Pattern(16, 1));
  std::vector<uint8_t> body = extra.Body();
  // One byte past a complete body: -C still succeeds and warns with the leftover count.
  body.push_back(0xEE);
  WriteBytes(Path("extra.bird"), BirdWriter::Wrap(body));
  BirdWriter shortBlock;
  // A type 1 (firmware) block with only two bytes, shorter than its 4-byte address. The
  // loader-start block after it must still be parsed, as checked at the end of this test.
  shortBlock.AddRaw(1, {0x00, 0x10});
  shortBlock.AddLoaderStart(0x2000);
  WriteBytes(Path("short.bird"), shortBlock.Image());
  // Two blocks, but the count says one: the second hides behind the count.
  BirdWriter two;
  two.AddFirmware(0, BirdWriter::Pattern(16, 1));
  two.AddFirmware(0x100, BirdWriter::Pattern(16, 2));
  std::vector<uint8_t> hidden = two.Body();
  // Byte 3 of the body is where this image keeps the block count. Setting it to 1 hides the second
  // firmware block from the count, while the parser still finds that block.
  hidden[3] = 1;
  WriteBytes(Path("hidden.bird"), BirdWriter::Wrap(hidden));
  BirdWriter overlapping;
  // 0x200 bytes from 0 and 0x10 bytes from 0x100 share 0x100-0x10F, the ranges the expected
  // warning names.
  overlapping.AddFirmware(0, BirdWriter::Pattern(0x200, 1));
  overlapping.AddFirmware(0x100, BirdWriter::Pattern(0x10, 2));
  WriteBytes(Path("overlap.bird"), overlapping.Image());
  std::vector<uint8_t> unsummed = extra.Body();
  // Drops the last four bytes of the body, the checksum after the last block, and leaves one
  // firmware block intact.
  unsummed.resize(unsummed.size() - 4);
  WriteBytes(Path("nochecksum.bird"), BirdWriter::Wrap(unsummed));

  // status is the expected exit code. errHas and outHas are substrings to find; an empty one
  // always matches, because find("") returns 0.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errHas;
    std::string outHas;
  } cases[] = {
      {"no file", {"-C"}, 1, "-C must specify the BIRD file to check via -f", ""},
      {"missing file", {"-C", "-f", Path("missing.bird")}, 1, "BIRD file not found: " + Path("missing.bird"), ""},
      {"bad header", {"-C", "-f", Path("junk.bird")}, 1,
       "Invalid BIRD file header in " + Path("junk.bird") + " (first bytes: 6A 75 6E 6B 20 66)", ""},
      {"bad zlib", {"-C", "-f", Path("badzlib.bird")}, 1, "Bad compressed body in BIRD file", ""},
      {"extra byte", {"-C", "-f", Path("extra.bird")}, 0, "Warning: data size mismatch (1 bytes remaining)",
       "Information:     none"},
      {"short block", {"-C", "-f", Path("short.bird")}, 0, "too short for its address",
       "FIRMWARE(1)        0     2          (too short)"},
      {"block count too low", {"-C", "-f", Path("hidden.bird")}, 0,
       "Warning: the body holds 1 more block than the 1 its block count states", "1 parsed, 1 reported"},
      {"overlapping firmware blocks", {"-C", "-f", Path("overlap.bird")}, 0,
       "Warning: firmware blocks 1 (0x00000000-0x000001FF) and 2 (0x00000100-0x0000010F) overlap at 0x00000100; "
       "this image cannot be sent to a device",
       "2 parsed, 2 reported"},
      {"no checksum", {"-C", "-f", Path("nochecksum.bird")}, 0,
       "Warning: the image has no checksum after its last block", "1 parsed, 1 reported"},
  };
  for (const Case& c : cases) {
    // Each case is a separate updater process on the same store.
    RunResult r = Updater(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << c.name << "\n" << r.out;
  }
  // The short firmware block does not stop parsing: the loader start after it is still reported.
  RunResult r = Updater({"-C", "-f", Path("short.bird")});
  EXPECT_NE(r.out.find("Loader start:    0x00002000"), std::string::npos) << r.out;
}

TEST_F(CliStoreTest, ListLocalShowsStoredVersionsNewestFirst) {
  // Builds and versions go in opposite orders, so sorting by build, by string or by version each
  // gives a different result.
  StoreImage("40F5849A", "300", "2.9.15");
  StoreImage("40F5849A", "200", "2.10.3");
  StoreImage("40F5849A", "100", "10.0.0");
  // A .bird file that is not an image still appears, under its name without the extension and with
  // an empty version.
  WriteWholeFile(dir.path() + "/updater/40F5849A/notes.bird", "not an image");
  RunResult r = Updater({"-L", "-d", "40F5849A"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Newest first, comparing version numbers part by part: 10.0.0 > 2.10.3 > 2.9.15. Plain string
  // order would put 2.9.15 first and 10.0.0 last. Columns are padded to 15 and split by a tab.
  std::string expected =
      "Build List for device [40F5849A]:\n\n"
      "Build          \tVersion        \n"
      "100            \t10.0.0         \n"
      "200            \t2.10.3         \n"
      "300            \t2.9.15         \n"
      "notes          \t               \n";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;

  // An unknown device is not an error for -L: exit 0 with a message.
  RunResult none = Updater({"-L", "-d", "1234ABCD"});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("No builds found for device [1234ABCD]"), std::string::npos) << none.out;
}

TEST_F(CliStoreTest, InfoShowsSettingsAndBuilds) {
  StoreImage("0000ABCD", "42", "1.2.3");
  // .settings holds KEY=VALUE lines, which -I prints as indented, padded columns.
  WriteWholeFile(dir.path() + "/updater/0000ABCD/.settings",
           "CREATED_TIME=Thu Dec 10 01:14:38 2026\nLATEST_DOWNLOAD=42.bird\n"
           "LAST_DOWNLOAD_DATE=Thu Dec 10 01:15:00 2026\nUPDATED_TIME=Thu Dec 10 01:15:00 2026\n");
  // A device folder with no .settings, for the store-wide summary below.
  mkdir((dir.path() + "/updater/11112222").c_str(), 0755);

  // "ABCD" finds the folder 0000ABCD, so -d does not need the full eight-digit serial.
  RunResult r = Updater({"-I", "-d", "ABCD"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line : {"Stored information for device [0000ABCD]", "  LATEST_DOWNLOAD      42.bird\n",
                           "  CREATED_TIME         Thu Dec 10 01:14:38 2026\n", "42             \t1.2.3          \n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  // With -I, a device that has no folder is an error: exit 1, naming the store path searched.
  RunResult missing = Updater({"-I", "-d", "DEADBEEF"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No stored information for device DEADBEEF in " + dir.path() + "/updater"),
            std::string::npos)
      << missing.err;

  // Without -d, -I gives one line per device folder. Missing settings show as "none (none)".
  RunResult all = Updater({"-I"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("0000ABCD  latest download: 42.bird (Thu Dec 10 01:15:00 2026)  latest transfer: none (none)\n"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("11112222  latest download: none (none)"), std::string::npos) << all.out;
  // Viewing gives a folder without settings no file.
  struct stat st;
  // Reading must not create a .settings file for a folder that had none.
  EXPECT_NE(stat((dir.path() + "/updater/11112222/.settings").c_str(), &st), 0);

  // A second, empty store. The program is run directly rather than through Updater, which always
  // points at dir.
  TempDir emptyStore;
  RunResult empty = RunProgram({BuildTreeProgram("updater"), "-I", "-i", emptyStore.path()});
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.out.find("No devices in the store at"), std::string::npos);
}

// Image fields, settings and versions may hold any bytes; none reaches the
// terminal raw.
TEST_F(CliStoreTest, OutsideTextIsShownEscaped) {
  // The version carries an escape byte, which the listing must show as \x1B.
  StoreImage("0000ABCD", "42", "1.2\x1b[2J");
  // Settings values with escape, bell and a CR before the line end, plus a NOTE line without '='.
  // All must come out escaped.
  WriteWholeFile(dir.path() + "/updater/0000ABCD/.settings",
                 "LATEST_DOWNLOAD=42.bird\x1b]0;owned\x07\nNOTE\x1b=x\r\n");
  // The model field of a standalone image gets the same treatment under -C.
  RunResult c = Birdtool({"-o", Path("odd.bird"), "--firmware-pattern", "0:64", "--build", "7", "--version",
                          "1.0.0", "--model", "VT\x1b[31mHub"});
  ASSERT_EQ(c.status, 0) << c.err;
  struct {
    std::vector<std::string> args;
    std::vector<std::string> outHas;
  } cases[] = {
      {{"-C", "-f", Path("odd.bird")}, {"Model:           VT\\x1B[31mHub\n"}},
      {{"-L", "-d", "ABCD"}, {"42             \t1.2\\x1B[2J"}},
      {{"-I", "-d", "ABCD"}, {"  LATEST_DOWNLOAD      42.bird\\x1B]0;owned\\x07\n", "  NOTE\\x1B"}},
      {{"-I"}, {"latest download: 42.bird\\x1B]0;owned\\x07 ("}},
  };
  for (const auto& k : cases) {
    RunResult r = Updater(k.args);
    EXPECT_EQ(r.status, 0) << k.args[0] << r.err;
    for (const std::string& text : k.outHas) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // No raw escape or bell byte may reach standard output in any command.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << k.args[0] << ": raw escape in\n" << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << k.args[0];
  }
}

TEST_F(CliStoreTest, InspectionRunsOnlyWhenNoOtherCommandDid) {
  StoreImage("0000ABCD", "42", "1.2.3");
  // With -L given, neither -I nor -C runs: there is no stored-information output and no complaint
  // about -C lacking -f.
  RunResult r = Updater({"-L", "-I", "-C", "-d", "ABCD"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Stored information"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("-C must specify"), std::string::npos) << r.err;
}

TEST_F(CliStoreTest, BirdtoolRejectsBadInput) {
  // 20000 zero bytes, a payload birdtool refuses as too repetitive (the "eightfold" message).
  WriteWholeFile(Path("zeros.bin"), std::string(20000, '\0'));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string errHas;
    int status;  // 2: a bad command line; 1: the image cannot be made
  } cases[] = {
      {"no output", {"--firmware-pattern", "0:4"}, "no output file", 2},
      {"unknown option", {"-o", Path("x.bird"), "--bogus", "1"}, "unknown option --bogus", 2},
      {"missing value", {"-o"}, "needs a value", 2},
      {"bad address", {"-o", Path("x.bird"), "--firmware-pattern", "zz:4"}, "bad ADDR", 2},
      {"missing payload file", {"-o", Path("x.bird"), "--firmware", "0:" + Path("nope")}, "cannot read payload", 1},
      {"long version", {"-o", Path("x.bird"), "--version", "1234567890123456"}, "at most 15 characters", 2},
      {"bad serial", {"-o", Path("x.bird"), "--serial", "xyz"}, "bad serial number", 2},
      {"bad flags", {"-o", Path("x.bird"), "--flags", "8"}, "flags must be 0 to 7", 2},
      {"too repetitive", {"-o", Path("x.bird"), "--firmware", "0:" + Path("zeros.bin")}, "eightfold", 1},
      {"directory as payload", {"-o", Path("x.bird"), "--firmware", "0:" + dir.path()}, "not a regular file", 1},
      {"pattern too long", {"-o", Path("x.bird"), "--firmware-pattern", "0:0xFFFFFFFF"}, "above 64 MiB", 2},
      {"sign", {"-o", Path("x.bird"), "--loader-start", "-1"}, "bad address", 2},
      {"hex digits without 0x", {"-o", Path("x.bird"), "--loader-start", "1F"}, "bad address", 2},
  };
  // Each case is its own birdtool process, checked for both the exit code and the error text.
  for (const Case& c : cases) {
    RunResult r = Birdtool(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.name << ": " << r.err;
  }
  struct stat st;
  // None of the failing runs may leave x.bird behind, including those that got as far as reading
  // payloads.
  EXPECT_NE(stat(Path("x.bird").c_str(), &st), 0);
  EXPECT_EQ(Birdtool({"--help"}).status, 0);

  // Numbers are decimal (a leading 0 included) or 0x-hexadecimal.
  RunResult made = Birdtool({"-o", Path("n.bird"), "--firmware-pattern", "0x10:016",
                             "--loader-start", "0100", "--build", "0x20"});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult r = Updater({"-C", "-f", Path("n.bird")});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line : {"FIRMWARE(1)        0     20         0x00000010", "Loader start:    0x00000064",
                           "Build:           32\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}
}  // namespace

// A storage directory where the store cannot be made says why. Root makes
// folders anywhere, so as root the updater runs as an unprivileged user.
TEST_F(CliStoreTest, StoreThatCannotBeMadeNamesTheCause) {
  std::string locked = Path("locked");
  // 0555 lets the updater enter locked but not create locked/updater inside it.
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  // The unprivileged user below must be able to pass through the temporary directory to reach
  // locked.
  chmod(dir.path().c_str(), 0755);
  std::vector<std::string> argv;
  // Root ignores permission bits, so under root the updater runs through setpriv as uid and gid
  // 65534 with no supplementary groups.
  if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.insert(argv.end(), {BuildTreeProgram("updater"), "-I", "-i", locked});
  RunResult r = RunProgram(argv);
  EXPECT_EQ(r.status, 1);
  // The message names the full store path and the system's reason.
  EXPECT_NE(r.err.find("Could not find updater directory at " + locked + "/updater: Permission denied\n"),
            std::string::npos)
      << r.err;
}
