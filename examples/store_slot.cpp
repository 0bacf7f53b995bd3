// store_slot: writes a text into a store slot of a device and reads it back.
// A store holds numbered slots of bytes (store 0 slot 1 here); the link moves
// them in chunks, checking each written chunk's sum.
#include <cstdio>
#include <cstring>

#include <vantorium/Link.h>
#include <vantorium/Module.h>
#include <vantorium/aErr.h>

#include "ExampleConnect.h"

using Torvelin::Vantorium::Link;
using Torvelin::Vantorium::Module;

namespace {
const uint8_t kStore = 0;
const uint8_t kSlot = 1;
}  // namespace

int main(int argc, char** argv) {
  Module module(2, uint8_t(0));
  if (!example::connect(module, argc, argv)) return 1;
  Link* link = module.getLink();
  uint8_t address = module.getModuleAddress();

  size_t capacity = 0;
  aErr err = link->storeSlotCapacity(address, kStore, kSlot, &capacity);
  if (err != aErrNone) {
    fprintf(stderr, "slot capacity: %s\n", aError_GetErrorDescription(err));
    return 1;
  }
  printf("store %u slot %u holds up to %zu bytes\n", kStore, kSlot, capacity);

  const char text[] = "Written by the store_slot example of the Vantorium device library.";
  err = link->loadStoreSlot(address, kStore, kSlot, reinterpret_cast<const uint8_t*>(text), sizeof text);
  if (err != aErrNone) {
    fprintf(stderr, "writing the slot: %s\n", aError_GetErrorDescription(err));
    return 1;
  }
  size_t size = 0;
  err = link->storeSlotSize(address, kStore, kSlot, &size);
  if (err != aErrNone) {
    fprintf(stderr, "slot size: %s\n", aError_GetErrorDescription(err));
    return 1;
  }
  printf("wrote %zu bytes, the slot now holds %zu\n", sizeof text, size);

  uint8_t buffer[1024];
  size_t read = 0;
  // aErrOverrun would say the slot holds more than the buffer took.
  err = link->unloadStoreSlot(address, kStore, kSlot, buffer, sizeof buffer, &read);
  if (err != aErrNone) {
    fprintf(stderr, "reading the slot: %s\n", aError_GetErrorDescription(err));
    return 1;
  }
  if (read != sizeof text || memcmp(buffer, text, sizeof text) != 0) {
    fprintf(stderr, "read back %zu bytes that differ from what was written\n", read);
    return 1;
  }
  printf("read back: %s\n", reinterpret_cast<const char*>(buffer));
  return 0;
}
