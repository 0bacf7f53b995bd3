// -D on the emulated USB bus: simulated devices found by USB discovery,
// connected briefly and read, and the device report byte for byte; a device
// another process holds; routed discovery through a routing device's I2C
// bus. The updater's front end runs in this process, where the bus is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>

#include "FrontEnd.h"
#include "SimNode.h"
#include "SimUsbBus.h"
#include "SimUsbPort.h"
#include "UpdaterDiscovery.h"
#include "aVersion.h"

namespace {

// One simulated device plugged into the bus.
struct PluggedDevice {
  PluggedDevice(SimUsbBus& bus, const SimModule::Config& config, const std::vector<SimModule::Config>& busModules)
      : device(sDeviceConfig(config)), node(config), port(device, bus) {
    for (const SimModule::Config& m : busModules) node.addBusModule(m);
    node.attach(device, SimNode::Hooks());
  }
  ~PluggedDevice() {
    port.stop();
    node.detach();
  }
  static SimDevice::Config sDeviceConfig(const SimModule::Config& m) {
    SimDevice::Config c;
    c.serialNumber = m.serialNumber;
    c.address = m.address;
    c.model = m.model;
    return c;
  }
  SimDevice device;
  SimNode node;
  SimUsbPort port;
};

SimModule::Config sModule(uint32_t serial, uint8_t address, uint32_t version, uint32_t build, const char* name) {
  SimModule::Config c;
  c.serialNumber = serial;
  c.address = address;
  c.version = version;
  c.build = build;
  c.name = name;
  c.model = 0x13;
  return c;
}

class UsbDiscoveryReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.ok()) GTEST_SKIP() << "the emulated USB bus is not available (run under umockdev-wrapper, as ctest does)";
    home = ::testing::TempDir() + "usb_discovery_home";
    mkdir(home.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { devices.clear(); }

  PluggedDevice& plug(const SimModule::Config& config, const std::vector<SimModule::Config>& busModules = {}) {
    devices.emplace_back(new PluggedDevice(bus, config, busModules));
    EXPECT_TRUE(devices.back()->port.start());
    return *devices.back();
  }

  // Runs the updater with these options; the lines it printed on standard
  // output after the line starting with `after`.
  std::vector<std::string> run(std::vector<std::string> args, const std::string& after, int* status = nullptr) {
    args.insert(args.begin(), "updater");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    int rc = updater_main(int(args.size()), argv.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    if (status) *status = rc;
    std::vector<std::string> lines;
    size_t start = out.find(after);
    EXPECT_NE(start, std::string::npos) << out;
    if (start == std::string::npos) return lines;
    size_t pos = out.find('\n', start);
    while (pos != std::string::npos && pos + 1 < out.size()) {
      size_t next = out.find('\n', pos + 1);
      lines.push_back(out.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
      pos = next;
    }
    return lines;
  }

  SimUsbBus bus;
  std::string home;
  std::vector<std::unique_ptr<PluggedDevice>> devices;
};

const uint32_t k2_10_3 = aVersion_Pack(2, 10, 3);
const uint32_t k2_10_4 = aVersion_Pack(2, 10, 4);

}  // namespace

TEST_F(UsbDiscoveryReport, ReportLinesByteForByte) {
  SimModule::Config older = sModule(0x40F5849A, 4, k2_10_3, 1000, "Older");
  older.router = 6;
  plug(older);
  plug(sModule(0x0A0B0C0D, 8, k2_10_4, 4294967295u, "Bench 7"));
  // Not of the family: bit 15 of the product id.
  SimUsbBus::DeviceConfig foreign;
  foreign.productId = 0x8001;
  foreign.serial = "1234ABCD";
  bus.plug(foreign);
  int status = -1;
  std::vector<std::string> lines = run({"-D", "-t", "USB"}, "Searching for Vantorium devices", &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> want = {
      "Discovered Devices: (USB)",
      "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
      "    0A0B0C0D  08       00      VT-Gateway     2.10.4 (4294967295)         Bench 7",
      "    40F5849A  04       06      VT-Gateway     2.10.3 (      1000)         -",
  };
  // Devices come in the bus's enumeration order.
  if (lines.size() == 4 && lines[2] > lines[3]) std::swap(lines[2], lines[3]);
  EXPECT_EQ(lines, want);
}

TEST_F(UsbDiscoveryReport, NoDevices) {
  std::vector<std::string> lines = run({"-D"}, "Searching for Vantorium devices");
  EXPECT_EQ(lines, (std::vector<std::string>{"Discovered Devices: (USB)", "    No devices found."}));
}

TEST_F(UsbDiscoveryReport, ADeviceInUseIsReportedWithItsError) {
  plug(sModule(0x40F5849A, 4, k2_10_4, 1000, "Free"));
  PluggedDevice& held = plug(sModule(0x11223344, 4, k2_10_4, 1000, "Held"));
  held.port.setInUse(true);
  // Claimed, but it never answers: it is not in use, it is silent.
  PluggedDevice& mute = plug(sModule(0x55667788, 4, k2_10_4, 1000, "Mute"));
  mute.device.setSilent(true);
  std::vector<std::string> lines = run({"-D", "-t", "USB"}, "Searching for Vantorium devices");
  ASSERT_EQ(lines.size(), 5u);
  // Enumeration order follows the bus; find each device's line.
  std::string free, busy, silent;
  for (const std::string& l : lines) {
    if (l.find("40F5849A") != std::string::npos) free = l;
    if (l.find("11223344") != std::string::npos) busy = l;
    if (l.find("55667788") != std::string::npos) silent = l;
  }
  EXPECT_EQ(free, "    40F5849A  04       00      VT-Gateway     2.10.4 (      1000)         Free");
  EXPECT_EQ(busy,
            "    11223344  [Error (" + std::to_string(aErrBusy) +
                "): Device in use. Close all other Torvelin associated applications.]");
  EXPECT_EQ(silent, "    55667788  [Error (" + std::to_string(aErrTimeout) + "): Device did not answer.]");
}

TEST_F(UsbDiscoveryReport, RoutedDiscoveryThroughTheRoutingDevicesBus) {
  SimModule::Config router = sModule(0xD272031D, 4, k2_10_4, 500, "Router");
  router.model = 0x03;
  SimModule::Config a = sModule(0x2181F0EE, 0x0A, k2_10_4, 2000, "A");
  a.router = 4;
  a.model = 0x04;
  SimModule::Config b = sModule(0x2181F0EF, 0x30, k2_10_3, 3000, "B");
  b.router = 4;
  b.model = 0x0B;
  PluggedDevice& routing = plug(router, {a, b});
  std::vector<std::string> lines = run({"-D", "-r", "D272031D", "-t", "USB"}, "Searching for Vantorium Network");
  std::vector<std::string> want = {
      "Discovered Devices: (USB)",
      "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
      "    2181F0EE  0A       04      VT-IO16        2.10.4 (      2000)         -",
      "    2181F0EF  30       04      VT-Temp4       2.10.3 (      3000)         -",
  };
  EXPECT_EQ(lines, want);
  // Every even address from 2 to 252 was probed but the router's own; route
  // to me was switched on for the scan and off after it.
  std::vector<unsigned> probed;
  for (const SimPacket& p : routing.device.received())
    if (p.data.size() == 7 && p.data[0] == 8 && p.data[3] == 2) probed.push_back(p.data[2]);
  ASSERT_EQ(probed.size(), 125u);
  EXPECT_EQ(probed.front(), 2u);
  EXPECT_EQ(probed.back(), 252u);
  EXPECT_EQ(std::count(probed.begin(), probed.end(), 4u), 0);
  {
    std::lock_guard<std::mutex> guard(routing.node.lock());
    EXPECT_FALSE(routing.node.linkModule().routeToMe());
  }
}

// A routing device that is not there is an error, not an empty network: no
// report, exit status 1.
TEST_F(UsbDiscoveryReport, AnUnknownRouterIsAnError) {
  plug(sModule(0x40F5849A, 4, k2_10_4, 1000, "Free"));
  int status = 0;
  std::vector<std::string> lines =
      run({"-D", "-r", "DEADBEEF", "-t", "USB"}, "Searching for Vantorium Network", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

TEST(DisableEther, SwitchesSharingOffAndReportsAFailure) {
  Torvelin::Vantorium::Module m(2, uint8_t(0));
  struct Display : UpdaterDisplayInterface {
    std::vector<std::string> errors;
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { errors.push_back(text); }
  } display;
  ASSERT_EQ(_disableEther(m, display), aErrNone);
  Torvelin::Vantorium::aEtherConfig c;
  ASSERT_EQ(m.getConfig(&c), aErrNone);
  EXPECT_FALSE(c.enabled);
  EXPECT_FALSE(c.fallback);
  EXPECT_TRUE(c.localOnly);
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.address, 0x0100007Fu);
  EXPECT_TRUE(display.errors.empty());
}
