// device-sim's devices on the emulated USB bus (runs under umockdev-wrapper):
// found by USB discovery as the options describe them, and a device that
// takes LOAD leaves the bus and comes back as its loader by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "SimLauncher.h"
#include "SimLinkFixture.h"
#include "aDiscovery.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Appends each spec's serial number to the vector passed as ref and marks the spec as counted.
bool sCollect(const linkSpec* spec, bool* counted, void* ref) {
  static_cast<std::vector<uint32_t>*>(ref)->push_back(spec->serialNumber);
  *counted = true;
  return true;
}

// Sorting makes the comparison independent of the order in which discovery reports the devices.
std::vector<uint32_t> sOnBus() {
  std::vector<uint32_t> serials;
  aDiscovery_EnumerateModules(USB, sCollect, &serials, 0);
  std::sort(serials.begin(), serials.end());
  return serials;
}

// Parses the option list the way the launcher's command line would, starts the devices, and keeps
// what the launcher printed in printed.
struct Launched {
  SimLauncher launcher;
  std::string printed;
  bool start(const std::vector<std::string>& args, std::string* error) {
    std::vector<SimDeviceSpec> specs;
    bool help = false;
    if (!SimLauncher_Parse(args, &specs, error, &help)) return false;
    // The stream gets one byte less than the zeroed buffer, so the last byte stays zero and
    // printed always ends there, even when the output fills the stream.
    char buffer[1024] = "";
    FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
    bool ok = launcher.start(specs, out, error);
    // Closing flushes the stream into buffer, so it must come before printed is read.
    fclose(out);
    printed = buffer;
    return ok;
  }
};

}  // namespace

TEST(UsbSimLauncher, DevicesOnTheBusAsDescribed) {
  if (!SimUsbBus::preloadActive()) GTEST_SKIP() << "not running under umockdev";
  Launched l;
  std::string error;
  // The third device has no --usb, so it must be missing from the USB bus.
  ASSERT_TRUE(l.start({"--usb", "--serial", "40F5849A", "--device", "--usb", "--tcp", "--serial", "1234ABCD",
                       "--device", "--serial", "0BADF00D"},
                      &error))
      << error;
  EXPECT_NE(l.printed.find("usb 40F5849A\ndevice 40F5849A"), std::string::npos) << l.printed;
  EXPECT_NE(l.printed.find("usb 1234ABCD\ndevice 1234ABCD"), std::string::npos) << l.printed;
  EXPECT_NE(l.printed.find("usb-env UMOCKDEV_DIR=" + l.launcher.usbRootDir() + " LD_PRELOAD="), std::string::npos)
      << l.printed;
  // Expected in ascending order, as sOnBus sorts: 0x1234ABCD comes before 0x40F5849A.
  EXPECT_EQ(sOnBus(), (std::vector<uint32_t>{0x1234ABCD, 0x40F5849A})) << "the TCP-only device is not on USB";
}

TEST(UsbSimLauncher, LoadLeavesTheBusAndTheLoaderComesBack) {
  if (!SimUsbBus::preloadActive()) GTEST_SKIP() << "not running under umockdev";
  Launched l;
  std::string error;
  ASSERT_TRUE(l.start({"--usb", "--serial", "00ABCDEF", "--loader-no-serial", "--down", "100"}, &error)) << error;
  uint32_t id = aLink_CreateUSB(0x00ABCDEF);
  ASSERT_NE(id, 0u);
  // These exchanges must each succeed, in this order, before LOAD; the first answer must be six
  // bytes long.
  ASSERT_EQ(AskDevice(id, 4, {0x5F, 0}, {0x5F, 0}).size(), 6u);
  ASSERT_EQ(AskDevice(id, 4, {0x5F, 3, 0, 0x10, 0, 0, 0}, {0x5F, 7}), (Bytes{0x5F, 7, 0, 1, 0}));
  ASSERT_EQ(AskDevice(id, 4, {0x5F, 1, 1, 2, 3, 4}, {0x5F, 1}), (Bytes{0x5F, 1, 4}));
  ASSERT_EQ(AskDevice(id, 4, {0x5F, 4}, {0x5F, 7}), (Bytes{0x5F, 7, 0, 0, 0, 0, 10}));
  // The 300 passed here is a time-out; an empty result means the device answered nothing because
  // it left the bus.
  EXPECT_TRUE(AskDevice(id, 4, {0x5F, 2}, {0x5F, 2}, 300).empty()) << "LOAD gets no answer";
  aLink_Destroy(&id);
  // The loader enumerates as DEADDEAD once the device was away for a while.
  std::vector<uint32_t> seen;
  // Polls every 50 ms for up to five seconds until the bus shows only DEADDEAD; at the deadline
  // seen keeps the last enumeration for the check below.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((seen = sOnBus()) != std::vector<uint32_t>{0xDEADDEAD} && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xDEADDEAD}));
  id = aLink_CreateUSB(0xDEADDEAD);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(AskDevice(id, 4, {0x5F, 3, 0, 0, 0, 0x80, 0}, {0x5F, 7}), (Bytes{0x5F, 7, 0, 1, 0})) << "the loader takes firmware";
  aLink_Destroy(&id);
}
