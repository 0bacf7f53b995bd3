// LOAD over USB: the simulated device leaves the emulated bus and enumerates
// again as its loader, under its serial number or under DEADDEAD when the
// loader has none; the host finds it there and the loader takes the firmware.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "SimLinkFixture.h"
#include "SimNode.h"
#include "SimUsbBus.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The simulated device plugged into the bus under a serial number: its bus
// device id and its port on the device.
struct Plugged {
  int id = 0;
  SimDevice::Port port = 0;
};

Plugged sPlug(SimUsbBus& bus, SimDevice& device, uint32_t serial) {
  SimUsbBus::DeviceConfig config;
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  config.serial = text;
  config.productId = device.config().model;
  Plugged p;
  p.id = bus.plug(config);
  if (!p.id) return p;
  int id = p.id;
  p.port = device.attach([&bus, id](const uint8_t* bytes, size_t length) { bus.sendToHost(id, bytes, length); });
  SimDevice::Port port = p.port;
  bus.setOutHandler(id, [&device, port](int, const uint8_t* data, size_t length) { device.receive(port, data, length); });
  return p;
}

void sUnplug(SimUsbBus& bus, SimDevice& device, const Plugged& p) {
  device.detach(p.port);
  bus.setOutHandler(p.id, nullptr);
  bus.unplug(p.id);
}

}  // namespace

TEST(UsbSimLoad, LoaderReenumeratesUnderItsSerialNumber) {
  struct Case {
    bool loaderKnowsSerial;
    uint32_t serial;
  } cases[] = {{true, 0x00ABCDEF}, {false, 0xDEADDEAD}};
  for (const Case& c : cases) {
    SimUsbBus bus;
    if (!bus.ok()) GTEST_SKIP() << "not running under umockdev (the emulated USB bus is missing)";
    SimDevice::Config dc;
    dc.serialNumber = 0x00ABCDEF;
    SimDevice device(dc);
    SimModule::Config mc;
    mc.serialNumber = 0x00ABCDEF;
    mc.usb = true;
    mc.loaderKnowsSerial = c.loaderKnowsSerial;
    mc.downMs = 100;
    SimNode node(mc);
    std::atomic<uint32_t> leftAs{0};
    // The hook runs on the bus's thread: the test thread does the replugging.
    node.attach(device, SimNode::Hooks{nullptr, [&](uint32_t serial, uint32_t) { leftAs = serial; }, nullptr});
    Plugged plugged = sPlug(bus, device, 0x00ABCDEF);
    ASSERT_NE(plugged.id, 0);

    uint32_t id = aLink_CreateUSB(0x00ABCDEF);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(AskDevice(id, 4, {0x5F, 0}, {0x5F, 0}).size(), 6u);
    ASSERT_EQ(AskDevice(id, 4, {0x5F, 3, 0, 0x10, 0, 0, 0}, {0x5F, 7}), (Bytes{0x5F, 7, 0, 1, 0}));
    ASSERT_EQ(AskDevice(id, 4, {0x5F, 1, 1, 2, 3, 4}, {0x5F, 1}), (Bytes{0x5F, 1, 4}));
    ASSERT_EQ(AskDevice(id, 4, {0x5F, 4}, {0x5F, 7}), (Bytes{0x5F, 7, 0, 0, 0, 0, 10}));
    // LOAD gets no answer: the device leaves the bus instead.
    EXPECT_TRUE(AskDevice(id, 4, {0x5F, 2}, {0x5F, 2}, 300).empty());
    EXPECT_EQ(leftAs.load(), c.serial);
    aLink_Destroy(&id);
    sUnplug(bus, device, plugged);
    EXPECT_EQ(aLink_CreateUSB(0x00ABCDEF), 0u) << "gone from the bus";
    plugged = sPlug(bus, device, leftAs);
    ASSERT_NE(plugged.id, 0);

    // The loader is found under the serial number it enumerated with.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    id = aLink_CreateUSB(c.serial);
    ASSERT_NE(id, 0u);
    Bytes sn = {3, 9, 0, uint8_t(c.serial >> 24), uint8_t(c.serial >> 16), uint8_t(c.serial >> 8), uint8_t(c.serial)};
    EXPECT_EQ(AskDevice(id, 4, {3, 0x49, 0x20}, {3, 9}), sn);
    EXPECT_EQ(AskDevice(id, 4, {0x5F, 3, 0, 0, 0, 0x80, 0}, {0x5F, 7}), (Bytes{0x5F, 7, 0, 1, 0})) << "the loader takes firmware";
    aLink_Destroy(&id);
    node.detach();
    sUnplug(bus, device, plugged);
  }
}
