// The identity of a chip read through its serial boot loader.
#pragma once
#include <cstdint>

struct Fingerprint {
  uint32_t word[4] = {0, 0, 0, 0};
};
