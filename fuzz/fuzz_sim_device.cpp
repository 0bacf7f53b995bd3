// libFuzzer target: the simulated device's request handling (a routing
// device with two bus modules) fed arbitrary host packets. Whatever comes in,
// every packet it sends must be a valid one: at most 28 data bytes from an
// even, non-zero module address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SimNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SimModule::Config link;
  link.address = 2;
  // The first byte picks the module's options and faults.
  uint8_t mode = data[0];
  link.usb = mode & 1;
  link.ueiData = mode & 2;
  link.faults.dataCountMismatch = mode & 4;
  link.faults.prepareBlockSizeZero = mode & 8;
  link.faults.badSumAt = (mode >> 4) & 3;
  link.upgrade.largestWrite = (mode & 0x40) ? 64 : 256;
  link.upgrade.maxPending = 4096;
  SimNode node(link);
  for (uint8_t a : {0x10, 0x12}) {
    SimModule::Config m;
    m.address = a;
    node.addBusModule(m);
  }
  size_t i = 1;
  uint64_t now = 0;
  while (i + 2 <= size) {
    SimPacket p;
    p.address = data[i];
    size_t length = data[i + 1] % 29;
    i += 2;
    if (length > size - i) length = size - i;
    p.data.assign(data + i, data + i + length);
    i += length;
    SimOutput out;
    node.handle(p, &out);
    now += 37;
    node.tick(now, &out);
    for (const SimPacket& r : out.packets)
      if (r.data.size() > 28 || r.address == 0 || (r.address & 1)) abort();
  }
  return 0;
}
