// One discovered device, as the device report and the update flow see it.
#pragma once
#include <cstdint>
#include <string>
#include "aErr.h"
#include "aLinkSpec.h"

struct DeviceInfo {
  linkSpec spec{};
  uint16_t networkAddress = 0;  // address on the routing device's I2C bus; 0 when found directly
  uint32_t build = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string modelName;
  std::string name;
  int32_t error = aErrNone;
};
