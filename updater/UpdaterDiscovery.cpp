// Device discovery and the device report.
#include "UpdaterDiscovery.h"

#include <cstring>

#include "I2CClass.h"
#include "Log.h"
#include "SystemClass.h"
#include "Updater.h"
#include "WorkerPool.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"

using Torvelin::Vantorium::aEtherConfig;
using Torvelin::Vantorium::I2CClass;
using Torvelin::Vantorium::Link;
using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

namespace {

// Discovery takes the loopback address to mean every interface.
const uint32_t kAllInterfaces = 0x0100007F;
// The bus scan covers the even addresses from kFirstBusAddress to kLastBusAddress, stepping by 2:
// 2, 4, …, 252, which is 126 addresses.
const uint8_t kFirstBusAddress = 2;
const uint8_t kLastBusAddress = 252;
const uint8_t kBusSpeed = 3;
// A device name is read into a buffer of this many bytes, and only the count of bytes the device
// reports is kept.
const size_t kNameBuffer = 32;
// Devices read at once by Discover_Devices: enough for a rack, few enough
// that a bus full of devices does not open a link to each at the same time.
const unsigned kDiscoveryReaders = 8;

// Enumeration callback for Discover_Devices: context is the caller's DeviceInfo vector, and each
// spec is appended with the other fields left at their defaults. It returns true for every device,
// while _discovered_link returns false once it has its match.
bool _discovered_device(const linkSpec* spec, bool* found, void* context) {
  std::vector<DeviceInfo>* devices = static_cast<std::vector<DeviceInfo>*>(context);
  DeviceInfo info;
  info.spec = *spec;
  devices->push_back(info);
  *found = true;
  return true;
}

// found starts as INVALID and takes the link type of the first device whose serial number matches.
struct LinkSearch {
  unsigned serialNumber;
  linkType found;
};

// found is set for every device seen, matching or not; a non-matching device returns true, and a
// match records its link type and returns false.
bool _discovered_link(const linkSpec* spec, bool* found, void* context) {
  LinkSearch* search = static_cast<LinkSearch*>(context);
  *found = true;
  if (spec->serialNumber != search->serialNumber) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber, int(spec->type));
  search->found = spec->type;
  return false;
}

}  // namespace

// Network configuration is switched off, fallback included, before a module connects. A failure is
// shown on the display and returned; Discover_Devices records it as the device's error, and the
// bus scan ignores it.
aErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
  aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(UpdaterDisplayInterface::ERROR, "Failed to SET network configuration");
  return err;
}

// Sends cmdINFO with 0xFF and takes the reply matched on those two bytes. The reply must be 6
// bytes long, with bytes 2 to 5 as a big-endian build; for example 00 00 00 01 12 34 gives 0x1234
// = 4660. Any failure or other length yields 0.
uint32_t _get_build_number(Module& module) {
  Link* link = module.getLink();
  if (!link) return 0;
  const uint8_t request[1] = {0xFF};
  if (link->sendPacket(module.getModuleAddress(), cmdINFO, 1, request) != aErrNone) return 0;
  const uint8_t match[2] = {cmdINFO, 0xFF};
  uint8_t length = 2;
  uint8_t data[aPACKET_MAX_DATA];
  if (link->receivePacket(module.getModuleAddress(), match, &length, data) != aErrNone) return 0;
  if (length != 6) return 0;
  return uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
}

// The version and module address must both succeed, or the error returns early. A router read that
// fails leaves spec.router unchanged but still returns its error, with the version and module
// already filled in.
aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t packed = 0;
  aErr err = system.getVersion(&packed);
  if (err != aErrNone) return err;
  info.major = uint8_t(aVersion_ParseMajor(packed));
  info.minor = uint8_t(aVersion_ParseMinor(packed));
  info.patch = aVersion_ParsePatch(packed);
  uint8_t address = 0;
  err = system.getModule(&address);
  if (err != aErrNone) return err;
  info.spec.module = address;
  uint8_t router = 0;
  err = system.getRouter(&router);
  if (err == aErrNone) info.spec.router = router;
  return err;
}

// Names are read only from firmware at 2.10.4 or later; older devices return aErrNone with an
// empty name. The patch is cut to 8 bits for the comparison.
aErr _get_device_name(Module& module, DeviceInfo& info) {
  if (!aVersion_IsAtLeastCompare(info.major, info.minor, uint8_t(info.patch), 2, 10, 4)) return aErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8_t buffer[kNameBuffer];
  size_t count = 0;
  aErr err = system.getName(buffer, sizeof buffer, &count);
  if (err == aErrNone) info.name.assign(reinterpret_cast<const char*>(buffer), count);
  return err;
}

// USB is searched first. TCPIP is searched only when the USB enumeration returned zero.
linkType _discover_link_type(unsigned serialNumber) {
  LinkSearch search{serialNumber, INVALID};
  uint8_t usb = aDiscovery_EnumerateModules(USB, _discovered_link, &search, kAllInterfaces);
  if (search.found) return search.found;
  if (usb == 0) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kAllInterfaces);
  return search.found;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> devices;
  std::vector<linkType> types;
  // INVALID asks for both USB and TCPIP; devices of the two passes are collected into one list.
  if (type == INVALID) types = {USB, TCPIP};
  else types = {type};
  for (linkType t : types) aDiscovery_EnumerateModules(t, _discovered_device, &devices, kAllInterfaces);

  // Each device is read on a link of its own, several at once: most of a
  // read is waiting for the device's answers (and its link to come up), so
  // a rack of devices takes about as long as its slowest one.
  RunOnWorkers(devices.size(), kDiscoveryReaders, [&](size_t i) {
    // Each call touches only its own element of devices, so workers never write the same entry.
    DeviceInfo& info = devices[i];
    info.modelName = aDefs_GetModelName(info.spec.model);
    Module module(2, uint8_t(0));
    aErr err = _disableEther(module, display);
    if (err != aErrNone) {
      // Reported as failed rather than as a device running 0.0.0.
      info.error = int32_t(err);
      return;
    }
    err = module.connectFromSpec(info.spec);
    info.error = int32_t(err);
    // A failed connection keeps its error in info.error, and the module is disconnected before
    // returning.
    if (err != aErrNone) {
      module.disconnect();
      return;
    }
    info.build = _get_build_number(module);
    // info.error holds the version read's result. The name is read only when that succeeded, so a
    // name error replaces a success but never an earlier failure.
    info.error = int32_t(_get_version(module, info));
    if (info.error == aErrNone) info.error = int32_t(_get_device_name(module, info));
    module.disconnect();
  });
  return devices;
}

// Connects to the router, makes it route to the updater, then probes each bus address with a
// 2-byte zero write. Every address that accepts the write is connected through the router and
// read. Routing is turned off again at the end.
std::vector<DeviceInfo> Updater::Discover_VTNetwork_Devices(unsigned routerSerialNumber, linkType type) {
  std::vector<DeviceInfo> devices;
  if (type == INVALID) type = _discover_link_type(routerSerialNumber);
  linkSpec* routerSpec = aDiscovery_FindModule(type, routerSerialNumber, kAllInterfaces);
  if (!routerSpec) {
    display.fail(Cause::not_found, "Routing device %08X not found", routerSerialNumber);
    return devices;
  }
  // The spec is copied before aLinkSpec_Destroy frees it, and the copy is used for every device
  // found below.
  linkSpec found = *routerSpec;
  aLinkSpec_Destroy(&routerSpec);

  Log::log(DEBUG_Updater, "Found Link Module");
  Module router(2, uint8_t(0));
  aErr err = _disableEther(router, display);
  if (err == aErrNone) err = router.connectFromSpec(found);
  if (err != aErrNone) {
    display.fail(Cause_OfConnection(err), "Failed to connect to routing device %08X: %s", routerSerialNumber,
                 aError_GetConnectionCause(err));
    return devices;
  }
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  err = routerSystem.routeToMe(true);
  if (err != aErrNone) {
    display.fail(Cause::refused_by_device, "Routing device %08X did not route to the updater: %s",
                 routerSerialNumber, aError_GetConnectionCause(err));
    router.disconnect();
    return devices;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(kBusSpeed);

  for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
    if (address == router.getModuleAddress()) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    const uint8_t probe[2] = {0x00, 0x00};
    // A write the bus refuses means nothing answers at this address.
    if (bus.write(uint8_t(address), 2, probe) != aErrNone) continue;

    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module target(uint8_t(address), false, uint8_t(0));
    _disableEther(target, display);
    if (target.connectThroughLinkModule(&router) != aErrNone) continue;
    SystemClass targetSystem;
    targetSystem.init(&target, 0);
    uint32_t serial = 0;
    // A device without a readable serial number is left out of the list.
    if (targetSystem.getSerialNumber(&serial) != aErrNone) {
      target.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    DeviceInfo info;
    // The transport details of the router (everything after the model code).
    info.spec = found;
    info.spec.type = type;
    info.spec.serialNumber = serial;
    info.spec.module = 0;
    info.spec.model = 0;
    info.spec.router = router.getModuleAddress();
    info.spec.routerSerialNumber = routerSerialNumber;
    info.networkAddress = uint16_t(address);
    info.build = _get_build_number(target);
    info.error = int32_t(_get_version(target, info));
    uint8_t model = 0;
    err = targetSystem.getModel(&model);
    if (err == aErrNone) {
      info.spec.model = model;
      info.modelName = aDefs_GetModelName(model);
    } else {
      // A model read that fails replaces whatever the version read left in info.error.
      info.error = int32_t(err);
    }
    target.disconnect();
    devices.push_back(info);
  }
  // Reached only after routeToMe(true) succeeded, so routing is undone on this path alone.
  routerSystem.routeToMe(false);
  router.disconnect();
  return devices;
}

// Example: a USB device whose error is aErrConnection gives no_answer. A TCPIP one goes through
// Cause_OfConnection, where any cause but no_answer or none becomes in_use.
Cause _device_cause(const DeviceInfo& info) {
  aErr err = static_cast<aErr>(info.error);
  // A USB interface another program holds fails its claim (aErrBusy); a USB
  // link that does not come up is a device that does not answer.
  if (info.spec.type == USB && err == aErrConnection) return Cause::no_answer;
  Cause cause = Cause_OfConnection(err);
  // A device discovery found is there: what else kept it from being read
  // is taken for its interface being held.
  return cause == Cause::no_answer || cause == Cause::none ? cause : Cause::in_use;
}

// Every cause but no_answer, none included, gets the in-use text.
const char* _device_problem(const DeviceInfo& info) {
  if (_device_cause(info) == Cause::no_answer) return "Device did not answer.";
  return "Device in use. Close all other Torvelin associated applications.";
}
