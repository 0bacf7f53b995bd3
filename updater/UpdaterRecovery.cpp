// Recovery through the processor's boot ROM, and chip fingerprints.
#include "Updater.h"

bool Updater::Recover_Firmware(const std::string&, unsigned, unsigned, unsigned, const std::string&, bool) {
  notAvailable("Firmware recovery");
  return false;
}

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, unsigned, const std::string&, unsigned, bool) {
  notAvailable("Reading a chip fingerprint");
  return false;
}
