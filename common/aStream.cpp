#include "aStream.h"

#include <cstdlib>
#include <cstring>

struct aStream {
  aStreamGetProc getProc;
  aStreamPutProc putProc;
  aStreamWriteProc writeProc;
  aStreamDeleteProc deleteProc;
  void* ref;
  // Push-back ring: bytes handed back by a reader, oldest at readPos.
  uint8_t* buf;
  size_t count;
  size_t capacity;
  size_t readPos;
  size_t writePos;
  aStreamWaitProc waitProc;
  aStreamPeerClosedProc peerClosedProc;
  uint16_t check;
};

static bool sValid(const aStream* s) { return s && s->check == aSTREAMCHECK; }

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref) {
  aStream* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
  if (!s) return nullptr;
  s->getProc = getProc;
  s->putProc = putProc;
  s->writeProc = writeProc;
  s->deleteProc = deleteProc;
  s->ref = ref;
  s->check = aSTREAMCHECK;
  return s;
}

aErr aStream_SetWaitProc(aStream* s, aStreamWaitProc waitProc) {
  if (!sValid(s)) return aErrParam;
  s->waitProc = waitProc;
  return aErrNone;
}

aErr aStream_SetPeerClosedProc(aStream* s, aStreamPeerClosedProc peerClosedProc) {
  if (!sValid(s)) return aErrParam;
  s->peerClosedProc = peerClosedProc;
  return aErrNone;
}

bool aStream_PeerClosed(aStream* s) {
  return sValid(s) && !s->count && s->peerClosedProc && s->peerClosedProc(s->ref);
}

// Grows the ring by one chunk, moving the stored bytes, oldest first, to the
// start of the new block.
static aErr sGrow(aStream* s) {
  size_t capacity = s->capacity + aSTREAMBUFCHUNK;
  uint8_t* block = static_cast<uint8_t*>(malloc(capacity));
  if (!block) return aErrResource;
  for (size_t i = 0; i < s->count; i++) block[i] = s->buf[(s->readPos + i) % s->capacity];
  free(s->buf);
  s->buf = block;
  s->capacity = capacity;
  s->readPos = 0;
  s->writePos = s->count;
  return aErrNone;
}

aErr aStream_PushBack(aStream* s, const uint8_t* data, size_t length) {
  if (!sValid(s) || (!data && length)) return aErrParam;
  for (size_t i = 0; i < length; i++) {
    if (s->count == s->capacity) {
      aErr err = sGrow(s);
      if (err != aErrNone) return err;
    }
    s->buf[s->writePos] = data[i];
    s->writePos = (s->writePos + 1) % s->capacity;
    s->count++;
  }
  return aErrNone;
}

// One byte, push-back buffer first.
static aErr sGetByte(aStream* s, uint8_t* byte) {
  if (s->count) {
    *byte = s->buf[s->readPos];
    s->readPos = (s->readPos + 1) % s->capacity;
    s->count--;
    return aErrNone;
  }
  return s->getProc(byte, s->ref);
}

aErr aStream_WaitForInput(aStream* s, uint32_t timeoutMs) {
  if (!sValid(s)) return aErrParam;
  if (!s->getProc) return aErrMode;
  if (s->count || !s->waitProc) return aErrNone;
  return s->waitProc(timeoutMs, s->ref);
}

aErr aStream_Read(aStream* s, uint8_t* buffer, size_t length) {
  if (!sValid(s) || !buffer) return aErrParam;
  if (!s->getProc) return aErrMode;
  // The caller's buffer doubles as the scratch block: on aErrNotReady its
  // bytes go back into the push-back buffer, so nothing is delivered.
  for (size_t n = 0; n < length; n++) {
    aErr err = sGetByte(s, buffer + n);
    if (err == aErrNone) continue;
    if (err == aErrNotReady && n) {
      aErr pushed = aStream_PushBack(s, buffer, n);
      if (pushed != aErrNone) return pushed;
    }
    return err;
  }
  return aErrNone;
}

aErr aStream_Write(aStream* s, const uint8_t* data, size_t length) {
  if (!sValid(s) || !data) return aErrParam;
  if (!s->putProc && !s->writeProc) return aErrMode;
  if (length == 0) return aErrNone;
  if ((length > 1 && s->writeProc) || !s->putProc) return s->writeProc(data, length, s->ref);
  for (size_t i = 0; i < length; i++) {
    aErr err = s->putProc(data + i, s->ref);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// Growable byte list for the bytes one record read has taken, so that an
// aErrNotReady can hand all of them back in order.
namespace {
struct Taken {
  uint8_t small[64];
  uint8_t* data = small;
  size_t count = 0;
  size_t capacity = sizeof small;
  ~Taken() {
    if (data != small) free(data);
  }
  bool add(uint8_t b) {
    if (count == capacity) {
      size_t grown = capacity * 2;
      uint8_t* block = static_cast<uint8_t*>(malloc(grown));
      if (!block) return false;
      memcpy(block, data, count);
      if (data != small) free(data);
      data = block;
      capacity = grown;
    }
    data[count++] = b;
    return true;
  }
};
}  // namespace

// Length of the longest suffix of sep[0..matched) + byte that is also a
// prefix of sep: the new match position after a byte that did not continue
// the current match. Separators are short, so brute force is fine.
static size_t sRematch(const uint8_t* sep, size_t matched, uint8_t byte) {
  for (size_t k = matched; k > 0; k--) {
    // candidate: last k-1 matched bytes followed by byte
    if (sep[k - 1] != byte) continue;
    if (memcmp(sep, sep + (matched - (k - 1)), k - 1) == 0) return k;
  }
  return 0;
}

aErr aStream_ReadRecord(aStream* s, uint8_t* buffer, size_t* outLength, size_t bufferSize,
                        const uint8_t* separator, size_t separatorLength) {
  if (!sValid(s) || !buffer || !separator || !separatorLength || !bufferSize) return aErrParam;
  if (!s->getProc) return aErrMode;
  Taken taken;
  size_t stored = 0, matched = 0;
  for (;;) {
    uint8_t b = 0;
    aErr err = sGetByte(s, &b);
    if (err == aErrNotReady) {
      // Hand every byte of the unfinished record back, separator bytes too.
      aErr pushed = aStream_PushBack(s, taken.data, taken.count);
      return pushed != aErrNone ? pushed : err;
    }
    if (err == aErrEOF) {
      // A partly matched separator at the end of the data is data.
      for (size_t i = 0; i < matched && stored < bufferSize; i++) buffer[stored++] = separator[i];
      if (!stored) return aErrEOF;
      break;
    }
    if (err != aErrNone) return err;
    if (!taken.add(b)) return aErrResource;
    if (b == separator[matched]) {
      if (++matched == separatorLength) break;
      continue;
    }
    // The byte breaks the match: the bytes that no longer belong to a
    // possible separator are data.
    size_t next = sRematch(separator, matched, b);
    size_t asData = matched + 1 - next;
    const uint8_t* seq = separator;  // matched separator bytes, then b
    bool full = false;
    for (size_t i = 0; i < asData; i++) {
      buffer[stored++] = i < matched ? seq[i] : b;
      if (stored == bufferSize) {
        full = true;
        // What was taken beyond this point is not part of the record.
        size_t rest = asData - i - 1 + next;
        aErr pushed = aStream_PushBack(s, taken.data + taken.count - rest, rest);
        if (pushed != aErrNone) return pushed;
        break;
      }
    }
    if (full) break;
    matched = next;
  }
  if (outLength) *outLength = stored;
  return aErrNone;
}

aErr aStream_WriteRecord(aStream* s, const uint8_t* data, size_t length, const uint8_t* separator,
                         size_t separatorLength) {
  if (!sValid(s) || !data || !separator || !separatorLength) return aErrParam;
  aErr err = aStream_Write(s, data, length);
  return err != aErrNone ? err : aStream_Write(s, separator, separatorLength);
}

aErr aStream_ReadCStringRecord(aStream* s, char* buffer, size_t bufferSize, const char* separator) {
  if (!sValid(s) || !buffer || !separator || !*separator || bufferSize < 2) return aErrParam;
  size_t n = 0;
  aErr err = aStream_ReadRecord(s, reinterpret_cast<uint8_t*>(buffer), &n, bufferSize - 1,
                                reinterpret_cast<const uint8_t*>(separator), strlen(separator));
  buffer[err == aErrNone ? n : 0] = 0;
  return err;
}

aErr aStream_ReadCString(aStream* s, char* buffer, size_t bufferSize) {
  if (!sValid(s) || !buffer || bufferSize < 2) return aErrParam;
  static const uint8_t kNul = 0;
  size_t n = 0;
  aErr err = aStream_ReadRecord(s, reinterpret_cast<uint8_t*>(buffer), &n, bufferSize - 1, &kNul, 1);
  buffer[err == aErrNone ? n : 0] = 0;
  return err;
}

aErr aStream_WriteCString(aStream* s, const char* text) {
  if (!sValid(s) || !text) return aErrParam;
  return aStream_Write(s, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_WriteCStringRecord(aStream* s, const char* text, const char* separator) {
  if (!sValid(s) || !text || !separator) return aErrParam;
  aErr err = aStream_Write(s, reinterpret_cast<const uint8_t*>(text), strlen(text));
  return err != aErrNone ? err : aStream_Write(s, reinterpret_cast<const uint8_t*>(separator), strlen(separator) + 1);
}

aErr aStream_Flush(aStream* from, aStream* to) {
  if (!sValid(from) || !sValid(to)) return aErrParam;
  if (!from->getProc || (!to->putProc && !to->writeProc)) return aErrMode;
  for (;;) {
    uint8_t b = 0;
    // Bytes handed back are part of the source too.
    aErr err = sGetByte(from, &b);
    if (err == aErrEOF) return aErrNone;
    if (err != aErrNone) return err;
    err = to->putProc ? to->putProc(&b, to->ref) : to->writeProc(&b, 1, to->ref);
    if (err != aErrNone) return err;
  }
}

aErr aStream_Destroy(aStream** stream) {
  if (!stream) return aErrParam;
  aStream* s = *stream;
  *stream = nullptr;
  if (!sValid(s)) return aErrParam;
  aErr err = s->deleteProc ? s->deleteProc(s->ref) : aErrNone;
  free(s->buf);
  s->check = 0;
  free(s);
  return err;
}
