// Serves a simulated device on the emulated USB bus (SimUsbBus): the device is
// plugged in with its serial number as the serial-number string and its model
// as the low byte of the product id; packet bytes travel bare over the bulk
// endpoints.
#pragma once
#include "SimDevice.h"
#include "SimUsbBus.h"

class SimUsbPort {
 public:
  SimUsbPort(SimDevice& device, SimUsbBus& bus);
  ~SimUsbPort();
  SimUsbPort(const SimUsbPort&) = delete;
  SimUsbPort& operator=(const SimUsbPort&) = delete;

  // Plugs the device in; false when the bus refuses (not under umockdev).
  bool start();
  // Plugs it in under another serial number (a loader that enumerates as
  // DEADDEAD, say).
  bool start(uint32_t serialNumber);
  // Pulls it out.
  void stop();
  // Another host holds the device: claiming its interface fails as busy
  // (also once it is plugged in later).
  void setInUse(bool inUse);

 private:
  SimDevice& device_;
  SimUsbBus& bus_;
  int busDevice_ = 0;
  SimDevice::Port port_ = 0;
  bool inUse_ = false;
};
