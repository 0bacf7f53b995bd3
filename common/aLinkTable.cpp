#include "aLinkTable.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "aLinkRecord.h"
#include "aLinkTableHooks.h"
#include "aTime.h"
#include "aTrace.h"
#include "aZmqContext.h"

namespace {

struct aLinkEntry {
  uint32_t id = 0;
  uint32_t servedDeviceId = 0;
  aServer* server = nullptr;  // the link server sharing this link, if any
  uint32_t ident0 = 0, ident1 = 0, ident2 = 0;
  linkType type = INVALID;
  int16_t useCount = 0;
  aLinkRef link;
};
typedef std::shared_ptr<aLinkEntry> EntryRef;

// Newest first. The mutex is held only around table operations, never while
// a link starts, stops or is destroyed.
struct Table {
  std::mutex lock;
  std::list<EntryRef> entries;
  uint32_t nextId = 1;
  uint32_t clientCount = 0;  // client ordinal: every client link is a link of its own
};

Table& sTable() {
  static Table* table = new Table();  // never destroyed: links may outlive static destructors
  return *table;
}

const uint32_t kResetTries = 20;
const uint64_t kResetPauseMs = 100;

// How a server held by an entry is stopped (aLinkTableHooks.h).
std::atomic<aLinkServerCloser> sServerCloser{nullptr};

void sCloseServer(aServer** server) {
  aLinkServerCloser closer = sServerCloser.load();
  if (*server && closer) closer(server);
}

void sCloseSharedLinks();

uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type) {
  EntryRef entry(new (std::nothrow) aLinkEntry());
  if (!entry) return 0;
  entry->link.reset(new (std::nothrow) aLinkRecord());
  if (!entry->link) return 0;
  entry->ident0 = ident0;
  entry->ident1 = ident1;
  entry->ident2 = ident2;
  entry->type = type;
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  entry->id = t.nextId++;
  if (t.nextId == 0) t.nextId = 1;
  entry->link->id = entry->id;
  t.entries.push_front(entry);
  aLink_Register(entry->id, entry->link);
  // Client links and servers have ZeroMQ threads under them: they stop at
  // exit before ZeroMQ closes their sockets.
  aZmqContext_SetExitHook(sCloseSharedLinks);
  return entry->id;
}

uint32_t sCreate(uint32_t ident0, uint32_t ident1, linkType type) { return sCreate2(ident0, ident1, 0, type); }

// Callers hold the table mutex.
EntryRef sLookupEntryByID(uint32_t id) {
  for (auto& e : sTable().entries)
    if (e->id == id) return e;
  return EntryRef();
}

EntryRef sLookupEntryByIdentifier(uint32_t ident0, linkType type) {
  for (auto& e : sTable().entries)
    if (e->ident0 == ident0 && e->type == type) return e;
  return EntryRef();
}

EntryRef sExtractEntry(uint32_t id) {
  Table& t = sTable();
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    if ((*it)->id != id) continue;
    EntryRef e = *it;
    t.entries.erase(it);
    aLink_Unregister(id);
    aTrace(kTraceLink, "%zu links left\n", t.entries.size());
    if (t.entries.empty()) aTrace(kTraceLink, "NO MORE LINKS\n");
    return e;
  }
  return EntryRef();
}

void sChangeUseCount(aLinkEntry* entry, int16_t delta) { entry->useCount = int16_t(entry->useCount + delta); }

// An existing entry for this device and transport, with one user more, or 0.
// A device shared through a link server must be reached through the server.
uint32_t sReuse(uint32_t serialNumber, linkType type, bool* refused) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef e = sLookupEntryByIdentifier(serialNumber, type);
  *refused = false;
  if (!e) return 0;
  if (type != SERIAL && e->server) {
    aTrace(kTraceLink, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
    *refused = true;
    return 0;
  }
  sChangeUseCount(e.get(), 1);
  aTrace(kTraceLink, "Using already created object:(0x%08X, running:%d, state=%d)", e->id, int(e->link->running.load()),
         int(e->link->status.load()));
  return e->id;
}

void sAddUser(uint32_t id) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef e = sLookupEntryByID(id);
  if (e) sChangeUseCount(e.get(), 1);
}

// Second half of every creation: the link takes the stream, gets its first
// user and starts. On any failure the entry is destroyed again.
uint32_t sFinish(uint32_t id, aStream* stream, aErr err, bool synchronise, aErr* cause) {
  if (err == aErrNone && !stream) err = aErrResource;
  // The stream's error says why the device could not be reached; a link that
  // then does not come up is a connection error, whatever step failed. A
  // link that comes up leaves aErrNone.
  const aErr streamErr = err;
  if (err == aErrNone && aLink_Init(id, stream) != id) {
    aStream_Destroy(&stream);
    err = aErrConnection;
  }
  if (err == aErrNone) {
    sAddUser(id);
    err = aLink_Start(id);
    if (err == aErrNone && synchronise) err = aLink_Sync(id);
  }
  if (cause) *cause = err == aErrNone ? aErrNone : streamErr != aErrNone ? streamErr : aErrConnection;
  if (err != aErrNone) {
    aTrace(kTraceLink, "link creation failed: %d\n", int(err));
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

uint32_t sFailed(aErr err, aErr* cause) {
  if (cause) *cause = err;
  return 0;
}

// An existing link handed out again (id), or refused because a link server
// shares the device (0): the device is then in use, reachable only through
// its server.
uint32_t sReused(uint32_t id, aErr* cause) {
  if (!id) return sFailed(aErrBusy, cause);
  if (cause) *cause = aErrNone;
  return id;
}

bool sBaudIndex(uint32_t baudRate, uint32_t* index) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
    if (kRates[i] == baudRate) {
      *index = i;
      return true;
    }
  }
  return false;
}

// At process exit, before ZeroMQ closes every socket under them: stops the
// client links (taking them out of the table) and the link servers still open.
void sCloseSharedLinks() {
  std::vector<EntryRef> closing;
  {
    Table& t = sTable();
    std::lock_guard<std::mutex> guard(t.lock);
    for (auto& e : t.entries)
      if (e->type == AETHER || e->server) closing.push_back(e);
    // The client links go; the device links stay (open, like any link the
    // program did not close), only their servers stop.
    for (auto& e : closing)
      if (e->type == AETHER) sExtractEntry(e->id);
  }
  // Clients first, so that nothing talks to a server while it stops.
  for (auto& e : closing) {
    if (e->type != AETHER || !e->link) continue;
    aLink_Stop(e->link.get());
    aLink_ReleaseRecord(e->link.get());
  }
  for (auto& e : closing) {
    if (!e->server) continue;
    if (e->link) aLink_Stop(e->link.get());
    sCloseServer(&e->server);
  }
}

}  // namespace

aServer* aLinkTable_GetServer(uint32_t id) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef e = sLookupEntryByID(id);
  return e ? e->server : nullptr;
}

bool aLinkTable_GetIdentity(uint32_t id, linkType* type, uint32_t* serialNumber) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef e = sLookupEntryByID(id);
  if (!e) return false;
  if (type) *type = e->type;
  if (serialNumber) *serialNumber = e->ident0;
  return true;
}

linkType aLink_GetType(uint32_t id) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef e = sLookupEntryByID(id);
  return e ? e->type : INVALID;
}

int aLink_GetUseCount(uint32_t id) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef e = sLookupEntryByID(id);
  return e ? e->useCount : 0;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber, aErr* cause) {
  bool refused = false;
  uint32_t id = sReuse(serialNumber, USB, &refused);
  if (id || refused) return sReused(id, cause);
  id = sCreate(serialNumber, 0, USB);
  if (!id) return sFailed(aErrMemory, cause);
  aStream* stream = nullptr;
  aErr err = aStream_CreateUSB(serialNumber, &stream);
  return sFinish(id, stream, err, true, cause);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port, aErr* cause) {
  bool refused = false;
  uint32_t id = sReuse(serialNumber, TCPIP, &refused);
  if (id || refused) return sReused(id, cause);
  id = sCreate2(serialNumber, ipAddress, port, TCPIP);
  if (!id) return sFailed(aErrMemory, cause);
  aStream* stream = nullptr;
  aErr err = aStream_CreateSocket(ipAddress, port, &stream);
  return sFinish(id, stream, err, false, cause);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate, aErr* cause) {
  bool refused = false;
  uint32_t id = sReuse(serialNumber, SERIAL, &refused);
  if (id || refused) return sReused(id, cause);
  uint32_t baudIndex = 0;
  if (!portName || !sBaudIndex(baudRate, &baudIndex)) return sFailed(aErrParam, cause);
  id = sCreate(serialNumber, 0, SERIAL);
  if (!id) return sFailed(aErrMemory, cause);
  aStream* stream = nullptr;
  aErr err = aStream_CreateSerial_Packetized(portName, baudIndex, false, 0, 0, &stream);
  return sFinish(id, stream, err, false, cause);
}

uint32_t aLink_Create(aStream* stream) {
  aTrace(kTraceLink, "aLink_Create(%08X) OLD VERSION", 0xFFFFFFFFu);
  uint32_t id = sCreate(0xFFFFFFFF, 0, INVALID);
  if (!id) {
    aStream_Destroy(&stream);
    return 0;
  }
  return sFinish(id, stream, stream ? aErrNone : aErrParam, false, nullptr);
}

aErr aLink_Destroy(uint32_t* id) {
  if (!id) return aErrParam;
  uint32_t target = *id;
  *id = 0;
  EntryRef entry;
  {
    Table& t = sTable();
    std::lock_guard<std::mutex> guard(t.lock);
    EntryRef e = sLookupEntryByID(target);
    if (!e) return aErrParam;
    sChangeUseCount(e.get(), -1);
    if (e->useCount > 0) {
      aTrace(kTraceLink, "aLink_Destroy use_count: %d\n", int(e->useCount));
      return aErrNone;
    }
    entry = sExtractEntry(target);
  }
  aLinkRef link = entry->link;
  if (!link) return aErrUnknown;
  if (link->filterMutex) {
    aMutex_Lock(link->filterMutex);
    link->userFilter = nullptr;
    aMutex_Unlock(link->filterMutex);
  }
  aLink_Stop(link.get());
  if (entry->server) sCloseServer(&entry->server);
  if (entry->servedDeviceId) {
    uint32_t served = entry->servedDeviceId;
    aLink_Destroy(&served);
  }
  return aLink_ReleaseRecord(link.get());
}

aErr aLink_Reset(uint32_t id) {
  EntryRef entry;
  {
    Table& t = sTable();
    std::lock_guard<std::mutex> guard(t.lock);
    entry = sLookupEntryByID(id);
  }
  if (!entry || !entry->link || entry->link->check != aLINK_CHECK) return aErrParam;
  aLinkRecord* link = entry->link.get();
  if (entry->type != USB && entry->type != TCPIP && entry->type != AETHER) return aErrParam;
  aLink_Stop(link);
  aLink_ReleaseRecord(link);
  aStream* stream = nullptr;
  aErr err = aErrResource;
  const uint64_t giveUp = aTime_GetMonotonicMS() + aLINK_RESET_LIMIT_MS;
  for (uint32_t i = 0; i < kResetTries; ++i) {
    if (i > 0 && (err == aErrCancel || aTime_GetMonotonicMS() >= giveUp)) break;
    if (entry->type == USB) {
      err = aStream_CreateUSB(entry->ident0, &stream);
    } else if (entry->type == AETHER) {
      err = aStream_CreateClient(entry->ident0, uint16_t(entry->ident1), &stream);
    } else {
      err = aStream_CreateSocket(entry->ident1, uint16_t(entry->ident2), &stream);
    }
    if (err == aErrNone && stream) break;
    aTime_MSSleep(kResetPauseMs);
  }
  if (err != aErrNone || !stream) {
    aTrace(kTraceLink, " ERROR - could not recreate stream: %d\n", int(err));
    link->status = kLinkStateInvalid;
    return err != aErrNone ? err : aErrResource;
  }
  if (aLink_Init(id, stream) != id) {
    aStream_Destroy(&stream);
    return aErrResource;
  }
  return aLink_Start(id);
}

uint32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, uint32_t ref, aErr* cause) {
  Table& t = sTable();
  if (ref) {
    std::lock_guard<std::mutex> guard(t.lock);
    EntryRef e = sLookupEntryByID(ref);
    if (!e) {
      aTrace(kTraceLink, "The provided ref is invalid.\n");
      return sFailed(aErrConnection, cause);  // no connection to join
    }
    sChangeUseCount(e.get(), 1);
    aTrace(kTraceLink, "Using existing link - ConnectThroughLinkModule\n");
    return ref;
  }
  uint32_t ordinal = 0;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    ordinal = t.clientCount++;
  }
  uint32_t id = sCreate2(ipAddress, port, ordinal, AETHER);
  if (!id) return sFailed(aErrMemory, cause);
  aStream* stream = nullptr;
  aErr err = aStream_CreateClient(ipAddress, port, &stream);
  return sFinish(id, stream, err, false, cause);
}

void aLinkTable_SetServerCloser(aLinkServerCloser closer) { sServerCloser = closer; }

bool aLinkTable_AttachServer(uint32_t deviceId, aServer* server) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef device = sLookupEntryByID(deviceId);
  if (!device || device->server) return false;
  device->server = server;
  return true;
}

bool aLinkTable_DetachServer(uint32_t deviceId, aServer* server) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef device = sLookupEntryByID(deviceId);
  if (!device || device->server != server) return false;
  device->server = nullptr;
  return true;
}

void aLinkTable_SetServedDevice(uint32_t clientId, uint32_t deviceId) {
  Table& t = sTable();
  std::lock_guard<std::mutex> guard(t.lock);
  EntryRef client = sLookupEntryByID(clientId);
  if (client) client->servedDeviceId = deviceId;
}
