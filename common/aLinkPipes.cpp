// The two threads of a link: the receive thread cuts incoming bytes into
// packets (or, during a handshake, feeds them to the sync state machine),
// answers heartbeats and queues the rest; the send thread writes queued
// packets to the stream.
#include <cstring>

#include "aLinkRecord.h"
#include "aTime.h"
#include "aTrace.h"

// How long one wait for input lasts: it bounds how late the receive thread
// notices the end of running, and costs one wake-up per slice on an idle link.
static const uint32_t kReceiveWaitMs = 100;
// A silent device is sent a new handshake once per this period, like a USB
// read time-out, however short the stream's own waits are.
static const uint64_t kResyncQuietMs = 1000;
// Several mismatching bytes in a row (garbage on the line) restart the
// handshake at most once per this period; in between the receiver keeps
// scanning the answers to queries already sent.
static const uint64_t kResyncBurstMs = 100;
static const uint64_t kReadErrorPauseMs = 100;
static const uint64_t kSendWaitMs = 1000;
static const size_t kPoolBlock = 4096;
static const size_t kPoolFillLimit = kPoolBlock - aPACKET_MAX_WIRE;  // 4066
static const int kHandshakeQueries = 6;
// A device answers within this time; queries older than that are lost, and
// answers of a finished handshake still due are awaited this long.
static const uint64_t kAnswerWithinMs = 1000;

bool aLink_QueueHandshake(aLinkRecord* link) {
  uint64_t now = aTime_GetMonotonicMS();
  if (now - link->syncStartedMs >= kAnswerWithinMs) link->syncQueriesOut = 0;  // never answered
  link->syncStartedMs = now;
  aPacket* query = aPacket_Create();
  if (!query) return false;
  query->address = cmdMAGIC;
  query->curSize = 2;
  aErr err = aErrNone;
  for (int i = 0; i < kHandshakeQueries; ++i) {
    err = aPacketFifo_Put(link->sendFifo, query);
    if (err == aErrNone) {
      link->syncQueriesOut++;
      link->handshakeQueued++;
    }
  }
  aPacket_Destroy(&query);
  return err == aErrNone;
}

void aLink_ForgetHandshakeQueries(aLinkRecord* link, uint32_t count) {
  // The queries taken back are the latest queued: those of the handshake
  // under way first, then those whose late answers are awaited.
  link->handshakeQueued -= count < link->handshakeQueued ? count : link->handshakeQueued.load();
  uint32_t fromOpen = count < link->syncQueriesOut ? count : link->syncQueriesOut;
  link->syncQueriesOut -= fromOpen;
  count -= fromOpen;
  uint32_t late = link->lateAnswers.load();
  while (count && late && !link->lateAnswers.compare_exchange_weak(late, late > count ? late - count : 0)) {
  }
}

// Queues six identity queries and waits for the answers a, 0, a, 0. Called
// with syncMutex held.
static void sStartSync(aLinkRecord* link) {
  aLink_SetStatus(link, kLinkStateSyncing);
  link->syncState = kSyncStateStart;
  aPacket_Reset(link->receivePacket);
  if (aLink_QueueHandshake(link)) link->syncState = kSyncStateByte1;
}

// aLink_Sync queued a handshake: what follows are its answers.
static void sTakeSyncRequest(aLinkRecord* link) {
  if (!link->syncRestart.exchange(false)) return;
  link->syncState = kSyncStateByte1;
  aPacket_Reset(link->receivePacket);
}

// A byte that does not fit the handshake or the packet framing.
static void sRestartSync(aLinkRecord* link) {
  std::lock_guard<std::mutex> hold(link->syncMutex);
  if (aTime_GetMonotonicMS() - link->syncStartedMs >= kResyncBurstMs) {
    sStartSync(link);
  } else {
    aLink_SetStatus(link, kLinkStateSyncing);
    link->syncState = kSyncStateByte1;
    aPacket_Reset(link->receivePacket);
  }
}

// The handshake is complete: the device's answers to the other queries sent
// for it are still on their way. They are consumed as they come (like the
// ones aLink_Sync drains), so that a link that resynchronises often (line
// noise, reconnections) does not fill its receive queue with them.
static void sSynced(aLinkRecord* link) {
  link->syncState = kSyncStateSynced;
  std::lock_guard<std::mutex> hold(link->syncMutex);
  link->lateAnswers = link->syncQueriesOut > 2 ? link->syncQueriesOut - 2 : 0;
  link->syncQueriesOut = 0;
  link->dropWhileLate = link->syncForCaller;
  link->syncForCaller = false;
  link->lateAnswersUntilMs = aTime_GetMonotonicMS() + kAnswerWithinMs;
  aLink_SetStatus(link, kLinkStateRunning);
  link->syncDone.notify_all();
}

static bool sIsLateAnswer(aLinkRecord* link, const aPacket* packet) {
  uint32_t late = link->lateAnswers.load();
  if (!late || packet->dataSize != 0 || packet->address != link->syncAddress) return false;
  if (aTime_GetMonotonicMS() >= link->lateAnswersUntilMs) {
    link->lateAnswers = 0;
    return false;
  }
  // aLink_Sync may lower the count meanwhile (queries it took back).
  while (late && !link->lateAnswers.compare_exchange_weak(late, late - 1)) {
  }
  return late != 0;
}

static void sSyncByte(aLinkRecord* link, uint8_t byte) {
  switch (link->syncState) {
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        link->syncAddress = byte;
        link->syncState = kSyncStateByte2;
      } else {
        sRestartSync(link);
      }
      break;
    case kSyncStateByte2:
      link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        sSynced(link);
      } else {
        link->syncState = kSyncStateStart;
      }
      break;
    default:  // synced, start, or unknown: a new handshake
      sRestartSync(link);
      break;
  }
}

// A heartbeat from the device (two data bytes, the first 0) is answered at
// once with 0 and its value + 2, to the same address, and consumed.
static bool sHandleHBBackChannel(aLinkRecord* link, const aPacket* packet) {
  if (packet->dataSize != 2 || packet->data[0] != 0) return false;
  uint32_t state = link->heartbeatState;
  if (state != 0 && state != 1) return true;
  uint8_t value = packet->data[1];
  if (value == 0) {
    link->heartbeatState = 2;
    aTrace(kTracePacket, "sending HB UP\n");
  } else if (value == 1) {
    link->heartbeatState = 3;
    aTrace(kTracePacket, "sending HB DOWN\n");
  }
  uint8_t answer[2] = {0, uint8_t(value + 2)};
  aPacket* reply = aPacket_CreateWithData(packet->address, 2, answer);
  if (reply) {
    aPacketFifo_Put(link->sendFifo, reply);
    aPacket_Destroy(&reply);
  }
  link->heartbeatState = 0;
  return true;
}

// After the caller's handshake, while its late answers are still due: the
// packet was sent before the device answered the handshake, so before any
// request of the caller.
static bool sIsFromBeforeCaller(aLinkRecord* link) {
  if (!link->dropWhileLate) return false;
  if (link->lateAnswers.load() && aTime_GetMonotonicMS() < link->lateAnswersUntilMs) return true;
  link->dropWhileLate = false;
  return false;
}

static aErr sHandlePacket(aLinkRecord* link, const aPacket* packet) {
  aLink_LogWire(link, kPacketLogReceived, packet);
  if (sIsLateAnswer(link, packet)) return aErrNone;
  if (sIsFromBeforeCaller(link)) {
    // A heartbeat still wants its answer.
    if (!sHandleHBBackChannel(link, packet)) aTrace(kTraceLink, "Packet from before the handshake dropped\n");
    return aErrNone;
  }
  bool consumed = false;
  aMutex_Lock(link->filterMutex);
  if (link->userFilter) consumed = link->userFilter(packet, link->userFilterRef);
  aMutex_Unlock(link->filterMutex);
  if (consumed) return aErrNone;
  if (sHandleHBBackChannel(link, packet)) return aErrNone;
  return aPacketFifo_Put(link->receiveFifo, packet);
}

// Nothing to read: a link that is (re)synchronising or recovering from a read
// error asks again for the device's identity, at a steady pace while the
// device stays silent; then the thread sleeps until input arrives.
static void sIdle(aLinkRecord* link) {
  sTakeSyncRequest(link);
  uint32_t status = link->status;
  if (status == kLinkStateSyncing || status == kLinkStateIOError) {
    std::lock_guard<std::mutex> hold(link->syncMutex);
    bool requested = link->syncState == kSyncStateSynced;  // a new aLink_Sync or read error
    if (requested || aTime_GetMonotonicMS() - link->syncStartedMs >= kResyncQuietMs) sStartSync(link);
  }
  aStream_WaitForInput(link->stream, kReceiveWaitMs);
}

// The device ended the connection: nothing more arrives on it. The link stops
// reporting running at once (callers waiting for replies give up now rather
// than at their time-outs) and resynchronises: its identity queries are the
// next writes, on which the stream connects again, and the device's answers
// on the new connection make the link run again.
static void sPeerClosed(aLinkRecord* link) {
  uint32_t status = link->status;
  if (status == kLinkStateSyncing || status == kLinkStateIOError) return;  // already recovering
  aTrace(kTraceLink, "Peer closed the connection\n");
  link->syncState = kSyncStateSynced;
  aLink_SetStatus(link, kLinkStateIOError);
}

void* sInPipeProcess(void* argument) {
  aLinkRecord* link = static_cast<aLinkRecord*>(argument);
  link->heartbeatState = 0;
  link->syncAddress = 1;
  link->syncState = kSyncStateSynced;
  link->syncStartedMs = aTime_GetMonotonicMS() - kResyncQuietMs;
  link->syncQueriesOut = 0;
  link->lateAnswers = 0;
  link->syncRestart = false;
  link->dropWhileLate = false;
  {
    std::lock_guard<std::mutex> hold(link->syncMutex);
    link->syncForCaller = false;
  }
  link->receiveReady = true;
  link->status = kLinkStateRunning;
  while (link->running) {
    uint8_t byte = 0;
    aErr err = aStream_Read(link->stream, &byte, 1);
    if (err == aErrNotReady) {
      if (aStream_PeerClosed(link->stream)) sPeerClosed(link);
      sIdle(link);
      continue;
    }
    if (err != aErrNone) {
      link->syncState = kSyncStateSynced;
      aLink_SetStatus(link, kLinkStateIOError);
      aTime_MSSleep(kReadErrorPauseMs);
      continue;
    }
    sTakeSyncRequest(link);
    if (link->status == kLinkStateSyncing) {
      sSyncByte(link, byte);
      continue;
    }
    aPacket* packet = link->receivePacket;
    bool oddAddress = packet->curSize == 0 && (byte & 1);
    if (oddAddress || aPacket_AddByte(packet, byte) != aErrNone) {
      aTrace(kTraceLink, "Out of sync\n");
      sRestartSync(link);
      continue;
    }
    if (aPacket_IsComplete(packet)) {
      // A packet that cannot be queued is lost (a full queue drops all it
      // held), but the link keeps running: the next reply must still reach
      // whoever waits for it.
      aErr queued = sHandlePacket(link, packet);
      if (queued == aErrOverrun) {
        aTrace(kTraceLink, "Receive queue overflowed: the packets queued were dropped\n");
      } else if (queued != aErrNone) {
        aTrace(kTraceLink, "Received packet dropped: %d\n", int(queued));
      }
      aPacket_Reset(packet);
    }
  }
  return nullptr;
}

static bool sIsIdentityQuery(const aPacket* packet) { return packet->address == cmdMAGIC && packet->dataSize == 0; }

static void sWriteOne(aLinkRecord* link, aPacket* packet) {
  uint8_t bytes[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) == aErrNone) {
    // Recorded before the write, so that a quick answer never shows up in the
    // log ahead of the request it answers.
    aLink_LogWire(link, kPacketLogSent, packet);
    aErr err = aStream_Write(link->stream, bytes, length);
    if (err != aErrNone) aTrace(kTraceLink, "sOutPipeProcess error writing: %d\n", int(err));
  }
  if (sIsIdentityQuery(packet)) link->queriesWritten++;
  aPacket_Destroy(&packet);
}

// Gathers the first packet and whatever else is already queued into one
// block of at most 4096 bytes, and writes it in one call.
static void sWritePooled(aLinkRecord* link, aPacket* first, uint8_t* block) {
  size_t used = 0;
  uint32_t queries = 0;
  aPacket* packet = first;
  while (packet) {
    size_t length = 0;
    if (aPacket_GetBytes(packet, block + used, kPoolBlock - used, &length) == aErrNone) {
      used += length;
      aLink_LogWire(link, kPacketLogSent, packet);
    }
    if (sIsIdentityQuery(packet)) ++queries;
    aPacket_Destroy(&packet);
    if (used > kPoolFillLimit) break;
    packet = aPacketFifo_Get(link->sendFifo);
  }
  if (used) {
    aErr err = aStream_Write(link->stream, block, used);
    if (err != aErrNone) aTrace(kTraceLink, "sOutPipeProcess error writing pooled: %d\n", int(err));
  }
  link->queriesWritten += queries;
}

void* sOutPipeProcess(void* argument) {
  aLinkRecord* link = static_cast<aLinkRecord*>(argument);
  uint8_t block[kPoolBlock];
  link->sendReady = true;
  while (link->running) {
    aPacket* packet = aPacketFifo_Await(link->sendFifo, kSendWaitMs);
    if (!packet) continue;
    if (link->pooled) {
      sWritePooled(link, packet, block);
    } else {
      sWriteOne(link, packet);
    }
  }
  // Everything still queued goes out, so the route-off packet reaches the device.
  while (aPacket* packet = aPacketFifo_Get(link->sendFifo)) {
    if (link->pooled) {
      sWritePooled(link, packet, block);
    } else {
      sWriteOne(link, packet);
    }
  }
  return nullptr;
}
