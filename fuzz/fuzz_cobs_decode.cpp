// libFuzzer target: the COBS decoder and encoder.
#include "CobsFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return cobs_fuzz::FuzzCobsDecode(data, size);
}
