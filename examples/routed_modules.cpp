// routed_modules: lists the modules behind a routing device. The routing
// device is connected as usual; the modules on its internal I2C bus are
// found by probing each even bus address, and each one found is reached
// through the routing device's connection by its module address.
#include <cstdio>

#include <vantorium/I2CClass.h>
#include <vantorium/Module.h>
#include <vantorium/SystemClass.h>
#include <vantorium/aDefs.h>
#include <vantorium/aErr.h>
#include <vantorium/aVersion.h>

#include "ExampleConnect.h"

using Torvelin::Vantorium::I2CClass;
using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

int main(int argc, char** argv) {
  // The default configuration: the router's connection is published through
  // a link server in this process (other programs may share the device
  // meanwhile), and each routed module below shares the router's connection
  // to that server.
  Module router(2, uint8_t(0));
  if (!example::connect(router, argc, argv)) return 1;
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  // The routing device forwards requests for other addresses onto its bus.
  aErr err = routerSystem.routeToMe(true);
  if (err != aErrNone) {
    fprintf(stderr, "the device does not route: %s\n", aError_GetErrorDescription(err));
    return 1;
  }
  printf("routing device at address 0x%02X\n", router.getModuleAddress());

  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(3);
  int found = 0;
  for (unsigned address = 2; address <= 252; address += 2) {
    if (address == router.getModuleAddress()) continue;
    // A module answers a two-byte write at its address; an empty address does not.
    const uint8_t probe[2] = {0x00, 0x00};
    if (bus.write(uint8_t(address), 2, probe) != aErrNone) continue;
    // A routed module keeps the address given here (networking mode off)
    // and shares the routing device's connection.
    Module target(uint8_t(address), false, uint8_t(0));
    err = target.connectThroughLinkModule(&router);
    if (err != aErrNone) {
      printf("module 0x%02X: cannot connect (%s)\n", address, aError_GetErrorText(err));
      continue;
    }
    SystemClass system;
    system.init(&target, 0);
    uint32_t serial = 0, packed = 0;
    uint8_t model = 0;
    err = system.getSerialNumber(&serial);
    if (err == aErrNone) err = system.getModel(&model);
    if (err == aErrNone) err = system.getVersion(&packed);
    if (err == aErrNone) {
      char version[32];
      aVersion_ParseString(packed, version, sizeof version);
      printf("module 0x%02X: serial %08X model %u (%s) firmware %s\n", address, serial, model,
             aDefs_GetModelName(model), version);
      ++found;
    } else {
      printf("module 0x%02X: %s\n", address, aError_GetErrorDescription(err));
    }
    target.disconnect();
  }
  routerSystem.routeToMe(false);
  printf("%d module%s\n", found, found == 1 ? "" : "s");
  router.disconnect();
  return 0;
}
