// device_identity: connects to one device and prints who it is: serial
// number, model, firmware version and build, and its name. The smallest
// complete program on the device library; see ExampleConnect.h for the
// arguments. Link sharing is switched off here: this program keeps the
// device to itself and starts no link server.
#include <cstdio>

#include <vantorium/Module.h>
#include <vantorium/SystemClass.h>
#include <vantorium/aDefs.h>
#include <vantorium/aErr.h>
#include <vantorium/aVersion.h>

#include "ExampleConnect.h"

using Torvelin::Vantorium::aEtherConfig;
using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

int main(int argc, char** argv) {
  // Address 2 until the device tells its own (learnt after connecting);
  // model 0: any model.
  Module module(2, uint8_t(0));
  aEtherConfig config;
  config.enabled = false;   // no link server in this process
  config.fallback = false;  // look only on the transport asked for
  module.setConfig(config);
  if (!example::connect(module, argc, argv)) return 1;

  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0, packed = 0, build = 0;
  uint8_t model = 0;
  aErr err = system.getSerialNumber(&serial);
  if (err == aErrNone) err = system.getModel(&model);
  if (err == aErrNone) err = system.getVersion(&packed);
  if (err == aErrNone) err = module.getBuild(&build);
  if (err != aErrNone) {
    fprintf(stderr, "reading the device failed: %s\n", aError_GetErrorDescription(err));
    return 1;
  }
  // The device reports its version packed into 32 bits; this is its text.
  char version[32];
  aVersion_ParseString(packed, version, sizeof version);
  printf("serial %08X\n", serial);
  printf("module address 0x%02X\n", module.getModuleAddress());
  printf("model %u (%s)\n", model, aDefs_GetModelName(model));
  printf("firmware %s build %u\n", version, build);

  // Devices have a name from firmware 2.10.4 on.
  uint8_t name[33];
  size_t length = 0;
  err = system.getName(name, sizeof name - 1, &length);
  if (err == aErrNone) {
    name[length] = '\0';
    printf("name %s\n", reinterpret_cast<const char*>(name));
  } else {
    printf("name (none: %s)\n", aError_GetErrorText(err));
  }
  printf("library %s\n", aVersion_GetString());
  module.disconnect();
  return 0;
}
