// The COBS stream: frames every packet written to it and delivers the bytes
// of every intact packet received, over an inner byte transport.
#include <cstdlib>
#include <cstring>

#include "aCobs.h"
#include "aPacket.h"

namespace {
struct CobsRecord {
  aStreamGetProc innerGet;
  aStreamPutProc innerPut;
  aStreamWriteProc innerWrite;
  aStreamDeleteProc innerDelete;
  void* innerRef;
  uint16_t check;
  // Receiving (reader thread): the encoded frame collected so far. It has
  // room for the longest valid frame (32 encoded bytes for 31 decoded).
  uint8_t rx[aCOBS_MAX_ENCODED];
  size_t rxCount;
  bool rxOverlong;
  // The decoded packet waiting to be delivered byte by byte.
  bool pending;
  uint8_t packet[aCOBS_MAX_DECODED];
  size_t packetCount;
  size_t packetPos;
  // Sending (writer thread).
  aPacket* assembler;
  uint8_t tx[40];
  size_t txLength;
  aStreamWaitProc innerWait;
};

bool sValid(const CobsRecord* r) { return r && r->check == aCOBS_CHECK; }

aErr sCobsGet(uint8_t* byte, void* ref) {
  CobsRecord* r = static_cast<CobsRecord*>(ref);
  if (!sValid(r)) return aErrParam;
  if (r->pending) {
    *byte = r->packet[r->packetPos++];
    if (r->packetPos == r->packetCount) {
      r->pending = false;
      r->packetPos = r->packetCount = 0;
    }
    return aErrNone;
  }
  uint8_t b = 0;
  if (r->innerGet(&b, r->innerRef) != aErrNone) return aErrNotReady;
  if (b != 0) {
    if (r->rxCount < sizeof r->rx)
      r->rx[r->rxCount++] = b;
    else
      r->rxOverlong = true;
    return aErrNotReady;
  }
  if (r->rxCount == 0) return aErrNotReady;  // an empty frame, or two delimiters in a row
  // A frame that did not fit is rejected whole: its first bytes alone could
  // pass the checks by chance.
  bool overlong = r->rxOverlong;
  size_t d = overlong ? 0 : cobs_decode_inplace(r->rx, r->rxCount);
  r->rxCount = 0;
  r->rxOverlong = false;
  if (d <= 2 || d != size_t(r->rx[1]) + 3 || !crc8_check(r->rx, d - 1, r->rx[d - 1])) return aErrPacket;
  memcpy(r->packet, r->rx, d - 1);
  r->packetCount = d - 1;
  r->packetPos = 0;
  r->pending = true;
  return aErrNotReady;
}

aErr sCobsWait(uint32_t timeoutMs, void* ref) {
  CobsRecord* r = static_cast<CobsRecord*>(ref);
  if (!sValid(r)) return aErrParam;
  if (r->pending || !r->innerWait) return aErrNone;
  return r->innerWait(timeoutMs, r->innerRef);
}

aErr sSendFrame(CobsRecord* r) {
  size_t n = 0;
  if (aPacket_GetBytes(r->assembler, r->tx, aCOBS_MAX_DECODED - 1, &n) != aErrNone) return aErrPacket;
  r->tx[n] = crc8_create(r->tx, n);
  r->txLength = cobs_encode_inplace(r->tx, n + 1);
  r->tx[r->txLength++] = 0;
  return r->innerWrite ? r->innerWrite(r->tx, r->txLength, r->innerRef) : aErrMode;
}

aErr sCobsWrite(const uint8_t* data, size_t length, void* ref) {
  CobsRecord* r = static_cast<CobsRecord*>(ref);
  if (!sValid(r) || !data) return aErrParam;
  aErr result = aErrNone;
  for (size_t i = 0; i < length; i++) {
    if (aPacket_AddByte(r->assembler, data[i]) != aErrNone) {
      // Not a packet: drop what was assembled so the next packet starts
      // clean, and say so, instead of refusing every later byte.
      aPacket_Reset(r->assembler);
      result = aErrPacket;
      continue;
    }
    if (!aPacket_IsComplete(r->assembler)) continue;
    aErr err = sSendFrame(r);
    aPacket_Reset(r->assembler);
    if (err != aErrNone) result = err;
  }
  return result;
}

aErr sCobsPut(const uint8_t* byte, void* ref) {
  CobsRecord* r = static_cast<CobsRecord*>(ref);
  if (!sValid(r)) return aErrParam;
  return r->innerPut ? r->innerPut(byte, r->innerRef) : aErrMode;
}

aErr sCobsDelete(void* ref) {
  CobsRecord* r = static_cast<CobsRecord*>(ref);
  if (!sValid(r)) return aErrParam;
  aErr err = r->innerDelete ? r->innerDelete(r->innerRef) : aErrNone;
  aPacket_Destroy(&r->assembler);
  r->check = 0;
  free(r);
  return err;
}
}  // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                                aStreamDeleteProc deleteProc, void* ref, aStream** out, aStreamWaitProc waitProc) {
  if (!out) return aErrParam;
  *out = nullptr;
  CobsRecord* r = static_cast<CobsRecord*>(calloc(1, sizeof(CobsRecord)));
  if (!r) return aErrMemory;
  r->assembler = aPacket_Create();
  if (!r->assembler) {
    free(r);
    return aErrMemory;
  }
  r->innerGet = getProc;
  r->innerPut = putProc;
  r->innerWrite = writeProc;
  r->innerDelete = deleteProc;
  r->innerRef = ref;
  r->innerWait = waitProc;
  r->check = aCOBS_CHECK;
  aStream* s = aStream_Create(getProc ? sCobsGet : nullptr, sCobsPut, sCobsWrite, sCobsDelete, r);
  if (!s) {
    aPacket_Destroy(&r->assembler);
    free(r);
    return aErrResource;
  }
  aStream_SetWaitProc(s, sCobsWait);
  *out = s;
  return aErrNone;
}
