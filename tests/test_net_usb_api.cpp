// Modules found and connected by discovery on the emulated USB bus: by serial
// number, by model, and the fallback to the link-server types when nothing
// is found. The fallback may reach network discovery, so this runs as a
// test_net_* executable, in a network namespace of its own.
#include <gtest/gtest.h>

#include "ApiSimFixture.h"
#include "SystemClass.h"

using namespace Torvelin::Vantorium;

namespace {

class UsbApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(sim.serve(&why)) << why;
    node.attach(sim.device, SimNode::Hooks());
  }
  void TearDown() override { node.detach(); }
  SimLink sim{SimTransport::kUsb};
  SimNode node{ApiSim::DefaultModule()};
};

}  // namespace

TEST_F(UsbApiTest, ConnectBySerialNumberAndByModel) {
  Module m(2, uint8_t(0));
  ASSERT_EQ(m.setConfig(DirectConfig()), aErrNone);
  ASSERT_EQ(m.connect(USB, 0x40F5849A), aErrNone);
  EXPECT_EQ(m.getModuleAddress(), 4);
  linkSpec spec{};
  ASSERT_EQ(m.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, uint32_t(USB));
  EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
  EXPECT_EQ(spec.model, 0x13u);
  SystemClass system;
  system.init(&m, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x40F5849Au);
  m.disconnect();

  Module byModel(2, uint8_t(0x13));
  byModel.setConfig(DirectConfig());
  EXPECT_EQ(byModel.discoverAndConnect(USB, 0), aErrNone);
  EXPECT_TRUE(byModel.isConnected());
  byModel.disconnect();
  Module anyModel(2, uint8_t(0));
  anyModel.setConfig(DirectConfig());
  EXPECT_EQ(anyModel.discoverAndConnect(USB, 0), aErrNone);
  anyModel.disconnect();
  Module otherModel(2, uint8_t(0x55));
  otherModel.setConfig(DirectConfig());
  EXPECT_EQ(otherModel.discoverAndConnect(USB, 0), aErrNotFound);
}

TEST_F(UsbApiTest, NotFoundWithAndWithoutFallback) {
  Module m(2, uint8_t(0));
  m.setConfig(DirectConfig());
  EXPECT_EQ(m.connect(USB, 0x12345678), aErrNotFound);
  EXPECT_FALSE(m.isConnected());
  // With fallback the search goes on once through the link-server types.
  aEtherConfig c = DirectConfig();
  c.fallback = true;
  m.setConfig(c);
  EXPECT_EQ(m.connect(USB, 0x12345678), aErrNotFound);
  // Serial lines are never searched.
  EXPECT_EQ(m.connect(SERIAL, 0x40F5849A), aErrNotFound);
  // And the device itself is still there.
  EXPECT_EQ(m.connect(USB, 0x40F5849A), aErrNone);
}

TEST_F(UsbApiTest, ADeviceInUseFailsTheConnection) {
  sim.usb->setInUse(true);
  Module m(2, uint8_t(0));
  m.setConfig(DirectConfig());
  aErr err = m.connect(USB, 0x40F5849A);
  EXPECT_NE(err, aErrNone);
  EXPECT_FALSE(m.isConnected());
}
