#include "aDefs.h"

namespace {
struct Model {
  uint32_t code;
  const char* name;
};

// The one table of the family's models. The code is also the low byte of a
// device's USB product id.
constexpr Model kModels[] = {
    {0x01, "VT-Hub4"},        {0x02, "VT-Hub8"},       {0x03, "VT-Router"},
    {0x04, "VT-IO16"},        {0x05, "VT-IO32"},       {0x06, "VT-Relay8"},
    {0x07, "VT-Servo4"},      {0x08, "VT-Motor2"},     {0x09, "VT-Analog8"},
    {0x0A, "VT-Power"},       {0x0B, "VT-Temp4"},      {0x0C, "VT-Serial4"},
    {0x0D, "VT-Ether"},       {0x0E, "VT-Display"},    {0x10, "VT-Sense6"},
    {0x11, "VT-Loader"},      {0x13, "VT-Gateway"},
};
static_assert(sizeof(kModels) / sizeof(kModels[0]) == 17, "the family has 17 models");
}  // namespace

const char* aDefs_GetModelName(uint32_t model) {
  for (const Model& m : kModels)
    if (m.code == model) return m.name;
  return "Unknown";
}
