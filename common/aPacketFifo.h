// Thread-safe queues of packets addressed by numeric id. Several threads may
// wait on one FIFO at once, each for the first packet its own filter selects,
// while the other packets stay queued in order for other readers.
//
// Every function may be called from any thread. Only the Await functions
// block, for at most their timeoutMs (milliseconds); the others take the
// FIFO's lock for a moment. An id that names no FIFO (never made, or
// destroyed) is aErrParam where a code is returned, and none, 0 or false
// elsewhere.
#pragma once
#include "aExport.h"
#include <stddef.h>
#include <stdint.h>
#include "aErr.h"
#include "aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

// Most entries one FIFO holds; a put beyond it empties the FIFO.
#define aPACKETFIFO_MAX_ENTRIES 1000

// Selects a packet (true) for a filtered get or wait. Runs under the FIFO's
// lock on the calling thread: it must be short and must not use the same FIFO.
typedef bool (*aPacketFilter)(const aPacket* packet, void* reference);

// New FIFO id, 0 when memory runs out. Ids start at 1 and are never reused.
uint64_t aPacketFifo_Create(void);
// Empties the FIFO, wakes every waiter (their waits return none) and sets
// *id to 0. aErrParam for a null id or one that names no FIFO; aErrUnknown
// when memory runs out on the way.
aErr aPacketFifo_Destroy(uint64_t* id);
// Packets queued now.
size_t aPacketFifo_GetLength(uint64_t id);
// Threads asleep in a wait on the FIFO (each has looked at the queue, found
// nothing for it and waits for a put, a wake or its deadline).
size_t aPacketFifo_GetSleepers(uint64_t id);
// Queues a copy and wakes the waiters; the caller keeps its packet.
// aErrParam for an invalid packet, an unknown id, or a copy that cannot be
// made; aErrResource when the queue cannot grow; aErrOverrun when the FIFO
// was full and has been emptied (the packet was dropped with the rest).
aErr aPacketFifo_Put(uint64_t id, const aPacket* packet);
// The packets returned below belong to the caller (aPacket_Destroy); none
// when nothing (selected) was queued in time or the id is unknown.

// The oldest packet, without waiting.
aPacket* aPacketFifo_Get(uint64_t id);
// The oldest packet, waiting up to timeoutMs for one.
aPacket* aPacketFifo_Await(uint64_t id, uint64_t timeoutMs);
// The oldest packet the filter selects, without waiting.
aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, void* reference);
// The oldest packet the filter selects, waiting up to timeoutMs; none at
// once when the FIFO is destroyed meanwhile. Offers each packet to the
// filter at most once during one call.
aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, void* reference, uint64_t timeoutMs);
// Tells whether a waiter still wants to wait; called under the FIFO's lock
// before every sleep, so a change announced with aPacketFifo_WakeWaiters
// after it was made is never missed.
typedef bool (*aPacketFifoKeepWaiting)(void* context);
// aPacketFifo_AwaitFirst that also gives up (returning none) as soon as
// keepWaiting says no.
aPacket* aPacketFifo_AwaitFirstWhile(uint64_t id, aPacketFilter filter, void* reference, uint64_t timeoutMs,
                                     aPacketFifoKeepWaiting keepWaiting, void* context);
// Wakes every waiter so that it asks its keepWaiting again; the queue is left
// as it is. aErrParam for an unknown id.
aErr aPacketFifo_WakeWaiters(uint64_t id);
// Removes and releases every packet the filter selects, without waiting;
// returns how many.
size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, void* reference);

aAPI_END
#ifdef __cplusplus
}
#endif
