// An emulated USB bus for tests: devices of the family (or any other) that
// the real libusb enumerates, opens and talks to, with their answers coming
// from test code. Built on umockdev, so the process must run with its preload
// library (under umockdev-wrapper); ok() tells whether it does.
//
// Devices get descriptors, a serial-number string and one interface with a
// bulk OUT and a bulk IN endpoint. What the host writes goes to an OUT
// handler (a simulated device's byte input); what the device sends is queued
// with sendToHost. Faults can be injected: I/O errors and stalls on either
// endpoint, a busy interface, unplugging and plugging in again at a new
// address (re-enumeration).
//
// HID devices (a hidraw node under a USB device, as hidapi's hidraw back end
// finds them) can be plugged in too: the host's output reports go to a report
// handler, input reports are queued with sendReport.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aUSBIds.h"

class SimUsbBus {
 public:
  struct DeviceConfig {
    uint16_t vendorId = VANTORIUM_USB_VENDOR_ID;
    uint16_t productId = 0x0013;
    std::string serial = "40F5849A";
    uint16_t maxPacket = 64;  // both bulk endpoints
    uint8_t interfaceClass = VANTORIUM_USB_INTERFACE_CLASS;
    uint8_t interfaceSubClass = VANTORIUM_USB_INTERFACE_SUBCLASS;
    uint8_t interfaceProtocol = VANTORIUM_USB_INTERFACE_PROTOCOL;
  };
  struct HidConfig {
    uint16_t vendorId = 0x1FC9;
    uint16_t productId = 0x0130;
    std::string product = "Simulated HID device";
    std::vector<uint8_t> reportDescriptor;  // as the host reads it
  };
  enum Fault { kFaultIO, kFaultStall };
  // Called on the bus's worker thread with each OUT transfer; may call sendToHost.
  typedef std::function<void(int device, const uint8_t* data, size_t length)> OutHandler;

  SimUsbBus();
  ~SimUsbBus();  // also ends the library's libusb context, which knew this bus
  SimUsbBus(const SimUsbBus&) = delete;
  SimUsbBus& operator=(const SimUsbBus&) = delete;

  // False when umockdev is not active in this process (not under umockdev-wrapper).
  bool ok() const;
  // The bus's folder (umockdev's UMOCKDEV_DIR): a process started with this
  // in its environment and umockdev's preload library sees the bus. Child
  // processes inherit both.
  std::string rootDir() const;

  // Whether umockdev's preload library is active in this process.
  static bool preloadActive();
  // Runs this program again, with argv, under umockdev's preload library
  // (after a sanitizer runtime the program may need first). Returns only
  // when that cannot be done, with *error set.
  static void execWithPreload(char** argv, std::string* error);
  // Plugs a device in; returns its id (> 0), 0 on failure.
  int plug(const DeviceConfig& config);
  // Plugs an HID device in; returns its id (> 0), 0 on failure.
  int plugHid(const HidConfig& config);
  // Called on the bus's worker thread with each report the host writes
  // (report id first); may call sendReport.
  typedef std::function<void(int device, const uint8_t* report, size_t length)> ReportHandler;
  void setReportHandler(int device, ReportHandler handler);
  // Queues one input report (report id first) for the host's next read. Like
  // the kernel's hidraw queue it holds at most 64 reports; more are dropped.
  void sendReport(int device, const uint8_t* report, size_t length);
  // Pulls the device out (USB or HID): transfers fail with "no device" and
  // it leaves the list; an HID device's readers see it hang up.
  void unplug(int device);
  void setOutHandler(int device, OutHandler handler);
  // Queues bytes the device sends; one call is one transfer (a longer one is
  // split over the host's reads). Safe from any thread: the OUT handler's
  // answers and the device's own unprompted sends alike.
  void sendToHost(int device, const uint8_t* data, size_t length);
  // IN transfers the host has under way, waiting for the device to send.
  size_t waitingInTransfers(int device);
  // Every OUT transfer the host made so far, in order.
  std::vector<std::vector<uint8_t>> outTransfers(int device);
  // The next count transfers on the IN (or OUT) endpoint fail with the fault.
  void failTransfers(int device, bool in, Fault fault, int count);
  // Claiming the interface fails as if another process held it.
  void setInterfaceBusy(int device, bool busy);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};
