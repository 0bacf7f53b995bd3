// Firmware acquisition: downloads, build lists and device tokens.
#include "Updater.h"

unsigned Updater::Download_Firmware(unsigned, std::string, bool, bool) {
  notAvailable("Firmware download");
  return 0;
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned) {
  notAvailable("Listing the server's builds");
  return {};
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned) {
  notAvailable("Listing the stored builds");
  return {};
}

std::string Updater::Get_JWT(unsigned) {
  notAvailable("Fetching the device token");
  return {};
}
