#include "aPacketLog.h"

#include <cstdlib>

aPacketLog* aPacketLog_Create(uint32_t size) {
  if (size < 2) return nullptr;
  aPacketLog* log = static_cast<aPacketLog*>(calloc(1, sizeof(aPacketLog)));
  if (!log) return nullptr;
  log->buffer = static_cast<uint8_t*>(malloc(size));
  if (!log->buffer) {
    free(log);
    return nullptr;
  }
  log->size = size;
  return log;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
  if (!log || !*log) return aErrParam;
  free((*log)->buffer);
  free(*log);
  *log = nullptr;
  return aErrNone;
}

static uint32_t sUsed(const aPacketLog* log) { return (log->tail + log->size - log->head) % log->size; }

static uint8_t sByteAt(const aPacketLog* log, uint32_t index) { return log->buffer[index % log->size]; }

// Drops the oldest entry: its direction byte, its length byte and its bytes.
static void sDropOldest(aPacketLog* log) {
  uint32_t length = sByteAt(log, log->head + 1);
  log->head = (log->head + 2 + length) % log->size;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes) {
  if (!log || !log->buffer || (length && !bytes)) return aErrParam;
  // The length byte holds only the low 8 bits, so longer entries could not be
  // read back consistently; they are refused rather than corrupting the ring.
  if (length > 0xFF) return aErrParam;
  uint64_t need = uint64_t(length) + 2;
  // One byte always stays free so that head == tail means empty.
  if (need >= log->size) return aErrOverrun;
  while (log->size - sUsed(log) <= need) sDropOldest(log);
  uint32_t at = log->tail;
  log->buffer[at] = direction;
  log->buffer[(at + 1) % log->size] = uint8_t(length);
  for (uint32_t i = 0; i < length; ++i) log->buffer[(at + 2 + i) % log->size] = bytes[i];
  log->tail = uint32_t((at + need) % log->size);
  return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint32_t* direction, uint32_t* length, uint8_t* buffer) {
  if (!log || !log->buffer || !direction || !length) return aErrParam;
  if (log->head == log->tail) return aErrNotFound;
  uint32_t entryLength = sByteAt(log, log->head + 1);
  uint32_t capacity = *length;
  *direction = sByteAt(log, log->head);
  *length = entryLength;
  if (capacity < entryLength) return aErrOverrun;
  if (entryLength && !buffer) return aErrParam;
  for (uint32_t i = 0; i < entryLength; ++i) buffer[i] = sByteAt(log, log->head + 2 + i);
  log->head = (log->head + 2 + entryLength) % log->size;
  return aErrNone;
}
