#include "Link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "LocklessQueue_SPSC.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkTable.h"
#include "aLogger.h"
#include "aServer.h"
#include "aTime.h"
#include "aTrace.h"

namespace Torvelin {
namespace Vantorium {

namespace {

const uint64_t kReplyTimeoutMs = 1000;
const uint64_t kLargeReplyTimeoutMs = 4000;
const size_t kLargePayload = 1000;
const uint64_t kSlotOpenTimeoutMs = 3000;
// A link server waits for the device as long as its clients do (and a margin).
static_assert(kReplyTimeoutMs == aSERVER_CLIENT_WAIT_MS && kLargeReplyTimeoutMs == aSERVER_LARGE_REPLY_WAIT_MS &&
                  kLargePayload == aSERVER_LARGE_PAYLOAD && kSlotOpenTimeoutMs == aSERVER_SLOT_OPEN_WAIT_MS,
              "the link server's reply waits follow the object layer's time-outs");
const size_t kSlotChunk = 25;
const size_t kFactoryChunk = 26;
const uint16_t kConnectPolls = 200;
const size_t kNameMax = 1024;
const uint16_t kCallbackQueueCapacity = 500;
const uint8_t kNoHandle = 255;
const uint8_t kAny = 255;
// The factory kind travels in the low four bits beside the transfer flags.
const uint8_t kFactoryKindMax = 0x0F;
// A link going away waits this long, in all, for the module to confirm that
// the streams it enabled have stopped: a dead device must not hold it up.
const uint64_t kStreamStopWaitMs = 1000;
const uint8_t kSystemSerialNumber = 9;  // option of the system entity

struct StreamEntry {
  uint64_t key = 0;
  bool fresh = false;
  streamCallback callback;
  void* ref = nullptr;
  uint32_t value = 0;
};

struct asyncPacket {
  streamCallback callback;
  void* ref = nullptr;
  aPacket* packet = nullptr;
};

// Two links must never race to create (or share) the connection to one
// device, so a link creation runs under that device's lock: a direct link
// under its serial number's, a client link under its server's address and
// port. Creations for different devices run side by side, so that a device
// that does not answer holds up nobody else. The locks live as long as
// someone holds or waits for them.
class linkCreateHelperSerializer {
 public:
  explicit linkCreateHelperSerializer(const linkSpec& spec) : key_(sKey(spec)) {
    Registry& r = sRegistry();
    {
      std::lock_guard<std::mutex> guard(r.lock);
      std::shared_ptr<std::mutex>& slot = r.devices[key_];
      if (!slot) slot = std::make_shared<std::mutex>();
      device_ = slot;
    }
    device_->lock();
  }
  ~linkCreateHelperSerializer() {
    device_->unlock();
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    device_.reset();
    auto it = r.devices.find(key_);
    if (it != r.devices.end() && it->second.use_count() == 1) r.devices.erase(it);
  }
  linkCreateHelperSerializer(const linkCreateHelperSerializer&) = delete;
  linkCreateHelperSerializer& operator=(const linkCreateHelperSerializer&) = delete;

 private:
  typedef std::pair<int, uint64_t> Key;
  struct Registry {
    std::mutex lock;
    std::map<Key, std::shared_ptr<std::mutex>> devices;
  };
  static Registry& sRegistry() {
    static Registry* r = new Registry();  // never destroyed: links may be made during exit
    return *r;
  }
  static Key sKey(const linkSpec& spec) {
    if (isAETHER(linkType(spec.type))) return Key(1, (uint64_t(spec.t.ip.ipAddress) << 16) | spec.t.ip.ipPort);
    return Key(0, spec.serialNumber);
  }
  Key key_;
  std::shared_ptr<std::mutex> device_;
};

bool sValidModule(uint8_t module) { return module != 0 && (module & 1) == 0; }

aPacket* sNewPacket(uint8_t address, uint8_t length, const uint8_t* data) {
  aPacket* p = length ? aPacket_CreateWithData(address, length, data) : aPacket_Create();
  if (p && !length) {
    p->address = address;
    p->dataSize = 0;
    p->curSize = 2;
  }
  return p;
}

aErr sPut(uint32_t linkId, uint8_t address, uint8_t length, const uint8_t* data) {
  aPacket* p = sNewPacket(address, length, data);
  if (!p) return aErrResource;
  aErr err = aLink_PutPacket(linkId, p);
  aPacket_Destroy(&p);
  return err;
}

// Stores a scalar value (void, byte, short, int) at `at`; returns how many
// bytes it takes, or -1 when the request holds no scalar.
int sStoreScalar(uint8_t* at, const uei& request) {
  switch (request.type) {
    case UEI_VOID: return 0;
    case UEI_BYTE: *at = request.value.byteValue; return 1;
    case UEI_SHORT: aUEI_StoreShort(at, request.value.shortValue); return 2;
    case UEI_INT: aUEI_StoreInt(at, request.value.intValue); return 4;
    default: return -1;
  }
}

// ---- filters -----------------------------------------------------------------------------------

bool sUEIMatches(const aPacket* packet, const uei* r) {
  return packet->address == r->module && packet->dataSize >= 3 && packet->data[0] == r->command &&
         packet->data[1] == r->option && (packet->data[2] & ueiSPECIFIER_INDEX_MASK) == r->specifier;
}

// A reply to a single-packet request; decodes the value into the record.
bool sUEIFilter(const aPacket* packet, void* reference) {
  uei* r = static_cast<uei*>(reference);
  if (!sUEIMatches(packet, r)) return false;
  const uint8_t* d = packet->data;
  if (d[2] & ueiSPECIFIER_ERROR) {
    r->specifier = d[2];
    r->value.byteValue = packet->dataSize > 3 ? d[3] : uint8_t(aErrUnknown);
    return true;
  }
  switch (packet->dataSize) {
    case 3:
      r->type = UEI_VOID;
      break;
    case 4:
      r->type = UEI_BYTE;
      r->value.byteValue = d[3];
      break;
    case 5:
      r->type = UEI_SHORT;
      r->value.shortValue = aUEI_RetrieveShort(d + 3);
      break;
    case 7:
      r->type = UEI_INT;
      r->value.intValue = aUEI_RetrieveInt(d + 3);
      break;
    default:
      break;
  }
  return true;
}

struct CommandMatch {
  const uint8_t* bytes;
  uint8_t length;
};

bool sCommandFilter(const aPacket* packet, void* reference) {
  const CommandMatch* m = static_cast<const CommandMatch*>(reference);
  if (packet->dataSize < m->length) return false;
  return memcmp(packet->data, m->bytes, m->length) == 0;
}

bool sMatchMagic(const aPacket* packet, void*) { return packet->dataSize == 0; }

struct SlotMatch {
  uint8_t sub, store, slot, handle;
};

bool sSlotFilter(const aPacket* packet, void* reference) {
  const SlotMatch* m = static_cast<const SlotMatch*>(reference);
  const uint8_t* d = packet->data;
  if (packet->dataSize <= 3 || d[0] != cmdSLOT || (d[1] & 0x7F) != m->sub) return false;
  if (m->sub <= 4) return d[2] == m->store && d[3] == m->slot;
  return d[2] == m->handle;
}

bool sFactoryFilter(const aPacket* packet, void* reference) {
  uint8_t kind = *static_cast<const uint8_t*>(reference);
  const uint8_t* d = packet->data;
  return packet->dataSize > 1 && d[0] == cmdFACTORY && (d[1] == kind || d[1] == (kind | 0x80));
}

// Owns a packet handed out by the link engine.
struct Owned {
  aPacket* p;
  explicit Owned(aPacket* packet) : p(packet) {}
  ~Owned() {
    if (p) aPacket_Destroy(&p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

}  // namespace

// ---- state ---------------------------------------------------------------------------------------

struct Link::impl {
  Link* owner;
  uint32_t linkId = 0;
  aLogger* logger = nullptr;
  aEtherConfig config;
  std::map<uint64_t, StreamEntry> streams;
  std::thread worker;
  LocklessQueue_SPSC<asyncPacket> queue{kCallbackQueueCapacity};
  // The stop signal of the running worker. Each worker has its own, shared
  // with it, so that a worker stopped from inside one of its callbacks (which
  // cannot be joined) still finds its signal when the callback returns.
  struct StopSignal {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
  };
  std::shared_ptr<StopSignal> stopSignal;
  std::mutex streamLock;
  bool filterInstalled = false;
  std::string name;
  bool hasName = false;
  linkSpec* specifier = nullptr;
  bool shared = false;  // the connection is our client link to a server in this process
  aErr createCause = aErrNone;  // why the last link creation failed
  // Streams this link asked a module to start and has not seen stopped (the
  // value sent with the request): the module keeps streaming until told.
  std::set<uint32_t> moduleStreams;

  explicit impl(Link* o) : owner(o) {}

  aErr linkCreateHelper(linkSpec& spec);
  aErr connectHelper();
  aErr waitForLink(uint16_t polls);
  aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
  aErr installStreamFilter(bool enable);
  void stopWorker();
  void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
  void asyncWork(std::shared_ptr<StopSignal> signal);
  void removeStreams(uint64_t key);
  void stopModuleStreams();
  aErr checkSerialNumber(uint32_t expected);
  static void readDebugBuffer(aFile* file, uint32_t ref);
};

Link::Link(linkSpec spec, const char* name) : m_impl(new impl(this)) {
  m_impl->specifier = aLinkSpec_Copy(&spec);
  if (name) {
    m_impl->name.assign(name, strnlen(name, kNameMax));
    m_impl->hasName = true;
  }
}

Link::Link(const char* name) : m_impl(new impl(this)) {
  if (name) {
    m_impl->name.assign(name, strnlen(name, kNameMax));
    m_impl->hasName = true;
  }
}

Link::~Link() {
  m_impl->stopModuleStreams();
  if (m_impl->linkId && m_impl->filterInstalled) m_impl->installStreamFilter(false);
  m_impl->stopWorker();
  if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  if (m_impl->logger) aLogger_Destroy(&m_impl->logger);
  if (m_impl->specifier) aLinkSpec_Destroy(&m_impl->specifier);
  delete m_impl;
}

aErr Link::getConfig(aEtherConfig* out) const {
  if (!out) return aErrParam;
  *out = m_impl->config;
  return aErrNone;
}

aErr Link::setConfig(aEtherConfig config) {
  if (isConnected()) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* out) const {
  if (!m_impl->specifier) return aErrNotFound;
  if (!out) return aErrParam;
  *out = *m_impl->specifier;
  return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec) {
  if (isConnected()) return aErrBusy;
  linkSpec* copy = aLinkSpec_Copy(&spec);
  if (!copy) return aErrMemory;
  if (m_impl->specifier) aLinkSpec_Destroy(&m_impl->specifier);
  m_impl->specifier = copy;
  return aErrNone;
}

const char* Link::getName() const { return m_impl->hasName ? m_impl->name.c_str() : nullptr; }

// ---- connecting ---------------------------------------------------------------------------------

aErr Link::impl::linkCreateHelper(linkSpec& spec) {
  linkCreateHelperSerializer guard(spec);
  aErr err = aErrNone;
  uint32_t id = 0;
  createCause = aErrNone;
  switch (spec.type) {
    case USB:
      id = aLink_CreateUSB(spec.serialNumber, &createCause);
      break;
    case TCPIP:
      id = aLink_CreateTCPIP(spec.serialNumber, spec.t.ip.ipAddress, uint16_t(spec.t.ip.ipPort), &createCause);
      break;
    case SERIAL: {
      char port[aLINKSPEC_PORTNAME_LEN + 1];
      memcpy(port, spec.t.serial.portName, aLINKSPEC_PORTNAME_LEN);
      port[aLINKSPEC_PORTNAME_LEN] = 0;
      id = aLink_CreateSerial(spec.serialNumber, port, spec.t.serial.baudRate, &createCause);
      break;
    }
    case AETHER:
    case AETHER_USB:
    case AETHER_TCPIP:
    case AETHER_SERIAL:
      if (!config.enabled) {
        err = aErrConfiguration;
        break;
      }
      // Passing our own id joins that client connection (connectThroughLinkModule).
      id = aLink_CreateClient(spec.t.ip.ipAddress, uint16_t(spec.t.ip.ipPort), linkId, &createCause);
      break;
    default:
      err = aErrMode;
      break;
  }
  linkId = id;
  shared = false;
  bool direct = spec.type == USB || spec.type == TCPIP || spec.type == SERIAL;
  if (id && direct && config.enabled) {
    // Published through a server in this process; we are its first client.
    aTrace(kTraceLink, "device link: %08X\n", id);
    uint16_t port = 0;
    uint32_t address = config.address;
    uint32_t client = aLink_CreateServer(id, &port, &address, config.localOnly);
    if (client) {
      aTrace(kTraceLink, "client link: %08X\n", client);
      config.port = port;
      config.address = address;
      linkId = client;
      shared = true;
    } else {
      aTrace(kTraceLink, "Failed to create server\n");
      aLink_Destroy(&id);
      linkId = 0;
    }
  }
  return err;
}

aErr Link::impl::waitForLink(uint16_t polls) {
  uint32_t status = aLink_GetStatus(linkId);
  switch (status) {
    case kLinkStateRunning:
      return aErrNone;
    case kLinkStateStopping:
      return aErrBusy;
    case kLinkStateStopped:
    case kLinkStateStarting:
    case kLinkStateSyncing:
      for (uint16_t i = 0; i < polls && status != kLinkStateRunning; ++i) {
        aTime_MSSleep(10);
        status = aLink_GetStatus(linkId);
      }
      return status == kLinkStateRunning ? aErrNone : aErrConnection;
    case kLinkStateInvalid:
    case kLinkStateIOError:
    case kLinkStateError:
      return aErrConnection;
    default:
      return aErrDuplicate;
  }
}

aErr Link::impl::connectHelper() {
  if (!specifier) return aErrConfiguration;
  aErr err = linkCreateHelper(*specifier);
  if (err != aErrNone) return err;
  // The cause of a failed creation when one is known (refused, timed out,
  // unreachable, in use...), so that the caller can say why.
  if (!linkId) return createCause != aErrNone ? createCause : aErrConnection;
  return waitForLink(kConnectPolls);
}

// A TCP specifier names a device and the address where it was last seen;
// another device may answer there now. The serial number the device reports
// (system entity, option 9) must be the one asked for. A device that reports
// none cannot be told apart and is kept.
aErr Link::impl::checkSerialNumber(uint32_t expected) {
  uint8_t address = 0;
  if (owner->getModuleAddress(&address) != aErrNone) return aErrNone;
  uei request;
  request.module = address;
  request.command = cmdSYSTEM;
  request.option = uint8_t(kSystemSerialNumber | ueiOPTION_GET);
  request.specifier = ueiSPECIFIER_REQUEST;
  request.type = UEI_VOID;
  if (owner->sendUEI(request) != aErrNone) return aErrNone;
  uei reply;
  reply.module = address;
  reply.command = cmdSYSTEM;
  reply.option = kSystemSerialNumber;
  reply.specifier = 0;
  reply.type = UEI_VOID;
  if (owner->receiveUEI(address, cmdSYSTEM, reply.option, 0, &reply) != aErrNone) return aErrNone;
  if ((reply.specifier & ueiSPECIFIER_ERROR) || reply.type != UEI_INT) return aErrNone;
  if (reply.value.intValue == expected) return aErrNone;
  aTrace(kTraceLink, "connect: asked for %08X, found %08X\n", expected, reply.value.intValue);
  return aErrNotFound;
}

aErr Link::connect() {
  if (m_impl->linkId) return aErrConnection;
  aErr err = m_impl->connectHelper();
  // A connection the link table hands back to one more user was checked when it was made.
  if (err == aErrNone && m_impl->specifier->type == TCPIP && m_impl->specifier->serialNumber &&
      aLink_GetUseCount(m_impl->linkId) == 1)
    err = m_impl->checkSerialNumber(m_impl->specifier->serialNumber);
  // A link that never came up is not kept half-open.
  if (err != aErrNone && m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  return err;
}

aErr Link::connectThroughLinkModule(Link& other) {
  if (!other.m_impl->linkId) return aErrInitialization;
  if (m_impl->linkId) return aErrConnection;
  if (!m_impl->specifier) return aErrConfiguration;
  // Take the other link's id; the link table then hands back that same
  // connection for the device with one user more, which becomes our own use.
  m_impl->linkId = other.m_impl->linkId;
  aErr err = m_impl->connectHelper();
  if (err != aErrNone && m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  return err;
}

bool Link::isConnected() const {
  return m_impl->linkId != 0 && aLink_GetStatus(m_impl->linkId) == kLinkStateRunning;
}

uint32_t Link::getStatus() const {
  return m_impl->linkId ? aLink_GetStatus(m_impl->linkId) : uint32_t(kLinkStateError);
}

bool Link::isShared() const { return m_impl->shared; }

aErr Link::disconnect() {
  if (m_impl->linkId) {
    m_impl->stopModuleStreams();
    // The connection may outlive this link (other users): take our filter off it.
    if (m_impl->filterInstalled) m_impl->installStreamFilter(false);
    m_impl->stopWorker();
    aLink_Destroy(&m_impl->linkId);
  }
  m_impl->shared = false;
  return aErrNone;
}

aErr Link::reset() {
  if (m_impl->linkId) aLink_Reset(m_impl->linkId);
  return aErrNone;
}

namespace {

struct ModelSearch {
  linkSpec* spec;
  bool found;
};

bool cbModelCallback(const linkSpec* spec, bool* counted, void* ref) {
  ModelSearch* s = static_cast<ModelSearch*>(ref);
  if (s->spec->model != 0 && spec->model != s->spec->model) return true;
  *s->spec = *spec;
  s->found = true;
  *counted = true;
  return false;
}

}  // namespace

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
  linkSpec* found = nullptr;
  if (serialNumber) {
    found = aDiscovery_FindModule(type, serialNumber, config.address);
  } else {
    linkSpec* wanted = aLinkSpec_Create(type);
    if (!wanted) return aErrMemory;
    wanted->model = model;
    ModelSearch search{wanted, false};
    aDiscovery_EnumerateModules(type, cbModelCallback, &search, config.address);
    if (search.found) found = wanted;
    else aLinkSpec_Destroy(&wanted);
  }
  if (!found) return aErrNotFound;
  aErr err = owner->setLinkSpecifier(*found);
  aLinkSpec_Destroy(&found);
  if (err != aErrNone) return err;
  return owner->connect();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  aErr err = m_impl->discoveryAndConnectHelper(type, serialNumber, model);
  // Any failure to reach the device: the other way may still reach it (a
  // device in use here may be shared by a link server, for one).
  bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection || err == aErrTimeout ||
               err == aErrBusy || err == aErrPermission;
  bool transport = type == USB || type == TCPIP || isAETHER(type);
  if (retry && transport && m_impl->config.fallback) {
    linkType next = isAETHER(type) ? linkType(USB) : linkType(AETHER);
    aTrace(kTraceLink, "Executing Fallback - old type: %d - new type: %d\n", int(type), int(next));
    err = m_impl->discoveryAndConnectHelper(next, serialNumber, model);
  }
  return err;
}

aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  aTrace(kTraceLink, "getModuleAddress\n");
  aErr err = sPut(m_impl->linkId, cmdMAGIC, 0, nullptr);
  if (err != aErrNone) return aErrNotReady;
  aTrace(kTraceLink, "getModuleAddress wait\n");
  Owned reply(aLink_AwaitFirst(m_impl->linkId, sMatchMagic, nullptr, kReplyTimeoutMs));
  if (!reply.p) return aErrNotReady;
  *address = reply.p->address;
  return aErrNone;
}

// ---- UEI requests and raw packets -----------------------------------------------------------

aErr Link::sendUEI(uei request) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(request.module)) return aErrPacket;
  uint8_t d[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier};
  if (request.type != UEI_BYTES) {
    int n = sStoreScalar(d + 3, request);
    return n < 0 ? aErrParam : sPut(m_impl->linkId, request.module, uint8_t(3 + n), d);
  }
  if (request.length && !request.value.bytes) return aErrParam;
  size_t offset = 0, count = 0;
  bool more = false;
  aErr err = aErrNone;
  do {
    size_t chunk = request.length - offset < ueiBYTES_CHUNK ? request.length - offset : ueiBYTES_CHUNK;
    more = offset + chunk < request.length;
    if (chunk) memcpy(d + 3, request.value.bytes + offset, chunk);
    d[3 + chunk] = uint8_t((more ? ueiBYTES_CONTINUE : 0) | (count & ueiBYTES_SEQUENCE_MASK));
    err = sPut(m_impl->linkId, request.module, uint8_t(chunk + 4), d);
    ++count;
    offset += chunk;
  } while (more && err == aErrNone);
  return err;
}

aErr Link::sendUEI(uei request, uint8_t subindex) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(request.module)) return aErrPacket;
  uint8_t d[8] = {request.command, request.option, request.specifier, subindex};
  // No byte-transfer form with a sub-index, and nothing else is a type.
  int n = request.type == UEI_BYTES ? -1 : sStoreScalar(d + 4, request);
  return n < 0 ? aErrParam : sPut(m_impl->linkId, request.module, uint8_t(4 + n), d);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply) {
  return receiveUEI(module, command, option, specifier, reply, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, aPacketFilter filter) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  if (!reply || !filter) return aErrParam;
  uint64_t timeout = kReplyTimeoutMs;
  if (reply->type == UEI_BYTES && reply->length > kLargePayload) {
    timeout = kLargeReplyTimeoutMs;
    aTrace(kTraceLink, "receiveUEI - Expanding timeout for large payload: %lu\n", (unsigned long)timeout);
  }
  Owned p(aLink_AwaitFirst(m_impl->linkId, filter, reply, timeout));
  return p.p ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  uei scratch;
  scratch.module = module;
  scratch.command = command;
  scratch.option = option;
  scratch.specifier = index;
  aLink_DrainPackets(m_impl->linkId, sUEIFilter, &scratch);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  if (length > aPACKET_MAX_DATA - 1 || (length && !data)) return aErrParam;
  if (!sValidModule(module)) return aErrPacket;
  uint8_t d[aPACKET_MAX_DATA];
  d[0] = command;
  if (length) memcpy(d + 1, data, length);
  return sPut(m_impl->linkId, module, uint8_t(length + 1), d);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  if (!length || !data || (*length && !match) || *length > aPACKET_MAX_DATA) return aErrParam;
  CommandMatch m{match, *length};
  Owned p(aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &m, kReplyTimeoutMs));
  if (!p.p) return aErrTimeout;
  *length = p.p->dataSize;
  memcpy(data, p.p->data, p.p->dataSize);
  return aErrNone;
}

// ---- store slots ----------------------------------------------------------------------------------

namespace {

// One raw request and the first reply the filter takes; null on a failed send or no reply.
aPacket* sExchange(uint32_t linkId, uint8_t module, uint8_t length, const uint8_t* data, aPacketFilter filter,
                   void* ref, uint64_t timeoutMs, aErr* sendErr) {
  *sendErr = sPut(linkId, module, length, data);
  if (*sendErr != aErrNone) return nullptr;
  return aLink_AwaitFirst(linkId, filter, ref, timeoutMs);
}

uint8_t sOpenSlot(uint32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot) {
  const uint8_t d[] = {cmdSLOT, sub, store, slot};
  SlotMatch m{sub, store, slot, 0};
  aErr err;
  Owned r(sExchange(linkId, module, 4, d, sSlotFilter, &m, kSlotOpenTimeoutMs, &err));
  if (!r.p || (r.p->data[1] & 0x80) || r.p->dataSize < 5) return kNoHandle;
  return r.p->data[4];
}

aErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle) {
  const uint8_t d[] = {cmdSLOT, 8, handle};
  SlotMatch m{8, 0, 0, handle};
  aErr err;
  Owned r(sExchange(linkId, module, 3, d, sSlotFilter, &m, kReplyTimeoutMs, &err));
  if (err != aErrNone) return err;
  if (!r.p) return aErrTimeout;
  if (r.p->dataSize != 4) return aErrIO;
  if (r.p->data[1] & 0x80) return r.p->data[3];
  return aErrNone;
}

aErr sSlotQuery(uint32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, size_t* out) {
  const uint8_t d[] = {cmdSLOT, sub, store, slot};
  SlotMatch m{sub, store, slot, 0};
  aErr err;
  Owned r(sExchange(linkId, module, 4, d, sSlotFilter, &m, kReplyTimeoutMs, &err));
  if (err != aErrNone) return err;
  if (!r.p) return aErrTimeout;
  if (r.p->data[1] & 0x80) return r.p->data[4];
  if (r.p->dataSize != 6) return aErrUnknown;
  *out = aUEI_RetrieveShort(r.p->data + 4);
  return aErrNone;
}

}  // namespace

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (!size) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  return sSlotQuery(m_impl->linkId, module, 2, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (!capacity) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  return sSlotQuery(m_impl->linkId, module, 1, store, slot, capacity);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (!data) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  uint32_t id = m_impl->linkId;
  uint8_t handle = sOpenSlot(id, module, 4, store, slot);
  if (handle == kNoHandle) return aErrMedia;
  aErr err = aErrNone;
  for (size_t offset = 0; offset < length && err == aErrNone;) {
    size_t n = length - offset < kSlotChunk ? length - offset : kSlotChunk;
    uint8_t d[3 + kSlotChunk] = {cmdSLOT, 7, handle};
    memcpy(d + 3, data + offset, n);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + data[offset + i]);
    SlotMatch m{7, 0, 0, handle};
    err = sPut(id, module, uint8_t(3 + n), d);
    if (err != aErrNone) break;
    // Replies of another length are not the answer to this chunk: keep waiting, within the time-out.
    uint64_t deadline = aTime_GetMonotonicMS() + kReplyTimeoutMs;
    for (;;) {
      uint64_t now = aTime_GetMonotonicMS();
      Owned r(now < deadline ? aLink_AwaitFirst(id, sSlotFilter, &m, deadline - now) : nullptr);
      if (!r.p) {
        err = aErrTimeout;
        break;
      }
      if (r.p->dataSize != 4) continue;
      if (r.p->data[1] & 0x80) err = r.p->data[3];
      else if (r.p->data[3] != sum) err = aErrIO;
      break;
    }
    offset += n;
  }
  aErr closed = sCloseSlot(id, module, handle);
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* unloaded) {
  if (!buffer || !unloaded) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  uint32_t id = m_impl->linkId;
  size_t size = 0;
  aErr err = sSlotQuery(id, module, 2, store, slot, &size);
  if (err != aErrNone) return err;
  uint8_t handle = sOpenSlot(id, module, 3, store, slot);
  if (handle == kNoHandle) return aErrMedia;
  size_t want = size < capacity ? size : capacity;
  size_t stored = 0;
  while (stored < want && err == aErrNone) {
    const uint8_t d[] = {cmdSLOT, 6, handle};
    SlotMatch m{6, 0, 0, handle};
    Owned r(sExchange(id, module, 3, d, sSlotFilter, &m, kReplyTimeoutMs, &err));
    if (err != aErrNone) break;
    if (!r.p) {
      err = aErrTimeout;
    } else if (r.p->dataSize <= 3) {
      err = aErrUnknown;
    } else if (r.p->data[1] & 0x80) {
      err = r.p->data[3];
    } else {
      size_t n = size_t(r.p->dataSize - 3);
      if (n > want - stored) n = want - stored;
      memcpy(buffer + stored, r.p->data + 3, n);
      stored += n;
    }
  }
  aErr closed = sCloseSlot(id, module, handle);
  if (err == aErrNone) err = closed;
  if (err != aErrNone) return err;
  *unloaded = stored;
  return capacity < size ? aErrOverrun : aErrNone;
}

// ---- factory data ---------------------------------------------------------------------------------

namespace {

aErr sFactoryEnd(uint32_t linkId, uint8_t module, size_t count) {
  const uint8_t d[] = {cmdFACTORY, 0x20, uint8_t(count >> 8), uint8_t(count)};
  uint8_t kind = 0x20;
  aErr err;
  Owned r(sExchange(linkId, module, 4, d, sFactoryFilter, &kind, kReplyTimeoutMs, &err));
  if (err != aErrNone) return err;
  if (!r.p) return aErrTimeout;
  if ((r.p->data[1] & 0x80) && r.p->dataSize == 3) return r.p->data[2];
  return aErrNone;
}

}  // namespace

aErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* received) {
  if (!buffer || !received || kind > kFactoryKindMax) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  uint32_t id = m_impl->linkId;
  size_t count = 0;
  bool first = true;
  uint8_t last = aPACKET_MAX_DATA;
  while (last == aPACKET_MAX_DATA) {
    const uint8_t d[] = {cmdFACTORY, uint8_t(first ? kind | 0x40 : kind)};
    first = false;
    aErr err;
    Owned r(sExchange(id, module, 2, d, sFactoryFilter, &kind, kReplyTimeoutMs, &err));
    if (err != aErrNone) return err;
    if (!r.p) return aErrTimeout;
    if (r.p->dataSize < 2) return aErrUnknown;
    if (r.p->data[1] & 0x80) return r.p->dataSize > 2 ? aErr(r.p->data[2]) : aErr(aErrUnknown);
    size_t n = size_t(r.p->dataSize - 2);
    if (count + n > capacity) return aErrOverrun;
    memcpy(buffer + count, r.p->data + 2, n);
    count += n;
    last = r.p->dataSize;
  }
  aErr err = sFactoryEnd(id, module, count);
  if (err == aErrNone) *received = count;
  return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length) {
  if ((!data && length) || kind > kFactoryKindMax) return aErrParam;
  if (length > 0xFFFF) return aErrSize;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  uint32_t id = m_impl->linkId;
  size_t offset = 0;
  bool first = true;
  // An empty block still sends one (empty) first chunk, so the module knows the kind.
  while (first || offset < length) {
    size_t n = length - offset < kFactoryChunk ? length - offset : kFactoryChunk;
    uint8_t d[2 + kFactoryChunk] = {cmdFACTORY, uint8_t(kind | 0x10 | (first ? 0x40 : 0))};
    if (n) memcpy(d + 2, data + offset, n);
    first = false;
    aErr err;
    Owned r(sExchange(id, module, uint8_t(2 + n), d, sFactoryFilter, &kind, kReplyTimeoutMs, &err));
    if (err != aErrNone) return err;
    if (!r.p) return aErrTimeout;
    if (r.p->data[1] & 0x80) return r.p->dataSize > 2 ? aErr(r.p->data[2]) : aErr(aErrUnknown);
    if (r.p->dataSize != 2) return aErrSize;
    offset += n;
  }
  return sFactoryEnd(id, module, length);
}

// ---- packet log ---------------------------------------------------------------------------------------

void Link::impl::readDebugBuffer(aFile* file, uint32_t ref) {
  uint8_t buffer[64];
  uint32_t kind = 0, length = sizeof buffer;
  aErr err = aLink_PacketDebug_Read(ref, &kind, &length, buffer);
  if (err == aErrOverrun) {
    // An entry larger than a line holds: drop it rather than stall the log on it.
    uint8_t big[256];
    length = sizeof big;
    aLink_PacketDebug_Read(ref, &kind, &length, big);
    return;
  }
  if (err != aErrNone) {
    aTime_MSSleep(5);
    return;
  }
  aFile_Printf(file, "%d %s ", int(length), kind == 1 ? ">" : "<");
  for (uint32_t i = 0; i < length; ++i) {
    if (kind == 3) aFile_Printf(file, "%c", buffer[i]);
    else aFile_Printf(file, "0x%X ", buffer[i]);
  }
  aFile_Printf(file, "\r\n");
}

aErr Link::enablePacketLog(const char* path) {
  if (!m_impl->linkId) return aErrConfiguration;
  if (!path) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
  if (err != aErrNone) return err;
  if (!m_impl->logger) m_impl->logger = aLogger_Create(m_impl->linkId, impl::readDebugBuffer, path);
  if (!m_impl->logger) return aErrIO;
  err = aLogger_Enable(m_impl->logger);
  if (err == aErrNone) aLink_PacketDebug_Write(m_impl->linkId, 3, 6, reinterpret_cast<const uint8_t*>("START"));
  return err;
}

aErr Link::disablePacketLog() {
  if (!m_impl->linkId) return aErrConfiguration;
  aLink_PacketDebug_Disable(m_impl->linkId);
  if (m_impl->logger) aLogger_Disable(m_impl->logger);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool pooled) {
  if (!m_impl->linkId) return aErrConnection;
  return aLink_EnablePooledPackets(m_impl->linkId, pooled);
}

// ---- streams ------------------------------------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
  return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 | uint64_t(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
  switch (element) {
    case STREAM_KEY_MODULE: return uint8_t(key >> 24);
    case STREAM_KEY_COMMAND: return uint8_t(key >> 16);
    case STREAM_KEY_OPTION: return uint8_t(key >> 8);
    case STREAM_KEY_INDEX: return uint8_t(key);
    case STREAM_KEY_SUBINDEX: return uint8_t(key >> 32);
  }
  return 0;
}

bool Link::isStreamPacket(const aPacket* packet) { return aUEI_isStreamPacket(packet); }

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind) {
  STREAM_PACKET k = STREAM_PACKET_NONE;
  bool ok = false;
  if (isStreamPacket(packet)) {
    if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet)) {
      k = STREAM_PACKET_BYTES;
      ok = true;
    } else if (packet->data[3] >= 1 && packet->data[3] <= 7) {
      k = STREAM_PACKET(packet->data[3]);
      ok = true;
    }
  }
  if (kind) *kind = k;
  return ok;
}

bool Link::isSubindexType(STREAM_PACKET kind) { return kind >= STREAM_PACKET_SUBINDEX_U8 && kind <= STREAM_PACKET_SUBINDEX_U32; }

namespace {
const uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};
}

bool Link::isStreamSample(const aPacket* packet) {
  STREAM_PACKET kind;
  if (!getStreamPacketType(packet, &kind) || kind == STREAM_PACKET_BYTES) return false;
  return packet->data[packet->dataSize - 1] == 0 && packet->dataSize == kSampleLength[kind];
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  STREAM_PACKET kind;
  if (!getStreamPacketType(packet, &kind)) return aErrPacket;
  if (kind == STREAM_PACKET_BYTES) return aErrSize;
  if (!isStreamSample(packet)) return aErrPacket;
  bool sub = isSubindexType(kind);
  const uint8_t* p = packet->data + (sub ? 5 : 4);
  uint64_t ts = uint64_t(aUEI_RetrieveInt(p)) << 32 | aUEI_RetrieveInt(p + 4);
  const uint8_t* v = p + 8;
  uint32_t val = 0;
  switch (sub ? kind - 4 : kind) {
    case 1: val = v[0]; break;
    case 2: val = aUEI_RetrieveShort(v); break;
    default: val = aUEI_RetrieveInt(v); break;
  }
  if (timestamp) *timestamp = ts;
  if (value) *value = val;
  if (subindex) *subindex = sub ? packet->data[4] : 0;
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high) *high = uint32_t(timestamp >> 32);
  if (low) *low = uint32_t(timestamp);
}

namespace {
// Wildcard masks, in lookup order: index, option, command, sub-index combined.
const uint64_t kMaskIndex = 0xFFull, kMaskOption = 0xFF00ull, kMaskCommand = 0xFF0000ull,
               kMaskSub = 0xFF00000000ull;
const uint64_t kWildcards[15] = {
    kMaskIndex,
    kMaskOption,
    kMaskOption | kMaskIndex,
    kMaskCommand,
    kMaskCommand | kMaskIndex,
    kMaskCommand | kMaskOption,
    kMaskCommand | kMaskOption | kMaskIndex,
    kMaskSub,
    kMaskSub | kMaskIndex,
    kMaskSub | kMaskOption,
    kMaskSub | kMaskOption | kMaskIndex,
    kMaskSub | kMaskCommand,
    kMaskSub | kMaskCommand | kMaskIndex,
    kMaskSub | kMaskCommand | kMaskOption,
    kMaskSub | kMaskCommand | kMaskOption | kMaskIndex,
};
}  // namespace

bool Link::linkStreamFilter(const aPacket* packet, void* ref) {
  STREAM_PACKET kind;
  if (!getStreamPacketType(packet, &kind)) return false;
  impl* self = static_cast<impl*>(ref);
  uint8_t sub = isSubindexType(kind) ? packet->data[4] : 0;
  uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                                 packet->data[2] & ueiSPECIFIER_INDEX_MASK, sub);
  uint32_t value = 0;
  bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;
  std::lock_guard<std::mutex> guard(self->streamLock);
  auto exact = self->streams.find(key);
  bool wildcard = false;
  if (exact != self->streams.end()) {
    self->queueAsyncCallback(exact->second, packet);
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = true;
    }
  }
  for (uint64_t mask : kWildcards) {
    auto it = self->streams.find(key | mask);
    if (it == self->streams.end()) continue;
    wildcard = true;
    self->queueAsyncCallback(it->second, packet);
  }
  if (exact == self->streams.end() && wildcard && sample) {
    StreamEntry e;
    e.key = key;
    e.fresh = true;
    e.value = value;
    self->streams.emplace(key, e);
  }
  return true;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
  if (!entry.callback) return;
  asyncPacket a;
  a.callback = entry.callback;
  a.ref = entry.ref;
  a.packet = aPacket_Copy(packet);
  if (!a.packet) return;
  // A full queue drops the sample; the kept value is still updated by the filter.
  if (!queue.push(a)) aPacket_Destroy(&a.packet);
}

void Link::impl::asyncWork(std::shared_ptr<StopSignal> signal) {
  for (;;) {
    asyncPacket a;
    while (queue.pop(&a)) {
      a.callback(a.packet, a.ref);
      aPacket_Destroy(&a.packet);
      std::lock_guard<std::mutex> guard(signal->lock);
      if (signal->stop) return;
    }
    std::unique_lock<std::mutex> guard(signal->lock);
    if (signal->stop) return;
    // Samples arrive at most every millisecond or so; a stop wakes the wait at once.
    signal->wake.wait_for(guard, std::chrono::milliseconds(1));
    if (signal->stop) return;
  }
}

void Link::impl::stopWorker() {
  if (worker.joinable()) {
    {
      std::lock_guard<std::mutex> guard(stopSignal->lock);
      stopSignal->stop = true;
    }
    stopSignal->wake.notify_all();
    // A callback that ends streaming runs on the worker itself: it ends when
    // the callback returns.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
    stopSignal.reset();
  }
  // Callbacks not run by then are dropped with their copies (the caller is now
  // the queue's only consumer).
  asyncPacket a;
  while (queue.pop(&a)) aPacket_Destroy(&a.packet);
}

namespace {

// Links that share one connection (connectThroughLinkModule) share its link
// record, which has a single user filter. That filter is the dispatcher
// below: it hands each stream packet to every Link streaming on the record,
// so that no Link's registration replaces another's.
struct StreamFilters {
  std::mutex install;  // putting the dispatcher on or off a record, one at a time
  std::mutex lock;     // links; held while their filters run, so a Link taken
                       // out is never called again
  std::map<uint32_t, std::vector<Link::impl*>> links;
};

StreamFilters& streamFilters() {
  // Never destroyed: a link's receive thread may still run during exit.
  static StreamFilters* filters = new StreamFilters();
  return *filters;
}

// On the link's receive thread, under the record's filter lock: taken in
// that order (filter lock, then links), never the other way round.
bool sDispatchStreamPacket(const aPacket* packet, void* ref) {
  uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(ref));
  StreamFilters& filters = streamFilters();
  std::lock_guard<std::mutex> guard(filters.lock);
  auto found = filters.links.find(id);
  if (found == filters.links.end()) return false;
  bool consumed = false;
  for (Link::impl* link : found->second) consumed = Link::linkStreamFilter(packet, link) || consumed;
  return consumed;
}

// Adds or removes one Link on a record; true when it was the first added or
// the last removed.
bool sRegisterStreamFilter(uint32_t id, Link::impl* link, bool add) {
  StreamFilters& filters = streamFilters();
  std::lock_guard<std::mutex> guard(filters.lock);
  std::vector<Link::impl*>& links = filters.links[id];
  auto it = std::find(links.begin(), links.end(), link);
  if (add) {
    if (it == links.end()) links.push_back(link);
    return links.size() == 1;
  }
  if (it != links.end()) links.erase(it);
  if (!links.empty()) return false;
  filters.links.erase(id);
  return true;
}

}  // namespace

aErr Link::impl::installStreamFilter(bool enable) {
  if (!linkId) return aErrConnection;
  aErr err = aErrNone;
  // Not held while the worker is stopped below: a callback on the worker
  // may itself be ending its stream.
  std::unique_lock<std::mutex> installing(streamFilters().install);
  if (enable) {
    sRegisterStreamFilter(linkId, this, true);
    err = aLink_InstallUserPacketFilter(linkId, sDispatchStreamPacket, reinterpret_cast<void*>(uintptr_t(linkId)));
    if (err != aErrNone) {
      sRegisterStreamFilter(linkId, this, false);
      return err;
    }
    installing.unlock();
    filterInstalled = true;
    if (!worker.joinable()) {
      stopSignal = std::make_shared<StopSignal>();
      std::shared_ptr<StopSignal> signal = stopSignal;
      worker = std::thread([this, signal] { asyncWork(signal); });
    }
    return aErrNone;
  }
  // The dispatcher comes off with the last Link streaming on the record; the
  // others sharing the connection keep theirs.
  if (filterInstalled && sRegisterStreamFilter(linkId, this, false))
    err = aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
  installing.unlock();
  filterInstalled = false;
  {
    std::lock_guard<std::mutex> guard(streamLock);
    streams.clear();
  }
  stopWorker();
  return err;
}

void Link::impl::stopModuleStreams() {
  if (moduleStreams.empty()) return;
  std::set<uint32_t> started;
  started.swap(moduleStreams);
  // A link that is not running cannot reach the module any more.
  if (!linkId || aLink_GetStatus(linkId) != kLinkStateRunning) return;
  // All requests go out first; then the replies are awaited against one deadline.
  std::vector<uint8_t> asked;
  for (uint32_t value : started) {
    uint8_t d[7] = {cmdSTREAM, 0x82, ueiSPECIFIER_REQUEST};
    aUEI_StoreInt(d + 3, value);
    uint8_t module = getStreamKeyElement(value, STREAM_KEY_MODULE);
    if (sPut(linkId, module, sizeof d, d) == aErrNone) asked.push_back(module);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamStopWaitMs);
  for (uint8_t module : asked) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    uei reply;
    reply.module = module;
    reply.command = cmdSTREAM;
    reply.option = 0xC2;
    reply.specifier = 0;
    Owned p(aLink_AwaitFirst(linkId, sUEIFilter, &reply, uint64_t(left.count())));
    if (!p.p) break;
  }
}

void Link::impl::removeStreams(uint64_t key) {
  std::lock_guard<std::mutex> guard(streamLock);
  for (auto it = streams.begin(); it != streams.end();) {
    uint64_t k = it->first;
    bool match = true;
    for (int e = STREAM_KEY_MODULE; e <= STREAM_KEY_INDEX; ++e)
      if (getStreamKeyElement(k, STREAM_KEY(e)) != getStreamKeyElement(key, STREAM_KEY(e))) match = false;
    it = match ? streams.erase(it) : std::next(it);
  }
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* ref) {
  if (module & 1) return aErrParam;
  // An index or option wider than its field would reach another value; 255 means any.
  if ((index > ueiSPECIFIER_INDEX_MASK && index != kAny) || (option > ueiOPTION_MASK && option != kAny))
    return aErrParam;
  uint64_t key = createStreamKey(module, command, option, index, kAny);
  if (enable) {
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    StreamEntry& e = m_impl->streams[key];
    e.key = key;
    e.callback = callback;
    e.ref = ref;
  } else {
    m_impl->removeStreams(key);
  }
  bool empty;
  {
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    empty = m_impl->streams.empty();
  }
  aErr err = m_impl->installStreamFilter(!empty);
  if (err == aErrNone) {
    uei request;
    request.module = module;
    request.command = cmdSTREAM;
    request.option = enable ? 0x81 : 0x82;
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = UEI_INT;
    request.value.intValue = uint32_t(key);
    err = sendUEI(request);
    if (err == aErrNone) {
      uei reply;
      reply.module = module;
      reply.command = cmdSTREAM;
      reply.option = enable ? 0xC1 : 0xC2;
      reply.specifier = 0;
      // Once asked, the module may stream even if its reply is lost.
      if (enable) m_impl->moduleStreams.insert(uint32_t(key));
      err = receiveUEI(module, cmdSTREAM, reply.option, 0, &reply);
      if (err == aErrNone && (reply.specifier & ueiSPECIFIER_ERROR)) err = reply.value.byteValue;
      if (!enable && err == aErrNone) m_impl->moduleStreams.erase(uint32_t(key));
    }
  }
  if (err != aErrNone) {
    m_impl->removeStreams(key);
    bool nowEmpty;
    {
      std::lock_guard<std::mutex> guard(m_impl->streamLock);
      nowEmpty = m_impl->streams.empty();
    }
    if (nowEmpty && m_impl->filterInstalled) m_impl->installStreamFilter(false);
  }
  return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, command, option, index, enable, streamCallback(), nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!state) return aErrParam;
  uei request;
  request.module = module;
  request.command = cmdSTREAM;
  request.option = 0x41;
  request.specifier = ueiSPECIFIER_REQUEST;
  aErr err = sendUEI(request);
  if (err != aErrNone) return err;
  uei reply;
  reply.module = module;
  reply.command = cmdSTREAM;
  reply.option = 1;
  reply.specifier = 0;
  err = receiveUEI(module, cmdSTREAM, 1, 0, &reply);
  if (err != aErrNone) return err;
  if (reply.specifier & ueiSPECIFIER_ERROR) return reply.value.byteValue;
  *state = reply.value.byteValue;
  return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
  if (!value) return aErrParam;
  uint64_t key = createStreamKey(module, command, option, index, subindex);
  std::lock_guard<std::mutex> guard(m_impl->streamLock);
  auto it = m_impl->streams.find(key);
  if (it == m_impl->streams.end()) return aErrNotFound;
  *value = it->second.value;
  if (!it->second.fresh) return aErrStreamStale;
  it->second.fresh = false;
  return aErrNone;
}

std::list<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock) {
  std::list<uint64_t> keys;
  const uint8_t want[5] = {module, command, option, index, subindex};
  std::unique_lock<std::mutex> guard(m_impl->streamLock, std::defer_lock);
  if (lock) guard.lock();
  for (const auto& e : m_impl->streams) {
    bool match = true;
    for (int i = 0; i < 5; ++i)
      if (want[i] != kAny && getStreamKeyElement(e.first, STREAM_KEY(i)) != want[i]) match = false;
    if (match) keys.push_back(e.first);
  }
  return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (!entries || !count || capacity == 0) return aErrParam;
  std::list<uint64_t> keys = filterActiveStreamKeys(module, command, option, index, subindex, true);
  std::lock_guard<std::mutex> guard(m_impl->streamLock);
  *count = 0;
  for (uint64_t k : keys) {
    auto it = m_impl->streams.find(k);
    if (it == m_impl->streams.end()) continue;
    bool concrete = true;
    for (int i = 0; i < 5; ++i)
      if (getStreamKeyElement(k, STREAM_KEY(i)) == kAny) concrete = false;
    if (!concrete) continue;
    if (*count >= capacity) return aErrSize;
    entries[*count].key = k;
    entries[*count].value = it->second.value;
    ++*count;
  }
  return aErrNone;
}

}  // namespace Vantorium
}  // namespace Torvelin
