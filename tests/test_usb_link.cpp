// The link engine over the emulated USB bus against the simulated device
// (the common cases in LinkTransportCases.h), and what the link table does
// for USB: one shared link per serial number, a completed handshake before a
// link is handed out, reset onto a fresh stream, a device another host holds.
#include "LinkTransportCases.h"
#include "SimFaults.h"
#include "SimNode.h"
#include "Subprocess.h"

INSTANTIATE_TEST_SUITE_P(Transports, LinkTransportTest, ::testing::Values(SimTransport::kUsb),
                         [](const ::testing::TestParamInfo<SimTransport>& transport) {
                           return std::string(SimTransportName(transport.param));
                         });

namespace {

class UsbLinkTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(sim.serve(&why)) << why;
  }
  SimLink sim{SimTransport::kUsb};
};

TEST_F(UsbLinkTableTest, SharedBySerialNumberWithUseCountsAndSynchronisedAtCreation) {
  uint32_t a = sim.connect();
  ASSERT_NE(a, 0u);
  // Two answers complete the handshake; queries not yet sent by then are dropped.
  EXPECT_GE(sim.device.identityQueries(), 2u) << "a USB link is handed out after a handshake";
  EXPECT_EQ(aLink_GetStatus(a), kLinkStateRunning);
  EXPECT_EQ(ReceiveQueueLength(a), 0u);
  uint32_t b = aLink_CreateUSB(sim.device.config().serialNumber);
  EXPECT_EQ(b, a);
  EXPECT_EQ(aLink_GetUseCount(a), 2);
  EXPECT_EQ(aLink_GetType(a), USB);
  ASSERT_EQ(aLink_Destroy(&b), aErrNone);
  EXPECT_EQ(aLink_GetStatus(a), kLinkStateRunning);
  std::vector<uint8_t> tag = {0x51, 0x52};
  ASSERT_EQ(PutPacket(a, 0x04, tag), aErrNone);
  PacketPtr reply(aLink_AwaitFirst(a, DataPrefixFilter, &tag, 2000));
  EXPECT_TRUE(reply);
  sim.destroyLink();
  EXPECT_EQ(aLink_GetStatus(a), kLinkStateInvalid);
  EXPECT_TRUE(sim.device.waitFor([&] { return sim.device.routeValues() == std::vector<uint8_t>{1, 0}; }, 2000));
}

// A program's first request on a fresh USB link, as programs make them: a
// new process each time opens the link and sends one identity query, beside
// a busy loop that takes a core. Every first request is answered.
TEST_F(UsbLinkTableTest, FreshProcessesEachGetTheirFirstRequestAnswered) {
  const int kRuns = 20;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  char serial[16];
  snprintf(serial, sizeof serial, "%08X", sim.device.config().serialNumber);
  const std::string probe = std::string(VT_BIN_DIR) + "/tests/first-request-probe";
  int answered = 0;
  std::string failures;
  for (int run = 0; run < kRuns; ++run) {
    RunResult r = RunProgram({probe, serial}, 20000);
    if (r.status == 0) ++answered;
    else failures += "run " + std::to_string(run) + ": status " + std::to_string(r.status) + ", " + r.err;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(answered, kRuns) << failures;
  // Each process's link was handed out after a handshake and closed again.
  EXPECT_GE(sim.device.identityQueries(), uint64_t(3 * kRuns));
}

TEST_F(UsbLinkTableTest, SilentDeviceIsNotHandedOutAndLeavesNoEntry) {
  sim.device.setSilent(true);
  auto start = std::chrono::steady_clock::now();
  uint32_t id = aLink_CreateUSB(sim.device.config().serialNumber);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(id, 0u);
  EXPECT_GT(seconds, 1.9);
  EXPECT_LT(sim.device.identityQueries(), 30u);
  // The device is free again: a second attempt with the device answering works.
  sim.device.setSilent(false);
  EXPECT_NE(sim.connect(), 0u);
}

TEST_F(UsbLinkTableTest, DeviceInUseFailsTheOpenAsBusyWithoutAHandshake) {
  uint32_t serial = sim.device.config().serialNumber;
  SimModule::Config module;
  module.address = sim.device.config().address;
  module.serialNumber = serial;
  std::string why;
  ASSERT_TRUE(SimFaults_Parse("in-use", &module.faults, &why)) << why;
  SimNode node(module);
  SimUsbPort* usb = sim.usb.get();
  SimNode::Hooks hooks;
  hooks.refuseConnections = [usb] { usb->setInUse(true); };
  node.attach(sim.device, hooks);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_CreateUSB(serial), 0u);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 1.0) << "a refused claim fails at once, not after a handshake time-out";
  EXPECT_EQ(sim.device.receivedCount(), 0u) << "no byte reaches a device whose interface was never claimed";
  // The open the link makes reports the interface as taken.
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(serial, &stream), aErrBusy);
  EXPECT_EQ(stream, nullptr);

  // Once the other host lets go, the device is reachable again.
  node.detach();
  usb->setInUse(false);
  sim.device.setSilent(false);
  EXPECT_NE(sim.connect(), 0u);
}

TEST_F(UsbLinkTableTest, NoDeviceWithThatSerialNumber) { EXPECT_EQ(aLink_CreateUSB(0x0BADBEEF), 0u); }

TEST_F(UsbLinkTableTest, ResetReopensTheDevice) {
  uint32_t id = sim.connect();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStateRunning);
  EXPECT_TRUE(sim.device.waitFor(
      [&] { return sim.device.routeValues() == std::vector<uint8_t>{1, 0, 1}; }, 3000));
  std::vector<uint8_t> tag = {0x61};
  ASSERT_EQ(PutPacket(id, 0x04, tag), aErrNone);
  PacketPtr reply(aLink_AwaitFirst(id, DataPrefixFilter, &tag, 2000));
  EXPECT_TRUE(reply);
}

}  // namespace
