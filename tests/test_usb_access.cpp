// USB device access with the real libusb against an emulated bus (runs under
// umockdev-wrapper), and the kernel-driver back end over a pseudo-terminal
// standing in for the driver's node.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

#include "PtyPair.h"
#include "SimUsbBus.h"
#include "Subprocess.h"
#include "aStream.h"
#include "vtusb.h"

namespace {

typedef std::chrono::steady_clock Clock;
long sMsSince(Clock::time_point t0) {
  // Returns the whole milliseconds elapsed since t0 on the steady clock, which does not jump with
  // wall-clock changes, so a measured wait can be compared with the bound it was given.
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}
typedef std::vector<uint8_t> Bytes;

// Fixture giving each test a fresh emulated bus; SetUp stops the test at once when the bus is not
// available, and TearDown clears the node folder so a folder set by one test does not steer the
// back-end choice of the next.
struct UsbTest : ::testing::Test {
  SimUsbBus bus;
  void SetUp() override { ASSERT_TRUE(bus.ok()) << "needs the emulated USB bus: run under umockdev-wrapper (ctest does)"; }
  void TearDown() override { vtusb_set_node_folder(nullptr); }
  // Plugs a device that by default belongs to the family (family vendor id, product 0x0013) with
  // 64-byte packets, and returns the bus's id for it, which must be positive.
  int plug(const std::string& serial, uint16_t maxPacket = 64, uint16_t vendor = VANTORIUM_USB_VENDOR_ID,
           uint16_t product = 0x0013) {
    SimUsbBus::DeviceConfig c;
    c.serial = serial;
    c.maxPacket = maxPacket;
    c.vendorId = vendor;
    c.productId = product;
    int id = bus.plug(c);
    EXPECT_GT(id, 0);
    return id;
  }
  // The device answers every transfer with the same bytes.
  void echo(int device) {
    // Every OUT transfer the device receives is sent straight back to the host as IN data, so a
    // write can be read back unchanged.
    bus.setOutHandler(device, [this](int d, const uint8_t* data, size_t n) { bus.sendToHost(d, data, n); });
  }
  // The sizes of the OUT transfers the device has received so far, in order, so a test can check
  // how a write was split.
  std::vector<size_t> outSizes(int device) {
    std::vector<size_t> sizes;
    for (const Bytes& t : bus.outTransfers(device)) sizes.push_back(t.size());
    return sizes;
  }
};

TEST_F(UsbTest, OpensByExactUpperCaseSerialOfAFamilyDevice) {
  plug("40f5849a");                                   // lower-case digits
  plug("0BADF00D", 64, 0x1234);                        // another vendor
  plug("00C0FFEE", 64, VANTORIUM_USB_VENDOR_ID, 0x8013);  // product id outside the family
  int good = plug("1234ABCD");
  aStream* s = nullptr;
  // The serial is asked for as 0x40F5849A, whose upper-case form "40F5849A" does not match the
  // lower-case serial plugged above, so no device is found.
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNotFound);
  EXPECT_EQ(aStream_CreateUSB(0x0BADF00D, &s), aErrNotFound);
  EXPECT_EQ(aStream_CreateUSB(0x00C0FFEE, &s), aErrNotFound);
  // Serial number 0 is refused as a parameter error before any search, and s stays null through
  // every failed create.
  EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(aStream_CreateUSB(0x1234ABCD, &s), aErrNone);
  echo(good);
  const uint8_t packet[] = {0x04, 0x02, 0x11, 0x22};
  ASSERT_EQ(aStream_Write(s, packet, sizeof packet), aErrNone);
  uint8_t back[4];
  ASSERT_EQ(aStream_Read(s, back, 4), aErrNone);
  EXPECT_EQ(Bytes(back, back + 4), Bytes(packet, packet + 4));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(UsbTest, WritesAreChunkedAndNeverAFull512ByteTransfer) {
  int big = plug("0000B512", 512);
  int small = plug("0000B064", 64);
  vtusb* u = vtusb_create_usb(true);
  ASSERT_EQ(vtusb_open_vantorium_device(u, "0000B512"), aErrNone);
  Bytes data(1024, 0xA5);
  ASSERT_EQ(vtusb_write_to_device(u, data.data(), data.size()), aErrNone);
  // A 1024-byte write to a 512-byte endpoint goes out as 511 + 511 + 2, so no transfer is exactly
  // 512 bytes long.
  EXPECT_EQ(outSizes(big), (std::vector<size_t>{511, 511, 2}));
  ASSERT_EQ(vtusb_close_vantorium_device(u), aErrNone);
  EXPECT_EQ(vtusb_get_state(u), uint32_t(kVtusbStateClosed));
  ASSERT_EQ(vtusb_open_vantorium_device(u, "0000B064"), aErrNone);
  ASSERT_EQ(vtusb_write_to_device(u, data.data(), 30), aErrNone);
  ASSERT_EQ(vtusb_write_to_device(u, data.data(), 130), aErrNone);
  // On a 64-byte device 30 bytes go as one transfer and 130 as 64 + 64 + 2, so full 64-byte
  // transfers are allowed there.
  EXPECT_EQ(outSizes(small), (std::vector<size_t>{30, 64, 64, 2}));
  EXPECT_EQ(vtusb_destroy(&u), aErrNone);
  EXPECT_EQ(u, nullptr);
}

TEST_F(UsbTest, ReadDeliversBufferedBytesAndTimesOutOnSilence) {
  int dev = plug("0000000A");
  vtusb* u = vtusb_create_usb(true);
  ASSERT_EQ(vtusb_open_vantorium_device(u, "0000000A"), aErrNone);
  const uint8_t reply[] = {1, 2, 3, 4, 5};
  bus.sendToHost(dev, reply, sizeof reply);
  Bytes got;
  for (int i = 0; i < 5; i++) {
    uint8_t b;
    ASSERT_EQ(vtusb_get_from_device(u, &b), aErrNone);
    got.push_back(b);
    // After the first byte is taken, the other four of the single 5-byte transfer stay buffered
    // and are handed out without new transfers.
    if (i == 0) { EXPECT_EQ(vtusb_buffered(u), 4u); }  // one transfer, delivered byte by byte
  }
  EXPECT_EQ(got, Bytes(reply, reply + 5));
  vtusb_destroy(&u);
}

// A silent device: a read comes back (aErrNotReady) while its IN transfer
// stays under way, so the reading thread can see that it should stop without
// waiting out the transfer's time-out, and the next read takes over the same
// transfer: what the device sends meanwhile arrives in it. Closing gives up
// the transfer under way.
TEST_F(UsbTest, ReadComesBackWhileItsTransferStaysUnderWayUntilClose) {
  int dev = plug("0000001A");
  vtusb* u = vtusb_create_usb(true);
  ASSERT_EQ(vtusb_open_vantorium_device(u, "0000001A"), aErrNone);
  uint8_t b = 0;
  EXPECT_EQ(vtusb_get_from_device(u, &b), aErrNotReady);
  EXPECT_EQ(bus.waitingInTransfers(dev), 1u) << "the read ended its transfer";
  const uint8_t one = 0x42;
  bus.sendToHost(dev, &one, 1);
  aErr err = aErrNotReady;
  // Each read may come back not ready before the byte lands in the waiting transfer; up to 50
  // tries keep the test from hanging if it never does.
  for (int i = 0; i < 50 && err == aErrNotReady; i++) err = vtusb_get_from_device(u, &b);
  ASSERT_EQ(err, aErrNone);
  EXPECT_EQ(b, 0x42);
  EXPECT_EQ(vtusb_get_from_device(u, &b), aErrNotReady);
  // Once the byte has been taken, a fresh IN transfer is waiting again.
  EXPECT_EQ(bus.waitingInTransfers(dev), 1u);
  EXPECT_EQ(vtusb_close_vantorium_device(u), aErrNone);
  EXPECT_EQ(bus.waitingInTransfers(dev), 0u);
  vtusb_destroy(&u);
}

TEST_F(UsbTest, FourReadErrorsToleratedThenFailed) {
  int dev = plug("0000000B");
  vtusb* u = vtusb_create_usb(true);
  ASSERT_EQ(vtusb_open_vantorium_device(u, "0000000B"), aErrNone);
  // A stall is cleared and is no I/O error; it does not count.
  bus.failTransfers(dev, true, SimUsbBus::kFaultStall, 1);
  uint8_t b;
  EXPECT_EQ(vtusb_get_from_device(u, &b), aErrNotReady);
  const uint8_t one = 0x42;
  bus.sendToHost(dev, &one, 1);
  ASSERT_EQ(vtusb_get_from_device(u, &b), aErrNone);
  EXPECT_EQ(b, 0x42);

  // Five I/O faults are queued: the first four reads come back not ready, and the fifth error
  // fails the object.
  bus.failTransfers(dev, true, SimUsbBus::kFaultIO, 5);
  for (int i = 0; i < 4; i++) EXPECT_EQ(vtusb_get_from_device(u, &b), aErrNotReady) << "error " << i + 1;
  EXPECT_EQ(vtusb_get_from_device(u, &b), aErrIO);
  EXPECT_EQ(vtusb_get_state(u), uint32_t(kVtusbStateFailed));
  // Failed for good, even though the device would answer now.
  bus.sendToHost(dev, &one, 1);
  // The failed state lasts: reads and writes both return aErrIO even though the device now has a
  // byte to send.
  EXPECT_EQ(vtusb_get_from_device(u, &b), aErrIO);
  const uint8_t packet[] = {0x04, 0x00};
  EXPECT_EQ(vtusb_write_to_device(u, packet, 2), aErrIO);
  vtusb_destroy(&u);
}

TEST_F(UsbTest, WriteRetriesFailedTransfersAndGivesUpAfterTen) {
  int dev = plug("0000000C");
  vtusb* u = vtusb_create_usb(true);
  ASSERT_EQ(vtusb_open_vantorium_device(u, "0000000C"), aErrNone);
  const uint8_t packet[] = {0x04, 0x01, 0x99};
  bus.failTransfers(dev, false, SimUsbBus::kFaultStall, 1);
  bus.failTransfers(dev, false, SimUsbBus::kFaultIO, 2);
  // A stall and two I/O failures are retried, and the device ends up with exactly one transfer
  // holding the packet.
  EXPECT_EQ(vtusb_write_to_device(u, packet, 3), aErrNone);
  ASSERT_EQ(bus.outTransfers(dev).size(), 1u);
  EXPECT_EQ(bus.outTransfers(dev)[0], Bytes(packet, packet + 3));
  bus.failTransfers(dev, false, SimUsbBus::kFaultIO, 10);
  // Ten failed attempts end the write with aErrWrite and deliver nothing; unlike read errors, this
  // leaves the object ready, and the next write goes through.
  EXPECT_EQ(vtusb_write_to_device(u, packet, 3), aErrWrite);
  EXPECT_EQ(bus.outTransfers(dev).size(), 1u);
  EXPECT_EQ(vtusb_get_state(u), uint32_t(kVtusbStateReady));
  EXPECT_EQ(vtusb_write_to_device(u, packet, 3), aErrNone);
  vtusb_destroy(&u);
}

TEST_F(UsbTest, BusyInterfaceAndUnopenedObject) {
  int dev = plug("0000000D");
  bus.setInterfaceBusy(dev, true);
  aStream* s = nullptr;
  // The device's interface is held elsewhere, so the stream cannot be created and reports the
  // device as busy.
  EXPECT_EQ(aStream_CreateUSB(0x0000000D, &s), aErrBusy);
  vtusb* u = vtusb_create_usb(true);
  uint8_t b;
  // On an object that was created but never opened, a read is only not ready, while closing and
  // opening through the kernel driver are refused as wrong for its mode.
  EXPECT_EQ(vtusb_get_from_device(u, &b), aErrNotReady);  // created, not open
  EXPECT_EQ(vtusb_close_vantorium_device(u), aErrMode);
  EXPECT_EQ(vtusb_open_vantorium_kernel_device(u, "0000000D"), aErrMode);
  bus.setInterfaceBusy(dev, false);
  EXPECT_EQ(vtusb_open_vantorium_device(u, "0000000D"), aErrNone);
  EXPECT_EQ(vtusb_close_vantorium_device(u), aErrNone);
  // After a close, a read reports a lost connection rather than the not-ready answer of a
  // never-opened object.
  EXPECT_EQ(vtusb_get_from_device(u, &b), aErrConnection);
  vtusb_destroy(&u);
}

TEST_F(UsbTest, UnplugFailsTheLinkAndTheDeviceComesBackAtANewAddress) {
  int dev = plug("40F5849A");
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
  bus.unplug(dev);
  uint8_t b;
  aErr last = aErrNone;
  // Five reads give the tolerated read errors a chance to run out; the last one must report the
  // unplugged device as an I/O error.
  for (int i = 0; i < 5; i++) last = aStream_Read(s, &b, 1);
  EXPECT_EQ(last, aErrIO);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNotFound);
  // Re-enumeration (as after the loader starts): the same serial, a new address.
  int again = plug("40F5849A");
  echo(again);
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
  const uint8_t packet[] = {0x04, 0x00};
  ASSERT_EQ(aStream_Write(s, packet, 2), aErrNone);
  uint8_t back[2];
  EXPECT_EQ(aStream_Read(s, back, 2), aErrNone);
  EXPECT_EQ(back[0], 0x04);
  aStream_Destroy(&s);
  // A fresh libusb context sees the same bus.
  Vantorium_libusb_exit();
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
  aStream_Destroy(&s);
}

TEST_F(UsbTest, KernelDriverBackEndIsChosenWhenItsNodeExists) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TempDir nodes;
  // The node is named vantorium. followed by the serial in eight upper-case hex digits, and it
  // points at the pseudo-terminal the test drives.
  ASSERT_EQ(symlink(pty.slaveName().c_str(), (nodes.path() + "/vantorium.0000ABCD").c_str()), 0);
  vtusb_set_node_folder(nodes.path().c_str());
  EXPECT_TRUE(vtusb_is_kernel_driver_installed(0xABCD));
  EXPECT_FALSE(vtusb_is_kernel_driver_installed(0xABCE));
  // No device with this serial number is on the bus: only the node can serve it.
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0xABCD, &s), aErrNone);
  const uint8_t packet[] = {0x06, 0x01, 0x55};
  ASSERT_EQ(aStream_Write(s, packet, 3), aErrNone);
  uint8_t in[8];
  // What the stream writes appears unchanged on the master side of the pseudo-terminal, as it
  // would on the driver's node.
  ASSERT_EQ(read(pty.masterFd(), in, sizeof in), 3);
  EXPECT_EQ(Bytes(in, in + 3), Bytes(packet, packet + 3));
  uint8_t b;
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  auto t0 = Clock::now();
  // With nothing to read the wait lasts close to its full 60 ms; the test allows 5 ms of slack for
  // timer granularity.
  EXPECT_EQ(aStream_WaitForInput(s, 60), aErrNotReady);
  EXPECT_GE(sMsSince(t0), 55);
  ASSERT_EQ(write(pty.masterFd(), "\x08\x00", 2), 2);
  // Two bytes written on the master side end the wait well inside its 2-second bound, and both can
  // then be read at once.
  ASSERT_EQ(aStream_WaitForInput(s, 2000), aErrNone);
  uint8_t two[2];
  ASSERT_EQ(aStream_Read(s, two, 2), aErrNone);
  EXPECT_EQ(two[0], 0x08);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

}  // namespace
