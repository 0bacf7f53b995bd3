// USB discovery with the real libusb against the emulated bus (runs under
// umockdev-wrapper): which devices count as the family's, what their
// specifiers hold, and how the callback steers the enumeration. The routed
// (aEther) types ask link servers by loopback multicast, so this runs in a
// network namespace of its own, where no other program's server answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SimUsbBus.h"
#include "aDiscovery.h"

namespace {

// Collects what sCollect is handed: calls counts invocations, stopAfter bounds them (0 never
// stops), and count is the answer sCollect gives through counted for every spec.
struct Seen {
  std::vector<linkSpec> specs;
  int calls = 0;
  int stopAfter = 0;  // 0: never stop
  bool count = true;
};

// Copies each spec, reports seen->count as whether it counts, and asks to go on while calls <
// stopAfter; with stopAfter 1 the first call leaves calls at 1 and 1 < 1 is false, so the
// enumeration stops after one device.
bool sCollect(const linkSpec* spec, bool* counted, void* ref) {
  Seen* seen = static_cast<Seen*>(ref);
  seen->specs.push_back(*spec);
  ++seen->calls;
  *counted = seen->count;
  return seen->stopAfter == 0 || seen->calls < seen->stopAfter;
}

// The expected spec for a family device: zeroed in every byte, with usbId equal to the serial
// number.
linkSpec sUsbSpec(uint32_t serial, uint32_t model) {
  linkSpec s;
  // Zeroing padding and unused union members matters because operator== compares whole structs
  // with memcmp.
  memset(&s, 0, sizeof s);
  s.type = USB;
  s.serialNumber = serial;
  s.model = model;
  s.t.usb.usbId = serial;
  return s;
}

// Byte-for-byte comparison, so a spec from discovery matches only if every byte outside the fields
// sUsbSpec sets is zero as well.
bool operator==(const linkSpec& a, const linkSpec& b) { return memcmp(&a, &b, sizeof a) == 0; }

struct UsbDiscoveryTest : ::testing::Test {
  SimUsbBus bus;
  void SetUp() override { ASSERT_TRUE(bus.ok()) << "needs the emulated USB bus: run under umockdev-wrapper (ctest does)"; }
  // Plugs one device, by default with product 0x0013 and the family vendor; the returned bus id
  // must be positive and is what setInterfaceBusy takes.
  int plug(const std::string& serial, uint16_t product = 0x0013, uint16_t vendor = VANTORIUM_USB_VENDOR_ID) {
    SimUsbBus::DeviceConfig c;
    c.serial = serial;
    c.productId = product;
    c.vendorId = vendor;
    int id = bus.plug(c);
    EXPECT_GT(id, 0);
    return id;
  }
  // The enumeration order is not asserted, so both sides are sorted by serial number before
  // comparing.
  static std::vector<linkSpec> sorted(std::vector<linkSpec> v) {
    std::sort(v.begin(), v.end(), [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
    return v;
  }
};

TEST_F(UsbDiscoveryTest, OnlyFamilyDevicesWithEightDigitSerialsAreFound) {
  struct {
    const char* serial;
    uint16_t product, vendor;
    bool found;
    uint32_t serialNumber, model;
  } cases[] = {
      {"00000011", 0x0011, VANTORIUM_USB_VENDOR_ID, true, 0x00000011, 0x11},
      {"7FFF0001", 0x7FFF, VANTORIUM_USB_VENDOR_ID, true, 0x7FFF0001, 0xFF},
      {"40f5849a", 0x0113, VANTORIUM_USB_VENDOR_ID, true, 0x40F5849A, 0x13},  // model is the low byte only
      {"80010000", 0x8001, VANTORIUM_USB_VENDOR_ID, false, 0, 0},             // bit 15: not the family
      {"0BADF00D", 0x0013, 0x1234, false, 0, 0},                               // another vendor
      {"1234567", 0x0013, VANTORIUM_USB_VENDOR_ID, false, 0, 0},               // 7 characters
      {"123456789", 0x0013, VANTORIUM_USB_VENDOR_ID, false, 0, 0},             // 9 characters
      {"1234567G", 0x0013, VANTORIUM_USB_VENDOR_ID, false, 0, 0},              // not hexadecimal
      {"1234 567", 0x0013, VANTORIUM_USB_VENDOR_ID, false, 0, 0},
      {"", 0x0013, VANTORIUM_USB_VENDOR_ID, false, 0, 0},
  };
  // Only rows marked found are expected; the lowercase serial still parses to 0x40F5849A, and
  // product 0x0113 yields model 0x13.
  std::vector<linkSpec> want;
  for (const auto& c : cases) {
    plug(c.serial, c.product, c.vendor);
    if (c.found) want.push_back(sUsbSpec(c.serialNumber, c.model));
  }
  Seen seen;
  // The return value is the number of specs the callback counted, which here is every spec.
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &seen, aDISCOVERY_ALL_INTERFACES), want.size());
  std::vector<linkSpec> got = sorted(seen.specs);
  want = sorted(want);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "device " << i;
}

// Marking the interface busy must not hide the device from enumeration.
TEST_F(UsbDiscoveryTest, ADeviceInUseIsStillFound) {
  bus.setInterfaceBusy(plug("40F5849A"), true);
  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &seen, 0), 1);
  ASSERT_EQ(seen.specs.size(), 1u);
  EXPECT_EQ(seen.specs[0].serialNumber, 0x40F5849Au);
}

TEST_F(UsbDiscoveryTest, TheCallbackSaysWhetherToGoOnAndWhatCounts) {
  plug("11111111");
  plug("22222222");
  plug("33333333");
  Seen all;
  all.count = false;
  // With count false the callback still sees all three devices, but none counts, so the result is
  // 0.
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &all, 0), 0);
  EXPECT_EQ(all.calls, 3);

  // Stopping after the first call gives one invocation either way; the result is 1 only when that
  // spec counted.
  for (bool count : {true, false}) {
    Seen first;
    first.stopAfter = 1;
    first.count = count;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &first, 0), count ? 1 : 0);
    EXPECT_EQ(first.calls, 1);
  }
}

TEST_F(UsbDiscoveryTest, FindModuleAndFindFirstModule) {
  plug("00000000", 0x0005);  // serial number 0: never "the first device"
  plug("40F5849A", 0x0011);
  plug("52000001", 0x0003);

  linkSpec* found = aDiscovery_FindModule(USB, 0x52000001, aDISCOVERY_ALL_INTERFACES);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(*found == sUsbSpec(0x52000001, 0x03));
  EXPECT_EQ(aLinkSpec_Destroy(&found), aErrNone);

  found = aDiscovery_FindModule(USB, 0x0BADF00D, aDISCOVERY_ALL_INTERFACES);
  EXPECT_EQ(found, nullptr);

  // Either non-zero device may come first, so only the serial's being non-zero and the type are
  // checked.
  found = aDiscovery_FindFirstModule(USB, aDISCOVERY_ALL_INTERFACES);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found->serialNumber, 0u);
  EXPECT_EQ(found->type, USB);
  aLinkSpec_Destroy(&found);
}

TEST_F(UsbDiscoveryTest, TransportsWithoutEnumerationFindNothing) {
  plug("40F5849A");
  // The seven named types other than USB, plus two values outside the named ones, must report
  // nothing and never invoke the callback.
  for (linkType type : std::vector<linkType>{INVALID, SERIAL, AETHER, AETHER_USB, AETHER_TCPIP, AETHER_SERIAL, linkType(8), linkType(0xFFFFFFFF)}) {
    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(type, sCollect, &seen, 0), 0) << type;
    EXPECT_EQ(seen.calls, 0) << type;
    EXPECT_EQ(aDiscovery_FindFirstModule(type, 0), nullptr) << type;
  }
  // A null callback yields 0.
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
}

TEST_F(UsbDiscoveryTest, AnEmptyBusFindsNothing) {
  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &seen, 0), 0);
  EXPECT_EQ(aDiscovery_FindFirstModule(USB, 0), nullptr);
}

}  // namespace
