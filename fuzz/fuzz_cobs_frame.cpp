// libFuzzer target: the COBS frame receiver (and sender) of packetized serial links.
#include "CobsFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return cobs_fuzz::FuzzCobsFrameReceiver(data, size);
}
