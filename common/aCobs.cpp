#include "aCobs.h"

#include <cstring>

namespace {
struct Crc8Table {
  uint8_t entry[256];
  Crc8Table() {
    for (int i = 0; i < 256; i++) {
      uint8_t crc = uint8_t(i);
      for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
      entry[i] = crc;
    }
  }
};
const Crc8Table _crc8LUT;
}  // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) { return _crc8LUT.entry[crc ^ byte]; }

uint8_t crc8_create(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; data && i < length; i++) crc = crc8_update(crc, data[i]);
  return crc;
}

bool crc8_check(const uint8_t* data, size_t length, uint8_t expected) {
  return crc8_create(data, length) == expected;
}

size_t cobs_encode(const uint8_t* src, size_t length, uint8_t* dst) {
  if (!src || !dst) return 0;
  size_t write = 1, codeAt = 0;
  uint8_t code = 1;
  for (size_t read = 0; read < length; read++) {
    uint8_t b = src[read];  // read before writing: dst may run just behind src
    if (b == 0) {
      dst[codeAt] = code;
      code = 1;
      codeAt = write++;
      continue;
    }
    dst[write++] = b;
    if (++code == 0xFF) {
      dst[codeAt] = code;
      code = 1;
      codeAt = write++;
    }
  }
  dst[codeAt] = code;
  return write;
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
  if (!buffer) return 0;
  // Move the input up by the largest overhead; the encoder's output then
  // never passes the input it has yet to read, so no look-ahead can run out.
  size_t overhead = 1 + length / 254;
  memmove(buffer + overhead, buffer, length);
  return cobs_encode(buffer + overhead, length, buffer);
}

size_t cobs_decode(const uint8_t* src, size_t length, uint8_t* dst) {
  if (!src || !dst) return 0;
  size_t read = 0, write = 0;
  while (read < length) {
    uint8_t code = src[read];
    if (code == 0 || code > length - read) return 0;
    read++;
    for (uint8_t i = 1; i < code; i++) {
      uint8_t b = src[read++];
      if (b == 0) return 0;
      dst[write++] = b;  // write never passes read, so in place is safe
    }
    if (code != 0xFF && read < length) dst[write++] = 0;
  }
  return write;
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) { return cobs_decode(buffer, length, buffer); }
