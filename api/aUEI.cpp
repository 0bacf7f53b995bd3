/*
 * Big-endian conversions between host integers and wire bytes, with the most significant byte
 * first, so 0x12 0x34 reads as 0x1234.
 */
#include "aUEI.h"

uint16_t aUEI_RetrieveShort(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

void aUEI_StoreShort(uint8_t* p, uint16_t value) {
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void aUEI_StoreInt(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

// Rereads each element from its own four bytes, which swaps it on a little-endian host and leaves
// it unchanged on a big-endian one.
void aUEI_ModifyIntBuffer(uint32_t* buffer, size_t count) {
  if (!buffer) return;
  for (size_t i = 0; i < count; ++i) buffer[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&buffer[i]));
}
