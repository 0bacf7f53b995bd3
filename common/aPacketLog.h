// Byte ring of recent link traffic, for debugging a link after the fact.
// Each entry is: direction (1 sent, 2 received, 3 text marker), length (low 8
// bits of the byte count) and the bytes. When the ring is full the oldest
// entries make room for the new one.
#pragma once
#include <cstddef>
#include <cstdint>
#include "aErr.h"

enum : uint8_t {
  kPacketLogSent = 1,
  kPacketLogReceived = 2,
  kPacketLogMarker = 3,
};

struct aPacketLog {
  bool enabled;
  uint8_t* buffer;
  uint32_t size;
  uint32_t head;  // read index
  uint32_t tail;  // write index
};

// A ring of size bytes (at least 2), enabled flag clear; none on failure.
aPacketLog* aPacketLog_Create(uint32_t size);
aErr aPacketLog_Destroy(aPacketLog** log);
// Appends one entry, dropping the oldest ones while it does not fit.
// aErrOverrun when the entry is larger than the whole ring.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);
// Takes the oldest entry. *length holds the buffer's capacity on entry and the
// entry's length on return. aErrNotFound when empty; aErrOverrun (entry kept)
// when the buffer is too small.
aErr aPacketLog_Get(aPacketLog* log, uint32_t* direction, uint32_t* length, uint8_t* buffer);
