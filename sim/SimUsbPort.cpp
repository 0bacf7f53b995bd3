/*
 * Connects a simulated device to the emulated bus. start plugs a bus device and attaches the
 * device, so its sends become IN transfers through sendToHost and the host's OUT transfers reach
 * receive. stop undoes this, detaching before it unplugs.
 */
#include "SimUsbPort.h"

#include <cstdio>

SimUsbPort::SimUsbPort(SimDevice& device, SimUsbBus& bus) : device_(device), bus_(bus) {}

SimUsbPort::~SimUsbPort() { stop(); }

bool SimUsbPort::start() { return start(device_.config().serialNumber); }

bool SimUsbPort::start(uint32_t serialNumber) {
  // Already plugged in: the current device and serial number stay.
  if (busDevice_) return true;
  if (!bus_.ok()) return false;
  SimUsbBus::DeviceConfig config;
  char serial[16];
  snprintf(serial, sizeof serial, "%08X", serialNumber);
  config.serial = serial;
  config.productId = device_.config().model;
  busDevice_ = bus_.plug(config);
  if (!busDevice_) return false;
  // A busy flag set before plugging in takes effect now.
  if (inUse_) bus_.setInterfaceBusy(busDevice_, true);
  SimUsbBus& bus = bus_;
  int id = busDevice_;
  port_ = device_.attach([&bus, id](const uint8_t* bytes, size_t length) { bus.sendToHost(id, bytes, length); });
  SimDevice& device = device_;
  SimDevice::Port port = port_;
  bus_.setOutHandler(busDevice_, [&device, port](int, const uint8_t* data, size_t length) {
    device.receive(port, data, length);
  });
  return true;
}

void SimUsbPort::setInUse(bool inUse) {
  inUse_ = inUse;
  if (busDevice_) bus_.setInterfaceBusy(busDevice_, inUse);
}

void SimUsbPort::stop() {
  if (!busDevice_) return;
  device_.detach(port_);
  port_ = 0;
  bus_.setOutHandler(busDevice_, nullptr);
  bus_.unplug(busDevice_);
  busDevice_ = 0;
}
