// The link record shared by the link engine's control functions, its two
// threads and the link table, and the engine's register of records by link
// id. Not for users of the library.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "aLink.h"
#include "aLinkSpec.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aThread.h"

#define aLINK_CHECK 0xCEED

// Receive synchronisation states: the handshake expects a, 0, a, 0.
enum : uint32_t {
  kSyncStateSynced = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

// Fields that a control function writes while the threads run, or that
// callers read while the threads write, are atomic; the rest belong to one
// side (noted) or are only touched while the link is stopped.
struct aLinkRecord {
  uint16_t check = 0;
  uint32_t id = 0;
  std::atomic<bool> running{false};
  std::atomic<uint32_t> status{kLinkStateInvalid};
  std::atomic<uint64_t> receiveFifo{0};
  std::atomic<uint64_t> sendFifo{0};
  aPacket* receivePacket = nullptr;  // receive thread
  aThread* receiveThread = nullptr;
  aThread* sendThread = nullptr;
  std::atomic<bool> receiveReady{false};
  std::atomic<bool> sendReady{false};
  aStream* stream = nullptr;
  std::atomic<uint32_t> heartbeatState{0};
  uint32_t syncState = kSyncStateSynced;  // receive thread
  uint8_t syncAddress = 1;                // receive thread
  // When six queries last went out: the receive thread writes it, and
  // aLink_Sync moves it on so that no new queries follow its clean-up.
  std::atomic<uint64_t> syncStartedMs{0};
  // Held by the receive thread from its decision to send queries until they
  // are queued, and by aLink_Sync while it moves syncStartedMs on and empties
  // the send queue: a decision taken just before the move cannot queue
  // queries just after the clean-up.
  std::mutex syncMutex;
  // Signalled (under syncMutex) when a handshake completes: aLink_Sync hands
  // the link on at once instead of finding out at its next look.
  std::condition_variable syncDone;
  // Identity queries queued for the handshake under way and not yet answered
  // as far as the receive thread knows (under syncMutex); once the link runs
  // again, this many late answers (empty packets from syncAddress) are
  // consumed until lateAnswersUntilMs, like the ones aLink_Sync drains. A
  // query taken back out of the send queue before it went out is taken off
  // these counts too: no answer comes for it, and counting it would swallow
  // the answer to the caller's own first identity query.
  uint32_t syncQueriesOut = 0;
  std::atomic<uint32_t> lateAnswers{0};  // receive thread, and aLink_Sync under syncMutex
  uint64_t lateAnswersUntilMs = 0;       // receive thread
  // Set by aLink_Sync once it has queued the handshake's queries itself: the
  // receive thread takes the next bytes as their answers. A thread blocked in
  // a USB read (up to a second) need not come back first to send them.
  std::atomic<bool> syncRestart{false};
  // Set with syncRestart (under syncMutex): the handshake under way is the
  // caller's, made before anything it asks. Once it completes, every packet
  // that comes while its late answers are still due is older than the
  // caller's first request (a device answers in order, and the caller's
  // requests were queued after the handshake's queries), so it is dropped:
  // what a device had queued for an earlier program never passes for a
  // reply. The receive thread's own handshakes (a resynchronisation under
  // running requests) do not drop anything but the late answers.
  bool syncForCaller = false;               // under syncMutex
  // Identity queries queued for handshakes and not taken back, and identity
  // queries the send thread has written (both since the link started): the
  // link is handed out once the query the send thread may hold is on the
  // wire, so that the device sees nothing of the handshake after that.
  std::atomic<uint32_t> handshakeQueued{0};
  std::atomic<uint32_t> queriesWritten{0};
  bool dropWhileLate = false;               // receive thread
  // Published after logMutex exists, so a thread that sees the log can lock.
  std::atomic<aPacketLog*> packetLog{nullptr};
  uint32_t packetLogSize = 0;
  aMutex* logMutex = nullptr;
  aPacketFilter userFilter = nullptr;  // under filterMutex
  void* userFilterRef = nullptr;       // under filterMutex
  aMutex* filterMutex = nullptr;
  std::atomic<bool> pooled{false};
};

typedef std::shared_ptr<aLinkRecord> aLinkRef;

// The engine's register of link records by id (aLink.cpp). The link table
// registers a record when it makes an entry and takes it out with the entry;
// every engine function finds its link here. The returned reference keeps
// the record alive even if the link is destroyed meanwhile (null when none).
void aLink_Register(uint32_t id, const aLinkRef& link);
void aLink_Unregister(uint32_t id);
aLinkRef aLink_Lookup(uint32_t id);

// Sets the status; leaving kLinkStateRunning wakes every caller waiting for
// a received packet, since a running link is what they wait on.
void aLink_SetStatus(aLinkRecord* link, uint32_t status);

// Queues the handshake's six identity queries and counts them as awaiting
// an answer; false when they could not all be queued. Called with syncMutex
// held (aLinkPipes.cpp).
bool aLink_QueueHandshake(aLinkRecord* link);
// Takes count identity queries that never went out off the handshake's
// counts. Called with syncMutex held.
void aLink_ForgetHandshakeQueries(aLinkRecord* link, uint32_t count);

// Thread procedures (aLinkPipes.cpp).
void* sInPipeProcess(void* link);
void* sOutPipeProcess(void* link);
// Records wire bytes in the packet log, if the link has one.
void aLink_LogWire(aLinkRecord* link, uint8_t direction, const aPacket* packet);
// Releases everything a stopped link holds: FIFOs, receive packet, packet
// log, mutexes, stream. The record stays allocated, with its mark cleared.
aErr aLink_ReleaseRecord(aLinkRecord* link);
