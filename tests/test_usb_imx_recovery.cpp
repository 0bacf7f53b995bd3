// i.MX recovery: the loader transfer against the simulated boot ROM on the
// emulated USB bus, and -N / -U -t RECOVER end to end with the updater as a
// child process, the bundled update server on loopback and the simulated
// device in this process (its boot ROM on USB HID or on a pty, its recovery
// loader and then its new firmware on the emulated USB bus). Recovery reaches
// devices over USB only, so nothing here leaves loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "BirdWriter.h"
#include "RecordingDisplay.h"
#include "SimImxChip.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"
#include "UpdaterRecovery.h"
#include "aVersion.h"

namespace {

typedef std::chrono::steady_clock Clock;
long MsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


const uint32_t kSerial = 0x40F5849A;
// The identifier the recovery loader reports, sub-index 0 to 3.
const uint32_t kChipId[4] = {0x0A1B2C3D, 0x11223344, 0x55667788, 0x99AABBCC};

class ImxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.ok()) GTEST_SKIP() << "umockdev's preload library is not active";
  }
  void StartChip(bool hid = true, const char* fault = nullptr, bool loaderKnowsSerial = false,
                 uint32_t romDelayMs = 0) {
    SimImxConfig config;
    config.hid = hid;
    config.romDelayMs = romDelayMs;
    config.device.serialNumber = kSerial;
    config.device.loaderKnowsSerial = loaderKnowsSerial;
    config.device.downMs = 200;
    for (int k = 0; k < 4; ++k) config.device.chipId[k] = kChipId[k];
    std::string why;
    if (fault) {
      ASSERT_TRUE(SimSdpRom_ParseFault(fault, &config.rom, &why)) << why;
    }
    chip.reset(new SimImxChip(config, bus));
    ASSERT_TRUE(chip->start(&why)) << why;
    port = hid ? "USB" : chip->path();
  }
  SimUsbBus bus;
  std::unique_ptr<SimImxChip> chip;
  std::string port;
  TempDir dir;
  RecordingDisplay display;
};

BirdFile WriteImage(const std::string& path, const BirdWriter& w) {
  EXPECT_EQ(w.WriteFile(path), aErrNone);
  return BirdFile(path.c_str());
}

// Loader blocks go to their addresses in file order and the loader starts at
// the loader-start address.
TEST_F(ImxTest, LoaderBlocksAreWrittenAndStarted) {
  StartChip();
  std::vector<uint8_t> a = BirdWriter::Pattern(3000, 1), b = BirdWriter::Pattern(100, 2);
  BirdWriter w;
  w.AddLoader(0x20000400, a);
  w.AddLoader(0x20200000, b);
  w.AddLoaderStart(0x20200000);
  BirdFile image = WriteImage(dir.path() + "/loader.bird", w);
  ASSERT_EQ(_transfer_recovery_loader(display, image, port), aErrNone) << display.errors;
  EXPECT_EQ(chip->rom().memory(0x20000400, 3000), a);
  EXPECT_EQ(chip->rom().memory(0x20200000, 100), b);
  EXPECT_EQ(chip->rom().jumpedTo(), 0x20200000);
  EXPECT_TRUE(chip->waitForStage(SimImxChip::kLoader, 3000));
}

TEST_F(ImxTest, LoaderWithoutStartBlockStartsAtTheDefaultAddress) {
  StartChip(false);
  BirdWriter w;
  w.AddLoader(0x20000000, BirdWriter::Pattern(2048, 3));
  BirdFile image = WriteImage(dir.path() + "/loader.bird", w);
  ASSERT_EQ(_transfer_recovery_loader(display, image, port), aErrNone) << display.errors;
  EXPECT_EQ(chip->rom().jumpedTo(), 0x20000400);
}

// Images that cannot be loaded are refused before the processor hears
// anything.
TEST_F(ImxTest, UnloadableImagesAreRefusedBeforeAnythingIsSent) {
  StartChip();
  BirdWriter shortBlock;
  shortBlock.AddLoader(0x20000400, BirdWriter::Pattern(64, 1));
  shortBlock.AddRaw(BirdFile::BLOCK_LOADER, {0x20, 0x00});
  BirdWriter noLoader;
  noLoader.AddFirmware(0x60000000, BirdWriter::Pattern(64, 1));
  struct Case {
    BirdWriter* writer;
    const char* message;
  } cases[] = {{&shortBlock, "a loader block is too short for its address; nothing sent"},
               {&noLoader, "the image holds no recovery loader"}};
  for (const Case& c : cases) {
    display.errors.clear();
    BirdFile image = WriteImage(dir.path() + "/bad.bird", *c.writer);
    EXPECT_EQ(_transfer_recovery_loader(display, image, port), aErrParam);
    EXPECT_TRUE(Has(display.errors, c.message)) << display.errors;
  }
  EXPECT_TRUE(chip->rom().commands().empty());
}

// ---- end to end ----

class ImxCliTest : public ImxTest {
 protected:
  void SetUp() override {
    ImxTest::SetUp();
    if (IsSkipped()) return;
    ClearProxyEnvironment();
    // The server knows the device by the identifier its loader reports
    // (words in the order the updater prints them).
    char line[128];
    snprintf(line, sizeof line, "%08X %08X %08X %08X %08X 3001\n", kChipId[3], kChipId[2], kChipId[1], kChipId[0],
             kSerial);
    ASSERT_TRUE(WriteWholeFile(root.path() + "/fingerprints", line));
    // The default recovery loader, for devices not known yet, and the
    // device's recovery image (loader and firmware).
    Birdtool({"-o", root.path() + "/DEADDEAD/900.bird", "--loader-pattern", "0x20000400:3000", "--loader-start",
              "0x20000400", "--build", "900", "--version", "1.0.0", "--serial", "DEADDEAD", "--model", "VT-Loader"});
    Birdtool({"-o", root.path() + "/40F5849A/3001.bird", "--loader-pattern", "0x20000400:3000", "--firmware-pattern",
              "0x60000000:5000", "--firmware-pattern", "0x60002000:700", "--build", "3001", "--version", "2.13.1",
              "--serial", "40F5849A", "--model", "VT-Gateway", "--descriptor", "2.13.1:3001:Recovered"});
    server = StartTestServer(root.path());
  }
  void Birdtool(std::vector<std::string> args) {
    std::filesystem::create_directories(std::filesystem::path(args[1]).parent_path());
    args.insert(args.begin(), BuildTreeProgram("birdtool"));
    RunResult r = RunProgram(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult Updater(std::vector<std::string> args) {
    args.insert(args.begin(), BuildTreeProgram("updater"));
    args.insert(args.end(), {"-i", store.path(), "-u", "127.0.0.1:" + std::to_string(server->Port())});
    return RunProgram(args, 90000);
  }
  // The device runs the recovered firmware, as it reports itself.
  void ExpectRecovered() {
    ASSERT_TRUE(chip->waitForStage(SimImxChip::kFirmware, 5000));
    uint32_t version = 0, build = 0;
    std::string name;
    ASSERT_TRUE(chip->running(&version, &build, &name));
    EXPECT_EQ(build, 3001u);
    EXPECT_EQ(version, aVersion_Pack(2, 13, 1));
    EXPECT_EQ(name, "Recovered");
  }
  TempDir root, store;
  std::unique_ptr<UpdateServer> server;
};

// -N: the default loader is fetched, loaded and started, the identifier read
// from it (printed with sub-index 0 last), and the device reset into its ROM.
TEST_F(ImxCliTest, FingerprintFromTheRunningLoader) {
  StartChip();
  RunResult r = Updater({"-N", "-s", "USB"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[ 99AABBCC 55667788 11223344 0A1B2C3D ]")) << r.out;
  EXPECT_EQ(chip->loaderStarts(), 1u);
  EXPECT_TRUE(chip->waitForStage(SimImxChip::kRom, 5000));
  EXPECT_TRUE(std::filesystem::exists(store.path() + "/updater/DEADDEAD/900.bird"));
}

TEST_F(ImxCliTest, RecoveryOverHidEndsWithTheNewFirmwareRunning) {
  StartChip();
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", "USB"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 2 of 2")) << r.out;
  EXPECT_TRUE(Has(r.out, "Update time: ")) << r.out;
  ExpectRecovered();
  EXPECT_TRUE(std::filesystem::exists(store.path() + "/updater/40F5849A/3001.bird"));
}

// A boot ROM enumerates a while after power-on and after the reset that ends
// -N: -N and then -U -t RECOVER right after it wait for it, and say so.
TEST_F(ImxCliTest, ABootRomThatAppearsLateIsWaitedFor) {
  StartChip(true, nullptr, false, 1500);
  const char* waiting = "Waiting up to 5 s for the i.MX boot ROM (USB HID 1fc9:0130) to appear\n";
  RunResult r = Updater({"-N", "-s", "USB"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, waiting)) << r.out;
  EXPECT_TRUE(Has(r.out, "[ 99AABBCC 55667788 11223344 0A1B2C3D ]")) << r.out;
  r = Updater({"-U", "-t", "RECOVER", "-s", "USB"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, waiting)) << r.out;
  ExpectRecovered();
  EXPECT_EQ(chip->loaderStarts(), 2u);
}

// A recovery image whose firmware blocks overlap is refused before any
// firmware goes to the loader.
TEST_F(ImxCliTest, OverlappingFirmwareBlocksAreNotSent) {
  StartChip();
  Birdtool({"-o", root.path() + "/40F5849A/3002.bird", "--loader-pattern", "0x20000400:3000", "--firmware-pattern",
            "0x60000000:5000", "--firmware-pattern", "0x60000100:700", "--build", "3002", "--version", "2.13.2",
            "--serial", "40F5849A", "--model", "VT-Gateway"});
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", "USB", "-b", "3002"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Recovery failed: firmware blocks 1 (0x60000000-0x60001387) and 2 (0x60000100-0x600003BB) "
                         "overlap at 0x60000100"))
      << r.err;
  EXPECT_FALSE(Has(r.out, "Transferring firmware")) << r.out;
  EXPECT_NE(chip->stage(), SimImxChip::kFirmware);
}

TEST_F(ImxCliTest, RecoveryOverSerialWithALoaderThatKnowsTheSerialNumber) {
  StartChip(false, nullptr, true);
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", port, "-d", "40F5849A"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectRecovered();
}

// Each fault of the boot ROM ends the recovery with its reason, in bounded
// time, and the device is left in its ROM.
TEST_F(ImxCliTest, RomFaultsEndTheRecoveryWithTheirReason) {
  struct Case {
    const char* fault;
    const char* reason;
  } cases[] = {
      {"no-status", "did not answer the status command"},
      {"data-phase-report", "during the data phase"},
      {"no-completion", "no WRITE_FILE completion"},
  };
  for (const Case& c : cases) {
    StartChip(true, c.fault);
    Clock::time_point t0 = Clock::now();
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", "USB"});
    EXPECT_EQ(r.status, 1) << c.fault;
    EXPECT_LT(MsSince(t0), 20000) << c.fault;
    EXPECT_TRUE(Has(r.err, "Loader transfer failed at block 1: ")) << c.fault << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.reason)) << c.fault << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "Could not get Device Identifier")) << r.err;
    EXPECT_EQ(chip->stage(), SimImxChip::kRom);
    chip.reset();
  }
  // -N ends the same way as the recovery does.
  StartChip(true, "no-status");
  RunResult n = Updater({"-N", "-s", "USB"});
  EXPECT_EQ(n.status, 1);
  EXPECT_TRUE(Has(n.err, "did not answer the status command")) << n.err;
  EXPECT_TRUE(Has(n.err, "Could not get Device Identifier")) << n.err;
  chip.reset();
}

TEST_F(ImxCliTest, RefusalsBeforeAnythingIsSent) {
  StartChip();
  // -N reads the fingerprint with the default recovery loader: an image is
  // refused, with the device's serial number or without, and the refusal says
  // what is wrong instead of asking for what was given.
  const std::string image = root.path() + "/DEADDEAD/900.bird";
  struct {
    std::vector<std::string> args;
    const char* says;
  } refusals[] = {
      {{"-N", "-s", "USB", "-f", image}, "-N takes no -f: the fingerprint is read with the default recovery loader"},
      {{"-N", "-s", "USB", "-d", "40F5849A", "-f", image},
       "-N takes no -f: the fingerprint is read with the default recovery loader"},
      {{"-U", "-t", "RECOVER", "-s", "USB", "-f", image},
       "A recovery image given with -f needs the device's serial number (-d)"},
  };
  for (const auto& c : refusals) {
    RunResult r = Updater(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_FALSE(Has(r.err, "Add serial number")) << r.err;
    EXPECT_TRUE(chip->rom().commands().empty());
  }
  // No boot ROM on the bus: it is waited for, within the bound.
  chip.reset();
  Clock::time_point t0 = Clock::now();
  RunResult r = Updater({"-U", "-t", "RECOVER", "-s", "USB"});
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(MsSince(t0), 5000);
  EXPECT_LT(MsSince(t0), 60000);
  EXPECT_TRUE(Has(r.out, "Waiting up to 5 s for the i.MX boot ROM")) << r.out;
  EXPECT_TRUE(Has(r.err, "no USB HID device 1fc9:0130 could be opened within 5 s")) << r.err;
}

}  // namespace
