// Serves a simulated device over a pseudo-terminal, as a device on a serial
// line does: each packet travels with a CRC-8 in a COBS frame ended by 0x00.
// The host opens the slave side by its path (path()).
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "SimPty.h"
#include "SimWakeup.h"

class SimPtyPort {
 public:
  explicit SimPtyPort(SimDevice& device);
  ~SimPtyPort();
  SimPtyPort(const SimPtyPort&) = delete;
  SimPtyPort& operator=(const SimPtyPort&) = delete;

  bool start();
  void stop();
  const std::string& path() const { return pty_.path; }

 private:
  void run();
  void frameByte(uint8_t byte);

  SimDevice& device_;
  SimPty pty_;
  SimWakeup wakeup_;
  SimDevice::Port port_ = 0;
  std::vector<uint8_t> frame_;  // encoded bytes of the frame being received
  bool frameTooLong_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};
