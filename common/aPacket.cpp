/*
 * Packets are calloc'd plain structs kept alive by a check value. The constructors make complete
 * packets, while AddByte fills an empty one wire byte by wire byte (address, length, data).
 * IsComplete reports when the length is met, after which GetBytes writes the same wire form back.
 */
#include "aPacket.h"

#include <cstdlib>
#include <cstring>
#include <new>

bool aPacket_IsValid(const aPacket* p) { return p && p->check == aPACKET_CHECK; }

aPacket* aPacket_Create() {
  // calloc zeroes every field, and an address of 0 is what AddByte reads as no address taken yet.
  aPacket* p = static_cast<aPacket*>(calloc(1, sizeof(aPacket)));
  if (p) p->check = aPACKET_CHECK;
  return p;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (!data || length > aPACKET_MAX_DATA) return nullptr;
  aPacket* p = aPacket_Create();
  if (!p) return nullptr;
  p->address = address;
  p->dataSize = length;
  memcpy(p->data, data, length);
  // The data length plus the address and length bytes, e.g. 3 data bytes give curSize 5, so the
  // packet counts as complete at once.
  p->curSize = static_cast<uint8_t>(length + 2);
  return p;
}

aPacket* aPacket_Copy(const aPacket* src) {
  if (!aPacket_IsValid(src) || src->dataSize > aPACKET_MAX_DATA) return nullptr;
  return aPacket_CreateWithData(src->address, src->dataSize, src->data);
}

aErr aPacket_Destroy(aPacket** p) {
  if (!p || !*p) return aErrParam;
  (*p)->check = 0;
  free(*p);
  *p = nullptr;
  return aErrNone;
}

aErr aPacket_Reset(aPacket* p) {
  if (!aPacket_IsValid(p)) return aErrParam;
  p->curSize = 0;
  p->address = 0;
  p->dataSize = 0;
  memset(p->data, 0, sizeof p->data);
  return aErrNone;
}

aErr aPacket_AddByte(aPacket* p, uint8_t byte) {
  if (!aPacket_IsValid(p)) return aErrParam;
  // curSize counts every byte offered, valid or not, so a caller that keeps
  // feeding a broken packet runs into aErrOverrun rather than wrapping.
  if (p->curSize < 0xFF) p->curSize++;
  // With aPACKET_MAX_WIRE at 30, the 31st byte offered gets aErrOverrun whatever its value.
  if (p->curSize > aPACKET_MAX_WIRE) return aErrOverrun;
  if (p->address == 0) {
    if (byte == 0) return aErrPacket;
    p->address = byte;
  } else if (p->dataSize == 0) {
    // The length byte. A zero length leaves dataSize 0 and the packet is
    // complete after two bytes; the next byte (if any) falls into the data
    // branch and is rejected as one too many.
    if (p->curSize == 2) {
      p->dataSize = byte;
      if (byte > aPACKET_MAX_DATA) return aErrPacket;
    } else {
      return aErrPacket;
    }
  } else {
    // For length 2: the address makes curSize 1 and the length 2, the data bytes at 3 and 4 land
    // in data[0] and data[1], and a fifth byte (curSize 5 > 4) is refused.
    if (p->curSize > p->dataSize + 2) return aErrPacket;
    p->data[p->curSize - 3] = byte;
  }
  return aErrNone;
}

bool aPacket_IsComplete(const aPacket* p) {
  // A zero-length packet is complete after two bytes, since 2 == 0 + 2.
  return aPacket_IsValid(p) && p->curSize == p->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* p, uint8_t* buffer, size_t bufferLength, size_t* outLength) {
  if (!aPacket_IsValid(p) || !buffer) return aErrParam;
  size_t n = static_cast<size_t>(p->dataSize) + 2;
  if (p->dataSize > aPACKET_MAX_DATA) return aErrPacket;
  if (bufferLength < n) return aErrOverrun;
  buffer[0] = p->address;
  buffer[1] = p->dataSize;
  memcpy(buffer + 2, p->data, p->dataSize);
  if (outLength) *outLength = n;
  return aErrNone;
}

static aErr sGetDataByte(const aPacket* p, uint8_t* out, uint8_t index, uint8_t mask) {
  if (!out) return aErrParam;
  // dataSize <= index rejects packets too short for the byte, e.g. GetIndex needs at least 3 data
  // bytes.
  if (!aPacket_IsValid(p) || p->dataSize <= index || p->dataSize > aPACKET_MAX_DATA) return aErrPacket;
  *out = p->data[index] & mask;
  return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* p, uint8_t* out) { return sGetDataByte(p, out, 0, 0xFF); }
aErr aPacket_GetOption(const aPacket* p, uint8_t* out) { return sGetDataByte(p, out, 1, 0x3F); }
aErr aPacket_GetIndex(const aPacket* p, uint8_t* out) { return sGetDataByte(p, out, 2, 0x1F); }
