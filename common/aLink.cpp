#include "aLink.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "aLinkRecord.h"
#include "aTime.h"
#include "aTrace.h"

// Fixed time limits of link control.
static const int kStartPolls = 200;  // of 10 ms each
static const uint64_t kSyncWaitMs = 2000;
static const uint64_t kPollMs = 10;  // slices of the handshake wait (a completed one wakes it at once)
static const uint64_t kSyncSettleMs = 100;
static const uint64_t kSyncWriteWaitMs = 1000;
#define aPACKETLOG_MAX_SIZE 0x4000000u
#define aPACKETLOG_DEFAULT_SIZE 0x10000u

namespace {

// Never destroyed: links may outlive static destructors.
struct Register {
  std::mutex lock;
  std::unordered_map<uint32_t, aLinkRef> links;
};

Register& sRegister() {
  static Register* r = new Register();
  return *r;
}

}  // namespace

void aLink_Register(uint32_t id, const aLinkRef& link) {
  Register& r = sRegister();
  std::lock_guard<std::mutex> guard(r.lock);
  r.links[id] = link;
}

void aLink_Unregister(uint32_t id) {
  Register& r = sRegister();
  std::lock_guard<std::mutex> guard(r.lock);
  r.links.erase(id);
}

aLinkRef aLink_Lookup(uint32_t id) {
  Register& r = sRegister();
  std::lock_guard<std::mutex> guard(r.lock);
  auto found = r.links.find(id);
  return found != r.links.end() ? found->second : aLinkRef();
}

static aLinkRef sLink(uint32_t id) {
  aLinkRef link = aLink_Lookup(id);
  if (link && link->check != aLINK_CHECK) return aLinkRef();
  return link;
}

uint32_t aLink_Init(uint32_t id, aStream* stream) {
  aLinkRef link = aLink_Lookup(id);
  if (!link) return 0;
  // Re-initialising under running threads would pull the stream and FIFOs
  // from under them.
  if (link->receiveThread || link->sendThread) return 0;
  if (link->check == aLINK_CHECK) aLink_ReleaseRecord(link.get());
  char name[64];
  snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link.get()));
  link->filterMutex = aMutex_Create(name);
  link->receiveFifo = aPacketFifo_Create();
  link->sendFifo = aPacketFifo_Create();
  link->receivePacket = aPacket_Create();
  if (!link->filterMutex || !link->receiveFifo || !link->sendFifo || !link->receivePacket) {
    link->stream = nullptr;  // the caller still owns the stream on failure
    aLink_ReleaseRecord(link.get());
    return 0;
  }
  link->id = id;
  link->running = false;
  link->stream = stream;
  link->status = stream ? kLinkStateStopped : kLinkStateInvalid;
  link->receiveReady = false;
  link->sendReady = false;
  link->heartbeatState = 0;
  link->syncState = kSyncStateSynced;
  link->syncAddress = 1;
  link->packetLogSize = 0;
  link->userFilter = nullptr;
  link->userFilterRef = nullptr;
  link->pooled = false;
  link->check = aLINK_CHECK;
  return id;
}

aErr aLink_ReleaseRecord(aLinkRecord* link) {
  if (!link) return aErrParam;
  uint64_t fifo = link->receiveFifo.exchange(0);
  if (fifo) aPacketFifo_Destroy(&fifo);
  fifo = link->sendFifo.exchange(0);
  aErr result = fifo ? aPacketFifo_Destroy(&fifo) : aErrNone;
  if (link->receivePacket) aPacket_Destroy(&link->receivePacket);
  aPacketLog* log = link->packetLog.exchange(nullptr);
  if (log) aPacketLog_Destroy(&log);
  if (link->logMutex) aMutex_Destroy(&link->logMutex);
  if (link->filterMutex) aMutex_Destroy(&link->filterMutex);
  link->userFilter = nullptr;
  link->userFilterRef = nullptr;
  if (link->stream) aStream_Destroy(&link->stream);
  link->status = kLinkStateInvalid;
  link->check = 0;
  return result;
}

static aErr sQueueRoute(aLinkRecord* link, uint8_t value);

void aLink_SetStatus(aLinkRecord* link, uint32_t status) {
  uint32_t old = link->status.exchange(status);
  if (old == kLinkStateRunning && status != kLinkStateRunning) aPacketFifo_WakeWaiters(link->receiveFifo);
}

static void sJoinThreads(aLinkRecord* link, aErr* result) {
  if (link->receiveThread && aThread_Destroy(&link->receiveThread) != 0) *result = aErrUnknown;
  if (link->sendThread && aThread_Destroy(&link->sendThread) != 0) *result = aErrUnknown;
}

aErr aLink_Start(uint32_t id) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  if (link->running || link->receiveThread || link->sendThread) return aErrNone;
  if (!link->stream) return aErrParam;
  link->running = true;
  link->status = kLinkStateStarting;
  link->heartbeatState = 0;
  link->receiveReady = false;
  link->sendReady = false;
  link->handshakeQueued = 0;
  link->queriesWritten = 0;
  link->receiveThread = aThread_Create(sInPipeProcess, link.get());
  if (link->receiveThread) link->sendThread = aThread_Create(sOutPipeProcess, link.get());
  if (!link->receiveThread || !link->sendThread) {
    aErr ignored = aErrNone;
    link->running = false;
    sJoinThreads(link.get(), &ignored);
    link->status = kLinkStateStopped;
    return aErrResource;
  }
  for (int i = 0; i < kStartPolls; ++i) {
    if (link->receiveReady && link->sendReady && link->status == kLinkStateRunning) {
      return aLink_ForceRoute(id, 1);
    }
    aTime_MSSleep(kPollMs);
  }
  // Threads that never report ready: the start ran out of time like any
  // other wait.
  return aErrTimeout;
}

aErr aLink_Stop(aLinkRecord* link) {
  if (!link) return aErrParam;
  uint32_t status = link->status;
  if (status == kLinkStateStopped || status == kLinkStateStopping) return aErrNone;
  if (!link->receiveThread && !link->sendThread) return aErrNone;
  aLink_SetStatus(link, kLinkStateStopping);
  aErr result = aErrNone;
  if (link->receiveThread && link->sendThread) {
    // Clearing running before queuing the route-off packet lets that packet
    // wake the send thread, which then sees the end at once and writes out
    // everything still queued, the route-off packet last of ours.
    link->running = false;
    result = sQueueRoute(link, 0);
  }
  link->running = false;
  sJoinThreads(link, &result);
  link->receiveReady = false;
  link->sendReady = false;
  if (link->receivePacket) aPacket_Reset(link->receivePacket);
  link->status = kLinkStateStopped;
  link->heartbeatState = 0;
  return result;
}

static bool sSelectAll(const aPacket*, void*) { return true; }

// Selects every packet and counts the identity queries among them.
static bool sSelectCountingQueries(const aPacket* packet, void* count) {
  if (packet->address == cmdMAGIC && packet->dataSize == 0) ++*static_cast<uint32_t*>(count);
  return true;
}

aErr aLink_Sync(uint32_t id) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  aErr result = aErrTimeout;
  {
    std::unique_lock<std::mutex> hold(link->syncMutex);
    // The handshake's queries are queued here, not by the receive thread
    // when its read under way ends: a USB read of a device with nothing to
    // say lasts its whole second, which every USB link would otherwise wait
    // out before it could run.
    aLink_SetStatus(link.get(), kLinkStateSyncing);
    link->syncRestart = true;
    link->syncForCaller = true;
    aLink_QueueHandshake(link.get());
    // The receive thread signals the completed handshake; the slices only
    // notice a link stopped meanwhile. A deadline rather than a count of
    // waits: on a busy machine each wait overshoots.
    uint64_t deadline = aTime_GetMonotonicMS() + kSyncWaitMs;
    for (;;) {
      if (link->status == kLinkStateRunning) {
        result = aErrNone;
        break;
      }
      uint64_t now = aTime_GetMonotonicMS();
      if (now >= deadline || !link->running) break;
      uint64_t slice = deadline - now < kPollMs ? deadline - now : kPollMs;
      link->syncDone.wait_for(hold, std::chrono::milliseconds(slice));
    }
    // Nothing from before the handshake may be taken for a reply. The
    // handshake needs only two answers, so some of its queries may still be
    // queued (each USB transfer takes its time): they never go out now, and
    // no answer to them is awaited. A device that stays silent is asked
    // again a second after the last queries; that second starts now, so no
    // new queries land in the queue just emptied.
    link->syncStartedMs = aTime_GetMonotonicMS();
    uint32_t dropped = 0;
    aPacketFifo_DrainPackets(link->sendFifo, sSelectCountingQueries, &dropped);
    aLink_ForgetHandshakeQueries(link.get(), dropped);
    if (result != aErrNone) link->syncForCaller = false;
  }
  // The send thread may hold one of the queries (or a pooled block with
  // some) that were not taken back: the link is handed out once they are on
  // the wire. Bounded by the time a write may take, should it hang.
  uint64_t written = aTime_GetMonotonicMS() + kSyncWriteWaitMs;
  while (result == aErrNone && link->running && link->queriesWritten < link->handshakeQueued &&
         aTime_GetMonotonicMS() < written) {
    aTime_MSSleep(1);
  }
  // Packets received before the handshake are all queued by now (the
  // receive thread queues them before it reads the answers that complete
  // it); those that come after it while its late answers are still due are
  // dropped by the receive thread, so the link is handed out at once. A
  // handshake that failed leaves no such count: answers that might still
  // come are given a moment before the queue is emptied.
  if (result != aErrNone) aTime_MSSleep(kSyncSettleMs);
  aPacketFifo_DrainPackets(link->receiveFifo, sSelectAll, nullptr);
  return result;
}

// Queues the route-control packet on the record itself: a link being
// destroyed has already left the table but must still tell the device.
static aErr sQueueRoute(aLinkRecord* link, uint8_t value) {
  aPacket* packet = aPacket_CreateWithData(cmdFORCEROUTE, 1, &value);
  if (!packet) return aErrMemory;
  aErr err = aPacketFifo_Put(link->sendFifo, packet);
  aPacket_Destroy(&packet);
  return err;
}

aErr aLink_ForceRoute(uint32_t id, uint8_t value) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  return sQueueRoute(link.get(), value);
}

uint32_t aLink_GetStatus(uint32_t id) {
  aLinkRef link = sLink(id);
  return link ? link->status.load() : kLinkStateInvalid;
}

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  return aPacketFifo_Put(link->sendFifo, packet);
}

aPacket* aLink_GetPacket(uint32_t id) {
  aLinkRef link = sLink(id);
  return link ? aPacketFifo_Get(link->receiveFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t id, uint64_t timeoutMs) {
  aLinkRef link = sLink(id);
  return link ? aPacketFifo_Await(link->receiveFifo, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* ref) {
  aLinkRef link = sLink(id);
  return link ? aPacketFifo_GetFirst(link->receiveFifo, filter, ref) : nullptr;
}

static bool sRunning(void* link) {
  aLinkRecord* record = static_cast<aLinkRecord*>(link);
  return record->running && record->status == kLinkStateRunning;
}

struct WaitWhile {
  aLinkRecord* link;
  aPacketFifoKeepWaiting keepWaiting;  // the caller's, or none
  void* context;
};

static bool sRunningAndWanted(void* wait) {
  WaitWhile* w = static_cast<WaitWhile*>(wait);
  return sRunning(w->link) && (!w->keepWaiting || w->keepWaiting(w->context));
}

aPacket* aLink_AwaitFirstWhile(uint32_t id, aPacketFilter filter, void* ref, uint64_t timeoutMs,
                               aPacketFifoKeepWaiting keepWaiting, void* context) {
  aLinkRef link = sLink(id);
  if (!link) return nullptr;
  WaitWhile wait{link.get(), keepWaiting, context};
  // The monotonic clock, so that a change of the wall-clock time neither cuts
  // the wait short nor stretches it. The wait ends as soon as the link stops
  // running (aLink_SetStatus wakes it): no reply can come then.
  uint64_t deadline = aTime_GetMonotonicMS() + timeoutMs;
  aPacket* found = nullptr;
  while (!found && sRunningAndWanted(&wait)) {
    uint64_t now = aTime_GetMonotonicMS();
    if (now >= deadline) break;
    found = aPacketFifo_AwaitFirstWhile(link->receiveFifo, filter, ref, deadline - now, sRunningAndWanted, &wait);
  }
  // A reply that arrived before the link stopped running (a device that
  // answers and then drops the connection) is still delivered; only the
  // waiting is cut short. The receive thread queues a packet before it
  // changes the status, so this look after seeing the change finds it.
  if (!found) found = aPacketFifo_GetFirst(link->receiveFifo, filter, ref);
  return found;
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* ref, uint64_t timeoutMs) {
  return aLink_AwaitFirstWhile(id, filter, ref, timeoutMs, nullptr, nullptr);
}

aErr aLink_WakeWaiters(uint32_t id) {
  aLinkRef link = sLink(id);
  return link ? aPacketFifo_WakeWaiters(link->receiveFifo) : aErrParam;
}

uint32_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* ref) {
  aLinkRef link = sLink(id);
  return link ? uint32_t(aPacketFifo_DrainPackets(link->receiveFifo, filter, ref)) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* ref) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  aErr err = aMutex_Lock(link->filterMutex);
  if (err != aErrNone) return err;
  link->userFilter = filter;
  link->userFilterRef = filter ? ref : nullptr;
  return aMutex_Unlock(link->filterMutex);
}

aErr aLink_RemoveUserPacketFilter(uint32_t id, void* ref) {
  // Whatever the link's state: a stopped link keeps its filter until then.
  aLinkRef link = aLink_Lookup(id);
  if (!link || !link->filterMutex) return aErrParam;
  aErr err = aMutex_Lock(link->filterMutex);
  if (err != aErrNone) return err;
  if (link->userFilterRef == ref) {
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
  }
  return aMutex_Unlock(link->filterMutex);
}

aErr aLink_EnablePooledPackets(uint32_t id, bool pooled) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  link->pooled = pooled;
  return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(uint32_t id, uint32_t size) {
  aLinkRef link = sLink(id);
  if (!link || size > aPACKETLOG_MAX_SIZE) return aErrParam;
  if (link->packetLog) return aErrBusy;
  link->packetLogSize = size;
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  aPacketLog* log = link->packetLog;
  if (!log) {
    if (!link->logMutex) {
      char name[64];
      snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link.get()));
      link->logMutex = aMutex_Create(name);
      if (!link->logMutex) return aErrResource;
    }
    log = aPacketLog_Create(link->packetLogSize ? link->packetLogSize : aPACKETLOG_DEFAULT_SIZE);
    if (!log) return aErrResource;
    link->packetLog = log;
  }
  aMutex_Lock(link->logMutex);
  log->enabled = true;
  aMutex_Unlock(link->logMutex);
  return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  aPacketLog* log = link->packetLog;
  if (!log) return aErrNotReady;
  aMutex_Lock(link->logMutex);
  log->enabled = false;
  aMutex_Unlock(link->logMutex);
  return aErrNone;
}

aErr aLink_PacketDebug_Read(uint32_t id, uint32_t* direction, uint32_t* length, uint8_t* buffer) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  aPacketLog* log = link->packetLog;
  if (!log) return aErrNotReady;
  // The threads write into the ring concurrently; reading without the lock
  // could see a half-written entry.
  aMutex_Lock(link->logMutex);
  aErr err = aPacketLog_Get(log, direction, length, buffer);
  aMutex_Unlock(link->logMutex);
  return err;
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes) {
  aLinkRef link = sLink(id);
  if (!link) return aErrParam;
  aPacketLog* log = link->packetLog;
  if (!log) return aErrNotReady;
  aMutex_Lock(link->logMutex);
  aErr err = aPacketLog_Put(log, direction, length, bytes);
  aMutex_Unlock(link->logMutex);
  return err;
}

void aLink_LogWire(aLinkRecord* link, uint8_t direction, const aPacket* packet) {
  aPacketLog* log = link->packetLog;
  if (!log) return;
  uint8_t bytes[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return;
  aMutex_Lock(link->logMutex);
  // A disabled log keeps what it holds but records nothing new.
  if (log->enabled) aPacketLog_Put(log, direction, uint32_t(length), bytes);
  aMutex_Unlock(link->logMutex);
}
