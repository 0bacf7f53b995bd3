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

void aUEI_ModifyIntBuffer(uint32_t* buffer, size_t count) {
  if (!buffer) return;
  for (size_t i = 0; i < count; ++i) buffer[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&buffer[i]));
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
  if (!packet || packet->dataSize == 0) return 0;
  return packet->data[packet->dataSize - 1] & ueiBYTES_SEQUENCE_MASK;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
  if (!packet || packet->dataSize == 0) return false;
  return (packet->data[packet->dataSize - 1] & ueiBYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  return packet && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (!packet) return false;
  if (packet->dataSize == 0) return true;  // an identity answer: no command at all
  switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 23: case 24: case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

bool aUEI_isUEIPayload(const aPacket* packet) { return !aUEI_isNotUEIPayload(packet); }

bool aUEI_isStreamPacket(const aPacket* packet) {
  return packet && packet->dataSize > 4 && aUEI_isUEIPayload(packet) && packet->data[1] < ueiOPTION_GET &&
         (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}
