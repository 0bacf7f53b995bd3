// The host side of the upgrade protocol against the simulated device,
// through the real link engine over TCP loopback: packet shapes, units and
// checksums, the UEI byte form and pooled packets, and every fault the
// device can show ending within its bound with a clear line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ApiSimFixture.h"
#include "Log.h"
#include "UpdaterEntity.h"
#include "aLinkTestSeam.h"
#include "aLinkTable.h"
#include "aTime.h"

namespace {

typedef std::vector<uint8_t> Bytes;

class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool show) override { shows.push_back(show); }
  void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
  void update_spinner(bool active, const char*) override { spins += active ? 1 : 0; }
  void info_message(const char* text) override { infos.push_back(text); }
  void error_message(const char* text) override { errors.push_back(text); }
  std::vector<bool> shows;
  std::vector<double> fractions;
  int spins = 0;
  std::vector<std::string> infos, errors;
};

// Collects what the log writes (package 0 always; others when switched on).
class LogCapture {
 public:
  LogCapture() : file(tmpfile()) { Log::SetOutput(file); }
  ~LogCapture() {
    Log::SetOutput(nullptr);
    fclose(file);
  }
  std::string text() {
    fflush(file);
    std::string s;
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) s.append(buf, n);
    return s;
  }
  FILE* file;
};

Bytes sBlock(uint32_t address, size_t length, uint8_t seed) {
  Bytes b = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
  for (size_t i = 0; i < length; ++i) b.push_back(uint8_t(i * 13 + seed));
  return b;
}

// The operations and DATA payload sizes of the host's upgrade packets.
std::vector<std::string> sShapes(const std::vector<SimPacket>& packets) {
  std::vector<std::string> out;
  for (const SimPacket& p : packets) {
    if (p.data.size() < 2 || p.data[0] != 0x5F) continue;
    switch (p.data[1]) {
      case 1: out.push_back("D" + std::to_string(p.data.size() - 2)); break;
      case 3: out.push_back("P"); break;
      case 4: out.push_back("S"); break;
      case 5: out.push_back("W" + std::to_string(p.data[2] << 8 | p.data[3])); break;
      default: out.push_back("op" + std::to_string(p.data[1])); break;
    }
  }
  return out;
}

// Whether the link engine pools the module's packets: the link is shared
// by serial number, so one user more reaches the same record.
bool sPooled(const ApiSim& sim) {
  linkSpec spec = sim.spec();
  uint32_t id = aLink_CreateTCPIP(spec.serialNumber, spec.t.ip.ipAddress, spec.t.ip.ipPort);
  aLinkRef link = aLinkTestSeam_GetLink(id);
  bool pooled = link && aLinkTestSeam_IsPooled(link.get());
  aLink_Destroy(&id);
  return pooled;
}

struct Session {
  ApiSim sim;
  UpdaterEntity entity;
  RecordingDisplay display;

  explicit Session(SimModule::Config config = ApiSim::DefaultModule()) {
    std::string why;
    ok = sim.start(config, {}, &why);
    EXPECT_TRUE(ok) << why;
    if (ok) entity.init(sim.module.get(), 0, true, false);
  }
  SimUpgrade& device() { return sim.node->linkModule().upgrade(); }
  // INIT, one loader block, LOAD: the device then runs its loader.
  void startLoader() {
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    Bytes loader = sBlock(0x10000000, 60, 3);
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, size), aErrNone);
    size_t mark = sim.mark();
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
    EXPECT_EQ(sShapes(sim.sentSince(mark)), (std::vector<std::string>{"D26", "D26", "D8", "S"}));
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_EQ(device().loaderBytes(), 60u);
  }
  bool ok = false;
};

TEST(UpdaterEntity, PlainPacketsInUnitsOfTheBlockSize) {
  SimModule::Config c = ApiSim::DefaultModule();
  c.ueiData = false;
  Session s(c);
  ASSERT_TRUE(s.ok);
  s.startLoader();
  // A device without the UEI form is served with plain packets.
  s.entity.init(s.sim.module.get(), 0, true, false);
  EXPECT_NE(s.entity.CheckUEIDataSupport(), aErrNone);
  EXPECT_FALSE(s.entity.usesUEIData());

  Bytes block = sBlock(0x8000, 1000, 7);
  uint16_t size = 0;
  ASSERT_EQ(s.entity.TransferPrepare(block.data(), uint32_t(block.size()), 5, size), aErrNone);
  EXPECT_EQ(size, 256);
  size_t mark = s.sim.mark();
  ASSERT_EQ(s.entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, s.display), aErrNone);
  std::vector<std::string> want;
  for (uint32_t unit : {256u, 256u, 256u, 232u}) {
    for (uint32_t n = 0; n < unit; n += 26) want.push_back("D" + std::to_string(std::min(26u, unit - n)));
    want.push_back("S");
    want.push_back("W" + std::to_string(unit));
  }
  EXPECT_EQ(sShapes(s.sim.sentSince(mark)), want);
  EXPECT_EQ(s.device().readFlash(0x8000, 1000), Bytes(block.begin() + 4, block.end()));
  ASSERT_EQ(s.display.fractions.size(), 4u);
  EXPECT_DOUBLE_EQ(s.display.fractions.back(), 1.0);
  EXPECT_EQ(s.display.shows, (std::vector<bool>{true, false}));

  // REBOOT: the direct link drops as the device restarts.
  ASSERT_EQ(s.entity.LoaderReboot(s.display), aErrNone);
  EXPECT_FALSE(s.sim.module->isConnected());
}

TEST(UpdaterEntity, UEIByteFormAndPooledPackets) {
  Session s;
  ASSERT_TRUE(s.ok);
  s.startLoader();
  s.entity.init(s.sim.module.get(), 0, true, false);
  ASSERT_EQ(s.entity.CheckUEIDataSupport(), aErrNone);
  EXPECT_TRUE(s.entity.usesUEIData());
  EXPECT_FALSE(sPooled(s.sim));
  ASSERT_EQ(s.entity.CheckPooledPacketsSupport(), aErrNone);
  EXPECT_TRUE(sPooled(s.sim));

  Bytes block = sBlock(0x9000, 700, 11);
  uint16_t size = 0;
  ASSERT_EQ(s.entity.TransferPrepare(block.data(), uint32_t(block.size()), 5, size), aErrNone);
  size_t mark = s.sim.mark();
  ASSERT_EQ(s.entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, s.display), aErrNone);
  std::vector<std::string> shapes = sShapes(s.sim.sentSince(mark));
  // No plain DATA: each unit is one byte transfer, then SUM and WRITE.
  std::vector<std::string> summary;
  for (const std::string& x : shapes)
    if (x[0] == 'S' || x[0] == 'W' || x[0] == 'D') summary.push_back(x);
  EXPECT_EQ(summary, (std::vector<std::string>{"S", "W256", "S", "W256", "S", "W188"}));
  EXPECT_EQ(s.device().readFlash(0x9000, 700), Bytes(block.begin() + 4, block.end()));
}

TEST(UpdaterEntity, FeaturesWithoutBit31LeavePooledPacketsOff) {
  SimModule::Config c = ApiSim::DefaultModule();
  c.pooledPackets = false;
  Session s(c);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.entity.CheckPooledPacketsSupport(), aErrNone);
  EXPECT_FALSE(sPooled(s.sim));
}

// Each device fault ends the operation with its error and a line written
// even without -X, well within the reply time-outs.
TEST(UpdaterEntity, DeviceFaultsEndWithinTheirBound) {
  struct Case {
    const char* name;
    void (*fault)(SimFaults&);
    aErr prepareResult;
    aErr transferResult;
    const char* line;
  } cases[] = {
      {"bad sum", [](SimFaults& f) { f.badSumAt = 2; }, aErrNone, aErrInvalidOption, "Unable to validate transfer"},
      {"count mismatch", [](SimFaults& f) { f.dataCountMismatch = true; }, aErrNone, aErrPacket, "after 5 tries"},
      {"block size 0", [](SimFaults& f) { f.prepareBlockSizeZero = true; }, aErrInvalidOption, aErrNone,
       "block size of 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimModule::Config c = ApiSim::DefaultModule();
    c.ueiData = false;
    k.fault(c.faults);
    Session s(c);
    ASSERT_TRUE(s.ok);
    LogCapture log;
    // The loader's own block is the first SUM; the firmware's unit the second.
    Bytes loader = sBlock(0x10000000, 30, 1);
    uint16_t size = 0;
    ASSERT_EQ(s.entity.LoaderInit(), aErrNone);
    aErr err = s.entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, size);
    uint64_t start = aTime_GetMSTicks();
    if (err == aErrNone) {
      err = s.entity.LoaderTransfer(loader.data(), uint32_t(loader.size()));
      if (err == aErrNone) {
        ASSERT_EQ(s.entity.LoaderStart(), aErrNone);
        Bytes block = sBlock(0x8000, 100, 2);
        ASSERT_EQ(s.entity.TransferPrepare(block.data(), uint32_t(block.size()), 5, size), k.prepareResult);
        err = s.entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, s.display);
      }
      EXPECT_EQ(err, k.transferResult);
    } else {
      EXPECT_EQ(err, k.prepareResult);
    }
    EXPECT_LT(aTime_GetMSTicks() - start, 5000u);
    EXPECT_NE(log.text().find(k.line), std::string::npos) << log.text();
  }
}

// A LOAD that is never answered (the device may be restarting into its
// loader) ends, after the reconnection, as a time-out, which the update flow
// takes as a started loader; within the reply and reconnection bounds.
TEST(UpdaterEntity, UnansweredLoadEndsAsATimeout) {
  SimModule::Config c = ApiSim::DefaultModule();
  c.faults.errorCommand = 0x5F;
  c.faults.errorOption = val_UPGRADE_LOAD;
  c.faults.errorCode = aErrInvalidOption;
  Session s(c);
  ASSERT_TRUE(s.ok);
  s.entity.setReconnectDelay(50);
  ASSERT_EQ(s.entity.LoaderInit(), aErrNone);
  uint64_t start = aTime_GetMSTicks();
  EXPECT_EQ(s.entity.LoaderStart(), aErrTimeout);
  EXPECT_LT(aTime_GetMSTicks() - start, 5000u);
  EXPECT_TRUE(s.sim.module->isConnected());  // found again by the reconnection
}

TEST(UpdaterEntity, BlockShorterThanItsAddressIsRejectedBeforeSending) {
  Session s;
  ASSERT_TRUE(s.ok);
  LogCapture log;
  const uint8_t shortBlock[3] = {0, 0, 0x80};
  uint16_t size = 0;
  size_t mark = s.sim.mark();
  EXPECT_EQ(s.entity.TransferPrepare(shortBlock, 3, 0, size), aErrParam);
  EXPECT_EQ(s.entity.LoaderTransfer(shortBlock, 3), aErrParam);
  EXPECT_EQ(s.entity.FirmwareTransfer(shortBlock, 3, 256, s.display), aErrParam);
  EXPECT_TRUE(s.sim.sentSince(mark).empty());
  EXPECT_NE(log.text().find("too short for its address word"), std::string::npos);
}

TEST(UpdaterEntity, RebootWaitIsBounded) {
  SimModule::Config c = ApiSim::DefaultModule();
  c.faults.noDropAfterReboot = true;
  Session s(c);
  ASSERT_TRUE(s.ok);
  s.startLoader();
  // A routed module is left after one pass: its link is the router's.
  s.entity.init(s.sim.module.get(), 0, true, true);
  uint64_t start = aTime_GetMSTicks();
  EXPECT_EQ(s.entity.LoaderReboot(s.display), aErrNone);
  EXPECT_EQ(s.display.spins, 1);
  EXPECT_LT(aTime_GetMSTicks() - start, 1000u);

  // Directly connected, a device that never drops its link is waited for up
  // to the bound; what it runs is then for the caller to ask, so no error is
  // shown here.
  s.entity.init(s.sim.module.get(), 0, true, false);
  s.entity.setRebootDropLimit(600);
  start = aTime_GetMSTicks();
  EXPECT_EQ(s.entity.LoaderReboot(s.display), aErrTimeout);
  uint64_t took = aTime_GetMSTicks() - start;
  EXPECT_GE(took, 600u);
  EXPECT_LT(took, 3000u);
  EXPECT_TRUE(s.display.errors.empty());
}

}  // namespace
