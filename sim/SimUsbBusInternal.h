// What the files of the emulated USB bus share: the state of each plugged
// device (bulk devices with their openers and transfers, HID devices with
// their report queues) and of the bus, and the two transfer helpers the bus
// itself needs when a device is pulled out or the bus goes away. Only built
// with umockdev; not for users of SimUsbBus.
#pragma once
#if VT_HAVE_UMOCKDEV

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <umockdev.h>

#include "SimUsbBus.h"

namespace sim_usb_internal {

// An IN URB waiting for device data. Its buffer is fetched from the client
// while the client is inside the SUBMITURB ioctl: that is the only time the
// client answers memory requests on its umockdev socket. Filling it later is
// then a local copy, which any thread may do under the bus lock; umockdev
// writes it back to the client when the URB is reaped.
struct PendingIn {
  UMockdevIoctlClient* client;
  UMockdevIoctlData* urb;
  UMockdevIoctlData* buffer;  // null for a zero-length transfer
};

// What one open file of the device node owns, as usbfs keeps it per file:
// its finished URBs (no other opener may reap them) and the interfaces it
// claimed. The client is referenced until it goes away, so that its address
// cannot name a later opener meanwhile.
struct SimUsbClient {
  std::deque<UMockdevIoctlData*> reapable;
  std::set<unsigned> interfaces;
};

struct SimUsbDevice {
  SimUsbBus::Impl* bus = nullptr;
  int id = 0;
  int devnum = 0;
  std::string syspath;
  std::string node;
  SimUsbBus::DeviceConfig config;
  std::vector<uint8_t> descriptors;
  UMockdevIoctlBase* handler = nullptr;
  bool unplugged = false;
  bool busy = false;  // another host holds the interface
  std::map<UMockdevIoctlClient*, SimUsbClient> clients;  // the openers of the node
  std::deque<PendingIn> pendingIn;  // IN URBs of every opener waiting for data, oldest first
  std::deque<std::vector<uint8_t>> toHost;
  std::vector<std::vector<uint8_t>> fromHost;
  std::deque<SimUsbBus::Fault> inFaults, outFaults;
  SimUsbBus::OutHandler onOut;
};

struct SimHidDevice {
  SimUsbBus::Impl* bus = nullptr;
  int id = 0;
  std::string usbSyspath;
  std::string node;
  SimUsbBus::HidConfig config;
  UMockdevIoctlBase* handler = nullptr;
  int doorbell = -1;  // a second slave of the node's pty: takes back one byte per report read
  int master = -1;    // the pty master (the testbed's): one byte written per report queued
  bool unplugged = false;
  std::deque<std::vector<uint8_t>> reports;  // input reports waiting for the host
  SimUsbBus::ReportHandler onReport;
};

}  // namespace sim_usb_internal

struct SimUsbBus::Impl {
  UMockdevTestbed* testbed = nullptr;
  bool active = false;
  std::mutex lock;  // guards every device's state; the ioctl handler runs on umockdev's thread
  std::map<int, std::unique_ptr<sim_usb_internal::SimUsbDevice>> devices;
  std::map<int, std::unique_ptr<sim_usb_internal::SimHidDevice>> hids;
  int nextId = 1;
  int nextDevnum = 2;
  int nextHidraw = 0;

  sim_usb_internal::SimUsbDevice* find(int id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
  }
};

namespace sim_usb_internal {

// Ends an URB with the status and length and hands it to its opener for
// reaping (or drops it when the opener is gone). Called with the lock held.
void sFinish(SimUsbDevice* d, UMockdevIoctlClient* client, UMockdevIoctlData* urbData, int status, int length);
// Gives up every opener's URBs, finished or waiting. Called with the lock held.
void sReleaseUrbs(SimUsbDevice* d);

}  // namespace sim_usb_internal

#endif  // VT_HAVE_UMOCKDEV
