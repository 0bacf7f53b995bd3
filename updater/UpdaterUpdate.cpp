// Firmware update flow over a device's normal link.
#include "Updater.h"

bool Updater::Update_Firmware(unsigned, unsigned, const std::string&, uint8_t, unsigned, bool) {
  notAvailable("Firmware update");
  return false;
}
