// The USB HID transport of the Serial Download Protocol, through hidapi:
// commands and data go out as output reports 1 and 2, the processor answers
// with input reports 3 (security state) and 4 (response).
#pragma once
#include <cstdint>
#include <functional>

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  enum : uint16_t { kVendorId = 0x1FC9, kProductId = 0x0130 };
  // A complete answer as read: report 3 (5 bytes) and report 4 (65 bytes).
  enum : size_t { kAnswerBytes = 70 };

  HID_SDPLoader(uint16_t vendorId = kVendorId, uint16_t productId = kProductId);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  // A boot ROM enumerates some time after a reset or a plug-in: init then
  // tries to open the device for up to waitMs, calling waiting once when the
  // first try fails. Without this init tries once.
  void setAppearWait(uint32_t waitMs, std::function<void()> waiting);
  bool init() override;
  long writeData(const std::vector<uint8_t>& packet) override;
  // Reads reports until one does not come within timeoutMs (at most 32 of
  // them, so that a device that never stops talking cannot hold the caller).
  long readData(std::vector<uint8_t>& buffer, uint32_t timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) override;

 private:
  hid_device_* handle = nullptr;
  uint16_t vendor;
  uint16_t product;
  bool initialised = false;
  uint32_t appearWaitMs = 0;
  std::function<void()> onWaiting;
};
