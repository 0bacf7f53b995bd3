// For tests, benchmarks and fuzz targets only, never for programs: a narrow
// view into what the link engine and the link table keep to themselves.
// Tests use it to wait for a state the public calls do not show (a caller
// asleep on the receive queue, packets queued for sending), to stop a link's
// threads without destroying it, and to find the server a table entry
// holds; the receive fuzz target runs the receive thread's procedure on its
// own thread over a record that belongs to no table.
#pragma once
#include <cstdint>
#include <memory>

#include "aErr.h"
#include "aStream.h"

struct aLinkRecord;
struct aServer;
// Keeps the record alive even if the link is destroyed meanwhile.
typedef std::shared_ptr<aLinkRecord> aLinkRef;

// The record of link id; null when there is none. aLink_Stop (aLink.h) takes it.
aLinkRef aLinkTestSeam_GetLink(uint32_t id);
// Whether the table has an entry for id.
bool aLinkTestSeam_HasEntry(uint32_t id);
// The link server the table holds for the device link id, or null.
aServer* aLinkTestSeam_GetServer(uint32_t id);

// The record's receive and send FIFOs (aPacketFifo.h), its status
// (kLinkState*), and whether the send thread pools packets.
uint64_t aLinkTestSeam_ReceiveFifo(const aLinkRecord* link);
uint64_t aLinkTestSeam_SendFifo(const aLinkRecord* link);
uint32_t aLinkTestSeam_Status(const aLinkRecord* link);
bool aLinkTestSeam_IsPooled(const aLinkRecord* link);

// A record in no table, ready for the receive procedure over stream (which
// it owns from then on, also on failure): FIFOs, receive packet and filter
// mutex made, marked valid and running. Null when any of it fails.
aLinkRecord* aLinkTestSeam_CreateDetached(aStream* stream);
// Sets the status as the engine's control functions do before a thread sees
// it (kLinkStateSyncing asks for a handshake), and the running flag: the
// receive procedure returns after the stream call under way once it is off.
void aLinkTestSeam_SetStatus(aLinkRecord* link, uint32_t status);
void aLinkTestSeam_SetRunning(aLinkRecord* link, bool running);
// The receive thread's procedure, on the calling thread, until not running.
void aLinkTestSeam_RunReceive(aLinkRecord* link);
// Releases what the detached record holds and frees it; *link becomes null.
// The result of releasing its FIFOs.
aErr aLinkTestSeam_DestroyDetached(aLinkRecord** link);
