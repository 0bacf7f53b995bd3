// The link engine: one live connection to one device, a byte stream with a
// receive thread and a send thread on it. Callers never touch the stream:
// they queue packets for sending and take received packets out, addressing
// the link by its numeric id (see aLinkTable.h for creating links).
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
// it from then on). Returns id, or 0 when no entry has this id or its link is
// still running.
uint32_t aLink_Init(uint32_t id, aStream* stream);
aErr aLink_Start(uint32_t id);
aErr aLink_Stop(struct aLinkRecord* link);
// Forces the synchronisation handshake; aErrNotReady when the device did not
// answer within about 2 s. Both FIFOs are emptied afterwards.
aErr aLink_Sync(uint32_t id);
aErr aLink_ForceRoute(uint32_t id, uint8_t value);
uint32_t aLink_GetStatus(uint32_t id);

// Queues a copy for sending; the caller keeps its packet.
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
// Received packets; each returned packet belongs to the caller (aPacket_Destroy).
aPacket* aLink_GetPacket(uint32_t id);
aPacket* aLink_AwaitPacket(uint32_t id, uint64_t timeoutMs);
aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* ref);
// Waits for the first received packet the filter selects; none at once when
// the link is not running, and none as soon as it stops running while waiting
// (the device closed the connection, a resynchronisation, aLink_Stop).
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
uint32_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* ref);

// A filter that sees every received packet first, on the receive thread; a
// packet it selects is consumed (not answered, not queued). It must not block.
// A null filter removes it.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* ref);
// Removes the filter only if it was installed with this ref, so that a user
// never takes away another's filter; a stopped link's filter too.
aErr aLink_RemoveUserPacketFilter(uint32_t id, void* ref);
// Pooled: the send thread gathers already queued packets into writes of up to
// 4096 bytes.
aErr aLink_EnablePooledPackets(uint32_t id, bool pooled);

// Packet debug log: a ring of the link's traffic (see aPacketLog.h).
aErr aLink_PacketDebug_SetLogSize(uint32_t id, uint32_t size);
aErr aLink_PacketDebug_Enable(uint32_t id);
aErr aLink_PacketDebug_Disable(uint32_t id);
aErr aLink_PacketDebug_Read(uint32_t id, uint32_t* direction, uint32_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);

aAPI_END
#ifdef __cplusplus
}
#endif
