// The link engine: one live connection to one device, a byte stream with a
// receive thread and a send thread on it. Callers never touch the stream:
// they queue packets for sending and take received packets out, addressing
// the link by its numeric id (see aLinkTable.h for creating links).
//
// Every function may be called from any thread, several at once, except
// inside a packet filter (which runs under a queue's lock). None blocks
// unless its comment gives a time. An id that names no link is aErrParam
// where a code is returned, and none, 0 or kLinkStateInvalid elsewhere.
// Packets handed in stay the caller's (the link queues copies); packets
// handed out become the caller's (aPacket_Destroy).
#pragma once
#include "aExport.h"
#include <stdint.h>
#include "aErr.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

// Link status as returned by aLink_GetStatus.
enum aENUM_TYPE(uint32_t) {
  kLinkStateStopped = 0,   // initialised or stopped; no threads
  kLinkStateStarting = 1,  // threads being started
  kLinkStateRunning = 2,   // threads running; packets flow
  kLinkStateStopping = 3,  // aLink_Stop in progress
  kLinkStateSyncing = 4,   // synchronisation handshake in progress
  kLinkStateInvalid = 5,   // no stream, or no link with this id
  kLinkStateIOError = 6,   // the last stream read failed
  kLinkStateError = 8,     // not set by the engine (a packet it cannot queue is dropped, the link runs on)
};

// Addresses reserved for the link itself.
enum aENUM_TYPE(uint8_t) {
  cmdMAGIC = 0xAD,       // identity query: the device answers with an empty packet from its address
  cmdFORCEROUTE = 0xAF,  // route control, one data byte: 1 at start, 0 at stop
};

struct aLinkRecord;

// Fills the link record of the table entry id with the stream (the link owns
// it from then on; on failure the caller still does). Returns id, or 0 when
// no entry has this id, its link is still running, or memory runs out.
uint32_t aLink_Init(uint32_t id, aStream* stream);
// Starts the receive and send threads and waits, up to 2 s, until both
// run; then queues the route-on packet. Nothing when already running.
// aErrParam for an unknown id or a link without stream; aErrResource when a
// thread cannot be made; aErrTimeout when the threads do not report ready.
aErr aLink_Start(uint32_t id);
// Stops the threads of a link record (the link engine's and link table's
// own use; programs end links with aLink_Destroy). Blocks until both
// threads have ended, after the send thread wrote out what was queued.
// aErrParam for a null record; aErrUnknown when a thread cannot be joined.
aErr aLink_Stop(struct aLinkRecord* link);
// Forces the synchronisation handshake and blocks until the device answers,
// for at most about 2 s; aErrTimeout when it did not. Both queues are
// emptied afterwards. aErrParam for an unknown id.
aErr aLink_Sync(uint32_t id);
// Queues the route-control packet (one data byte, value). aErrParam for an
// unknown id; else as aLink_PutPacket.
aErr aLink_ForceRoute(uint32_t id, uint8_t value);
// The link's kLinkState... value.
uint32_t aLink_GetStatus(uint32_t id);

// Queues a copy for sending; the caller keeps its packet. aErrParam for an
// unknown id or an invalid packet; aErrResource when the queue cannot grow;
// aErrOverrun when the send queue was full and has been emptied.
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
// Received packets: each returned packet belongs to the caller
// (aPacket_Destroy); none when nothing (selected) came in time.

// The oldest received packet, without waiting.
aPacket* aLink_GetPacket(uint32_t id);
// The oldest received packet, waiting up to timeoutMs (milliseconds).
aPacket* aLink_AwaitPacket(uint32_t id, uint64_t timeoutMs);
// The oldest received packet the filter selects, without waiting.
aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* ref);
// Waits up to timeoutMs (milliseconds) for the first received packet the
// filter selects; none at once when the link is not running, and none as
// soon as it stops running while waiting (the device closed the
// connection, a resynchronisation, aLink_Stop).
aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* ref, uint64_t timeoutMs);
// aLink_AwaitFirst that also gives up (returning none) as soon as keepWaiting
// says no. keepWaiting is asked under the receive queue's lock before every
// sleep, so a change announced with aLink_WakeWaiters after it was made is
// never missed: a thread can wait for the device and for work of its own.
aPacket* aLink_AwaitFirstWhile(uint32_t id, aPacketFilter filter, void* ref, uint64_t timeoutMs,
                               aPacketFifoKeepWaiting keepWaiting, void* context);
// Wakes every thread waiting for a received packet so that it asks its
// keepWaiting again. aErrParam for an unknown link.
aErr aLink_WakeWaiters(uint32_t id);
// Removes and releases every received packet the filter selects, without
// waiting; returns how many.
uint32_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* ref);

// A filter that sees every received packet first, on the receive thread; a
// packet it selects is consumed (not answered, not queued). It must not block.
// A null filter removes it. aErrParam for an unknown id.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* ref);
// Removes the filter only if it was installed with this ref, so that a user
// never takes away another's filter; a stopped link's filter too. aErrParam
// for an unknown id.
aErr aLink_RemoveUserPacketFilter(uint32_t id, void* ref);
// Pooled: the send thread gathers already queued packets into writes of up to
// 4096 bytes. aErrParam for an unknown id.
aErr aLink_EnablePooledPackets(uint32_t id, bool pooled);

// Packet debug log: a ring buffer of the link's traffic, each entry a
// direction (1 sent, 2 received, 3 a text marker) and up to 255 bytes; when
// full, the oldest entries make room. Every call below is aErrParam for an
// unknown id.

// The ring's size in bytes (at most 64 MiB; 64 KiB when never set), before
// the log is enabled. aErrParam for a larger size; aErrBusy once the log exists.
aErr aLink_PacketDebug_SetLogSize(uint32_t id, uint32_t size);
// Starts recording (makes the ring the first time). aErrResource when
// memory runs out.
aErr aLink_PacketDebug_Enable(uint32_t id);
// Stops recording; what was recorded stays readable. aErrNotReady when the
// log was never enabled.
aErr aLink_PacketDebug_Disable(uint32_t id);
// Takes the oldest entry, without waiting: *length is the buffer's capacity
// in bytes on the way in and the entry's length on the way out. aErrNotReady
// when the log was never enabled; aErrNotFound when it is empty; aErrParam
// for a null direction or length (or a null buffer for an entry with
// bytes); aErrOverrun when the entry is longer than the buffer (it stays
// in the log, *length tells the room it needs).
aErr aLink_PacketDebug_Read(uint32_t id, uint32_t* direction, uint32_t* length, uint8_t* buffer);
// Adds an entry of the caller's (a marker, say). aErrNotReady when the log
// was never enabled; aErrParam for more than 255 bytes or null bytes with a
// length; aErrOverrun when the entry is larger than the whole ring.
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);

aAPI_END
#ifdef __cplusplus
}
#endif
