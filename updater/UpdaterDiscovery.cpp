// Device discovery and the device report.
#include "Updater.h"

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
  notAvailable("Device discovery");
  return {};
}

std::vector<DeviceInfo> Updater::Discover_VTNetwork_Devices(unsigned, linkType) {
  notAvailable("Discovery through a routing device");
  return {};
}
