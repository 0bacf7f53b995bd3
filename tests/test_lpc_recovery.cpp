// LPC recovery: the procedures against the simulated boot loader on a pty,
// and -N / -U -t RECOVER end to end with the updater as a child process, the
// bundled update server on loopback and the simulated chip in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "BirdWriter.h"
#include "LpcRecoveryFixture.h"
#include "NXPSerial.h"
#include "SimLpcIsp.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"
#include "UpdaterJson.h"
#include "UpdaterRecovery.h"

namespace {

typedef std::chrono::steady_clock Clock;
long MsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool show) override { progressOn = show; }
  void update_progress(double fraction, const char*) override { lastFraction = fraction; }
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { info += std::string(text) + "\n"; }
  void error_message(const char* text) override { errors += std::string(text) + "\n"; }
  std::string info, errors;
  bool progressOn = false;
  double lastFraction = 0;
};

struct Block {
  uint32_t address;
  std::vector<uint8_t> code;
};

BirdFile LoadImage(const std::string& dir, const std::vector<Block>& blocks, bool generic = false) {
  BirdWriter w;
  for (const Block& b : blocks) w.AddFirmware(b.address, b.code);
  w.AddInfo(77, "1.2.3", 0x00C0FFEE, "VT-LPC");
  if (generic) w.AddSerialOffsets(0x100, 0x200);
  std::string path = dir + "/image.bird";
  EXPECT_EQ(w.WriteFile(path), aErrNone);
  return BirdFile(path.c_str());
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + long(at), v.begin() + long(at + n));
}

// The copy commands (W, P, C, G) the chip received, in order.
std::vector<std::string> ProgrammingCommands(const SimLpcIsp& sim) {
  std::vector<std::string> out;
  for (const std::string& c : sim.commands())
    if (c[0] == 'W' || c[0] == 'P' || c[0] == 'C' || c[0] == 'G' || c[0] == 'B') out.push_back(c);
  return out;
}

class LpcRecoveryTest : public ::testing::Test {
 protected:
  void Start(SimLpcIspConfig config = SimLpcIspConfig()) {
    sim.reset(new SimLpcIsp(config));
    ASSERT_TRUE(sim->start());
    port = sim->path();
  }
  // As the orchestration does: identify at the identification speed, then
  // program.
  bool Recover(BirdFile& image, unsigned baud = 115200) {
    Fingerprint f;
    if (!_get_fingerprint_lpc(port, kRecoveryIdentifyBaud, f)) return false;
    return _recover_firmware_lpc(display, image, port, baud, f);
  }
  TempDir dir;
  std::unique_ptr<SimLpcIsp> sim;
  std::string port;
  RecordingDisplay display;
};

// 10000 code bytes at 0 and a block of 4 code bytes: chunks of 4096, 4096 and
// 1808 bytes copied with 4096 each to sectors 0, 1 and 2; the last chunk is
// padded with 0xFF (not stale RAM); the short block is not written.
TEST_F(LpcRecoveryTest, TenThousandBytesAndATrailingShortBlock) {
  Start();
  std::vector<uint8_t> code = BirdWriter::Pattern(10000, 3);
  ASSERT_TRUE(BirdWriter::PatchLpcVectorChecksum(code));
  BirdFile image = LoadImage(dir.path(), {{0, code}, {0x20000, {1, 2, 3, 4}}});
  ASSERT_TRUE(Recover(image)) << display.errors;
  const std::string ram = std::to_string(NXPSerialClass::WRITE_ADDRESS);
  std::vector<std::string> expected = {
      "P 0 29", "W " + ram + " 4096", "P 0 0", "C 0 " + ram + " 4096",    "W " + ram + " 4096",
      "P 1 1",  "C 4096 " + ram + " 4096", "W " + ram + " 4096", "P 2 2", "C 8192 " + ram + " 4096",
      "G 0 T"};
  std::vector<std::string> got = ProgrammingCommands(*sim);
  // Reading back happens between the last copy and the start.
  got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& c) { return c[0] == 'R'; }), got.end());
  EXPECT_EQ(got, expected);
  std::vector<uint8_t> flash = sim->flash();
  EXPECT_EQ(Slice(flash, 0, 10000), code);
  EXPECT_EQ(Slice(flash, 10000, 12288 - 10000), std::vector<uint8_t>(2288, 0xFF));
  EXPECT_EQ(Slice(flash, 0x20000, 4), std::vector<uint8_t>(4, 0xFF));
  EXPECT_NE(display.info.find("Transferring firmware block 1 of 1, 10000 bytes\n"), std::string::npos) << display.info;
  EXPECT_NE(display.info.find("Transferred 1 blocks, 10000 total bytes\nRebooting Device\n"), std::string::npos)
      << display.info;
  EXPECT_EQ(sim->startedAt(), 0);
  EXPECT_FALSE(display.progressOn);
}

struct SectorCase {
  uint32_t address;
  size_t length;
  std::vector<std::string> prepares;
};

// The prepared sectors cover every sector the rounded-up copy reaches.
TEST_F(LpcRecoveryTest, PreparedSectorsCoverEachCopy) {
  const SectorCase cases[] = {
      {0x10000, 20000, {"P 16 16", "P 16 16", "P 16 16", "P 16 16", "P 16 16"}},
      {0xD00, 600, {"P 0 1"}},  // 600 bytes copied as 1024 reach 0x10FF in sector 1
      {0xF000, 8192, {"P 15 15", "P 16 16"}},
  };
  for (const SectorCase& c : cases) {
    Start();
    std::vector<uint8_t> code = BirdWriter::Pattern(c.length, 9);
    BirdFile image = LoadImage(dir.path(), {{c.address, code}});
    ASSERT_TRUE(Recover(image)) << display.errors;
    std::vector<std::string> prepares;
    for (const std::string& cmd : ProgrammingCommands(*sim))
      if (cmd[0] == 'P' && cmd != "P 0 29") prepares.push_back(cmd);
    EXPECT_EQ(prepares, c.prepares) << std::hex << c.address;
    EXPECT_EQ(Slice(sim->flash(), c.address, c.length), code);
  }
}

// Images that cannot be programmed, or that hold nothing to program, are
// refused before the flash is erased.
TEST_F(LpcRecoveryTest, UnprogrammableImagesRefusedBeforeErasing) {
  struct Case {
    std::vector<Block> blocks;
    const char* message;
  } cases[] = {
      {{{0, BirdWriter::Pattern(4098, 1)}}, "4098 code bytes, not a multiple of 4"},
      {{{0x1080, BirdWriter::Pattern(256, 1)}}, "does not start on a 256-byte boundary"},
      {{{0x7FF00, BirdWriter::Pattern(512, 1)}}, "does not fit in the 512 KB flash"},
      {{{0x1000, BirdWriter::Pattern(512, 1)}, {0x1100, BirdWriter::Pattern(256, 2)}},
       "firmware blocks 1 (0x00001000-0x000011FF) and 2 (0x00001100-0x000011FF) overlap at 0x00001100"},
      // Vectors that do not sum to zero: the chip would not start them.
      {{{0, BirdWriter::Pattern(256, 7)}}, "the image was not made for this chip, or it is corrupt"},
      {{}, "the image holds no firmware to program"},
      {{{0x2000, {1, 2, 3, 4}}}, "the image holds no firmware to program"},  // only the closing block
  };
  for (const Case& c : cases) {
    Start();
    sim->setFlash(0, {0x12, 0x34});
    display.errors.clear();
    BirdFile image = LoadImage(dir.path(), c.blocks);
    EXPECT_FALSE(Recover(image));
    EXPECT_NE(display.errors.find(c.message), std::string::npos) << display.errors;
    EXPECT_EQ(Slice(sim->flash(), 0, 2), (std::vector<uint8_t>{0x12, 0x34})) << c.message;
    EXPECT_EQ(sim->startedAt(), -1) << c.message;
  }
}

// Every fault ends the recovery within its bound and with a message naming
// the reason.
TEST_F(LpcRecoveryTest, ChipFaultsEndTheRecoveryWithAMessage) {
  struct Case {
    const char* fault;
    const char* message;
    long boundMs;
  } cases[] = {
      {"refuse-copy=2", "copying to flash: the boot loader refused [C 4096 268439552 4096]: 11 BUSY", 3000},
      {"silent-after=50", "the boot loader stopped answering after 1800 of 4096 bytes", 6000},
      {"chatter-after=50", "the boot loader stopped answering after 1800 of 4096 bytes", 6000},
      {"crp", "CODE_READ_PROTECTION_ENABLED", 3000},
      {"stuck-byte=1234", "flash at 0x00001234 holds 0xFF instead of", 3000},
  };
  for (const Case& c : cases) {
    SimLpcIspConfig config;
    std::string why;
    ASSERT_TRUE(SimLpcIsp_ParseFault(c.fault, &config, &why)) << why;
    Start(config);
    display.errors.clear();
    std::vector<uint8_t> code = BirdWriter::Pattern(12288, 5);
    ASSERT_TRUE(BirdWriter::PatchLpcVectorChecksum(code));
    BirdFile image = LoadImage(dir.path(), {{0, code}});
    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(Recover(image)) << c.fault;
    EXPECT_LT(MsSince(t0), c.boundMs) << c.fault;
    EXPECT_NE(display.errors.find(c.message), std::string::npos) << c.fault << ": " << display.errors;
    EXPECT_EQ(sim->startedAt(), -1) << c.fault;
    EXPECT_FALSE(display.progressOn);
  }
}

TEST_F(LpcRecoveryTest, ProgrammingSpeedIsToldToTheChip) {
  Start();
  std::vector<uint8_t> code = BirdWriter::Pattern(1024, 4);
  BirdFile image = LoadImage(dir.path(), {{0x2000, code}});
  ASSERT_TRUE(Recover(image, 9600)) << display.errors;
  std::vector<std::string> cmds = ProgrammingCommands(*sim);
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0], "B 9600 1");
  EXPECT_EQ(sim->lockedBaud(), 9600u);
  EXPECT_EQ(Slice(sim->flash(), 0x2000, 1024), code);
}

// A chip paced at the line speed: a long answer (the read-back of a 4096-byte
// chunk, some 110 ms of line time) starts arriving at once, as on a line,
// and the whole recovery takes at least the line time of what crossed.
TEST_F(LpcRecoveryTest, PacedLineRecoversInNoLessThanItsLineTime) {
  SimLpcIspConfig config;
  config.pace = true;
  Start(config);
  std::vector<uint8_t> code = BirdWriter::Pattern(4096, 6);
  ASSERT_TRUE(BirdWriter::PatchLpcVectorChecksum(code));
  BirdFile image = LoadImage(dir.path(), {{0, code}});
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(Recover(image)) << display.errors;
  long lineMs = long((sim->bytesFromHost() + sim->bytesToHost()) * 10 * 1000 / 115200);
  EXPECT_GE(MsSince(t0), lineMs);
  EXPECT_GT(lineMs, 700);  // the chunk crossed twice, UU-encoded
  EXPECT_EQ(Slice(sim->flash(), 0, 4096), code);
}

// A failed probe says what it found.
TEST_F(LpcRecoveryTest, FailedProbeSaysWhatItFound) {
  struct Case {
    const char* fault;  // nullptr: no such port
    const char* why;
  } cases[] = {
      {nullptr, "no such port"},
      {"no-sync", "no answer to \"?\" within 1000 ms"},
      {"chatter", "the answer to \"?\" was [\\r\\n\\r\\n"},
      {"bad-id", "its serial number could not be read: the boot loader's serial number word [serial?] is not a number"},
  };
  for (const Case& c : cases) {
    SimLpcIspConfig config;
    std::string why;
    if (c.fault) {
      ASSERT_TRUE(SimLpcIsp_ParseFault(c.fault, &config, &why)) << why;
    }
    Start(config);
    Fingerprint f;
    why.clear();
    EXPECT_FALSE(_get_fingerprint_lpc(c.fault ? port : dir.path() + "/no-such-port", 115200, f, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << (c.fault ? c.fault : "no port") << ": " << why;
  }
}

// ---- end to end ----

// Two builds on the server: 501, the one the fingerprint line names, and 502.
class RecoverCliTest : public LpcRecoveryRun {
 protected:
  void SetUp() override {
    LpcRecoveryRun::SetUp();
    if (HasFatalFailure()) return;
    AddImage(501, BirdWriter::Pattern(9000, 1));
    AddImage(502, BirdWriter::Pattern(5000, 2));
  }
};

TEST_F(RecoverCliTest, FingerprintCommandPrintsTheChipIdentifier) {
  RunResult r = Updater({"-N", "-s", sim->path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[ 1A2B3C4D 00C0FFEE 5EED0001 13572468 ]"), std::string::npos) << r.out;
  RunResult none = Updater({"-N"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Must specify the serial port used for connecting"), std::string::npos) << none.err;
}

TEST_F(RecoverCliTest, RecoveryTakesTheServersBuildAndProgramsIt) {
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", sim->path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Slice(sim->flash(), 0, 9000), images[501]);
  EXPECT_EQ(sim->startedAt(), 0);
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(store.path() + "/updater/00C0FFEE/501.bird"));
}

// A user build replaces the server's; the device is still the server's.
TEST_F(RecoverCliTest, UserBuildAndSlowerProgrammingSpeed) {
  sim->setFlash(0, std::vector<uint8_t>(8, 0));  // old firmware: erased first
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", sim->path(), "-b", "502", "-o", "9600"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Slice(sim->flash(), 0, 5000), images[502]);
  EXPECT_EQ(Slice(sim->flash(), 5000, 8), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(sim->lockedBaud(), 9600u);
  EXPECT_TRUE(std::filesystem::exists(store.path() + "/updater/00C0FFEE/502.bird"));
}

TEST_F(RecoverCliTest, RecoveryRefusals) {
  // The server does not know the chip.
  ASSERT_TRUE(WriteWholeFile(root.path() + "/fingerprints", "1 2 3 4 00C0FFEE 501\n"));
  RunResult unknown = Updater({"-U", "-t", "RECOVER", "-s", sim->path()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Failed to retrieve recovery information from Torvelin server"), std::string::npos)
      << unknown.err;
  // A generic image given with -f.
  AddImage(503, BirdWriter::Pattern(256, 3), true);
  RunResult generic =
      Updater({"-U", "-t", "RECOVER", "-s", sim->path(), "-f", root.path() + "/00C0FFEE/503.bird"});
  EXPECT_EQ(generic.status, 1);
  EXPECT_NE(generic.err.find("Updater does not support offline recovery"), std::string::npos) << generic.err;
  EXPECT_EQ(sim->startedAt(), -1);
}

// A recovery that fails after the chip was reached says why, beyond the
// time line, and the exit status tells the failure.
TEST_F(RecoverCliTest, FailedRecoveryEndsWithItsReason) {
  for (const char* fault : {"refuse-copy=1", "stuck-byte=1000"}) {
    SimLpcIspConfig faulty = config;
    std::string why;
    ASSERT_TRUE(SimLpcIsp_ParseFault(fault, &faulty, &why)) << why;
    sim.reset(new SimLpcIsp(faulty));
    ASSERT_TRUE(sim->start());
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", sim->path()});
    EXPECT_EQ(r.status, 1) << fault;
    EXPECT_NE(r.err.find("Recovery failed: "), std::string::npos) << fault << ": " << r.err;
    EXPECT_NE(r.err.find(faulty.refuseCopyAt ? "copying to flash: the boot loader refused [C 0 268439552 4096]: 11 BUSY"
                                             : "flash at 0x00001000 holds 0xFF instead of"),
              std::string::npos)
        << fault << ": " << r.err;
    EXPECT_EQ(sim->startedAt(), -1) << fault;
  }
}

// An image scrambled for another chip descrambles into garbage: its vectors
// do not sum to zero, and it is refused before the flash is erased.
TEST_F(RecoverCliTest, ImageForAnotherChipIsRefusedBeforeErasing) {
  const uint32_t otherChip[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  AddImage(504, BirdWriter::Pattern(5000, 4), false, otherChip);
  sim->setFlash(0, {0x12, 0x34});
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", sim->path(), "-b", "504"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Recovery failed: the firmware's first eight vector words sum to 0x"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the image was not made for this chip, or it is corrupt"), std::string::npos) << r.err;
  EXPECT_EQ(Slice(sim->flash(), 0, 2), (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(sim->startedAt(), -1);
  // A failed recovery ends with its failure, not an update time.
  EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
}

// A port without an LPC boot loader is tried as an i.MX one, after the
// LPC probe said what it found there.
TEST_F(RecoverCliTest, SilentPortIsNoChip) {
  sim.reset();
  SimLpcIspConfig silent;
  silent.noSync = true;
  sim.reset(new SimLpcIsp(silent));
  ASSERT_TRUE(sim->start());
  Clock::time_point t0 = Clock::now();
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", sim->path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("LPC boot loader probe on " + sim->path() +
                       " failed: no answer to \"?\" within 1000 ms; trying the i.MX"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
  EXPECT_LT(MsSince(t0), 10000);
}

// A mistyped port is the cause, for reading the fingerprint and for a
// recovery alike: the last line and the document name it (no_port), nothing
// is probed on it and no loader image is looked for.
TEST_F(RecoverCliTest, MissingPortIsTheCause) {
  const std::string missing = store.path() + "/ttyNOPE";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"-N"}, std::vector<std::string>{"-U", "-t", "RECOVER"}}) {
    std::vector<std::string> args = command;
    args.insert(args.end(), {"-s", missing, "--json"});
    SCOPED_TRACE(args[0]);
    RunResult r = Updater(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = "Serial port " + missing + " does not exist";
    EXPECT_EQ(r.err.substr(r.err.size() >= line.size() + 1 ? r.err.size() - line.size() - 1 : 0), line + "\n")
        << r.err;
    for (const char* absent : {"LPC boot loader probe", "recovery loader image", "Update time", "Could not get"})
      EXPECT_EQ((r.out + r.err).find(absent), std::string::npos) << absent << "\n" << r.out << r.err;
    nlohmann::json doc = UpdaterDocument(r);
    EXPECT_EQ(doc["error"]["cause"], "no_port") << doc;
    EXPECT_EQ(doc["error"]["message"], line) << doc;
  }
}

}  // namespace
