// Entry function of the link receive fuzz target, shared by the libFuzzer
// driver (fuzz/fuzz_link_receive.cpp) and by a unit test that replays the seed
// corpus through the same code in the ordinary and sanitizer builds.
//
// The link's receive thread procedure runs on the calling thread over a
// stream that serves the input and then ends the run: the packet assembler,
// the handshake state machine, resynchronisation and heartbeat answers all
// see arbitrary device bytes, deterministically and without threads. A
// broken property aborts, which both drivers report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aLink.h"
#include "aLinkTestSeam.h"
#include "aPacketFifo.h"

namespace link_fuzz {

inline void Require(bool condition) {
  if (!condition) abort();
}

// The first input byte picks the run's shape: bit 0, a handshake requested
// before the first byte (as aLink_Sync does); bit 1, the line goes quiet
// after every few bytes (the stream answers aErrNotReady once), so the idle
// path runs between bytes. The rest is what the device sends.
enum : uint8_t { kSyncFirst = 1, kGaps = 2 };
const size_t kGapEvery = 5;

struct Line {
  aLinkRecord* link;
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint8_t mode;
  bool started;
  size_t sinceGap;
  size_t calls;
};

inline aErr LineGet(uint8_t* byte, void* ref) {
  Line* line = static_cast<Line*>(ref);
  line->calls++;
  if (!line->started) {
    line->started = true;
    if (line->mode & kSyncFirst) aLinkTestSeam_SetStatus(line->link, kLinkStateSyncing);
  }
  if (line->pos >= line->size) {
    aLinkTestSeam_SetRunning(line->link, false);  // the receive loop ends after this answer
    return aErrNotReady;
  }
  if ((line->mode & kGaps) && line->sinceGap == kGapEvery) {
    line->sinceGap = 0;
    return aErrNotReady;
  }
  line->sinceGap++;
  *byte = line->data[line->pos++];
  return aErrNone;
}

inline aErr LineWrite(const uint8_t*, size_t, void*) { return aErrNone; }
inline aErr LinePut(const uint8_t*, void*) { return aErrNone; }
inline aErr LineDelete(void*) { return aErrNone; }

// Takes every packet out of a FIFO.
inline std::vector<aPacket*> Drain(uint64_t fifo) {
  std::vector<aPacket*> packets;
  while (aPacket* p = aPacketFifo_Get(fifo)) packets.push_back(p);
  return packets;
}

inline int FuzzLinkReceive(const uint8_t* input, size_t inputSize) {
  if (inputSize == 0) return 0;
  const uint8_t mode = input[0];
  const uint8_t* bytes = input + 1;
  const size_t size = inputSize - 1;

  Line line{nullptr, bytes, size, 0, mode, false, 0, 0};
  aLinkRecord* link = aLinkTestSeam_CreateDetached(aStream_Create(LineGet, LinePut, LineWrite, LineDelete, &line));
  Require(link != nullptr);
  line.link = link;
  aLinkTestSeam_RunReceive(link);

  // Every byte was taken, each stream call took a byte or ended a quiet spell.
  Require(line.pos == size);
  Require(line.calls <= size + size / kGapEvery + 2);
  uint32_t status = aLinkTestSeam_Status(link);
  Require(status == kLinkStateRunning || status == kLinkStateSyncing);

  // Delivered packets are whole, from an even address, and each is a run of
  // the input, in input order: nothing invented, merged or reordered.
  // Heartbeats are answered, never delivered. (A full FIFO empties itself
  // and late answers to handshake queries are consumed, so some may be
  // missing, never altered.)
  std::vector<aPacket*> received = Drain(aLinkTestSeam_ReceiveFifo(link));
  size_t from = 0;
  for (aPacket* p : received) {
    Require(aPacket_IsComplete(p) && p->dataSize <= aPACKET_MAX_DATA);
    Require((p->address & 1) == 0);
    Require(!(p->dataSize == 2 && p->data[0] == 0));
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t length = 0;
    Require(aPacket_GetBytes(p, wire, sizeof wire, &length) == aErrNone && length == p->dataSize + 2u);
    bool found = false;
    for (size_t at = from; at + length <= size; ++at) {
      if (memcmp(bytes + at, wire, length) == 0) {
        from = at + length;
        found = true;
        break;
      }
    }
    Require(found);
    aPacket_Destroy(&p);
  }

  // What the receive path queued for sending: identity queries, six per
  // handshake, and heartbeat answers (0, value + 2) to an even address.
  std::vector<aPacket*> sent = Drain(aLinkTestSeam_SendFifo(link));
  size_t queries = 0;
  for (aPacket* p : sent) {
    if (p->address == cmdMAGIC) {
      Require(p->dataSize == 0);
      queries++;
    } else {
      Require((p->address & 1) == 0 && p->dataSize == 2 && p->data[0] == 0);
    }
    aPacket_Destroy(&p);
  }
  Require(queries % 6 == 0);
  if (mode & kSyncFirst) Require(queries >= 6);

  Require(aLinkTestSeam_DestroyDetached(&link) == aErrNone);
  return 0;
}

}  // namespace link_fuzz
