// Class Link, the connection: making and ending the connection to a device
// (directly, through a link server in this process that publishes it, or as
// a client of another program's server), finding a device by discovery with
// a fallback to the other transport, the module address, the link's
// settings and its packet log. Requests, transfers and streams over the
// connection live in LinkRequests.cpp, LinkTransfers.cpp and LinkStreams.cpp.
#include "Link.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "LinkInternal.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkTable.h"
#include "aLogger.h"
#include "aServer.h"
#include "aStream.h"
#include "aTime.h"
#include "aTrace.h"

namespace Torvelin {
namespace Vantorium {

using namespace link_internal;

namespace {

// A link server waits for the device as long as its clients do (and a margin).
static_assert(kReplyTimeoutMs == aSERVER_CLIENT_WAIT_MS && kLargeReplyTimeoutMs == aSERVER_LARGE_REPLY_WAIT_MS &&
                  kLargePayload == aSERVER_LARGE_PAYLOAD && kSlotOpenTimeoutMs == aSERVER_SLOT_OPEN_WAIT_MS,
              "the link server's reply waits follow the object layer's time-outs");
const uint16_t kConnectPolls = 200;
// A device link to be published must have its first exchange (the device
// answers the identity query) within this time, like a connect that gets no
// answer: a device that accepts a connection and then stays silent is given
// up as "no answer" instead of costing the server's every query to it. The
// query goes again each second, as a device answers within one; the wait is
// cut in slices so that a cancel is seen soon. A device on USB or a serial
// line gets longer (the bound the server's own first queries had), as a
// loaded machine's emulated bus or a slow line can take seconds to answer.
const uint64_t kFirstExchangeMs = 5000;
const uint64_t kFirstExchangeLocalMs = 15000;
const uint64_t kFirstExchangeResendMs = 1000;
const uint64_t kFirstExchangeSliceMs = 50;
const size_t kNameMax = 1024;
const uint8_t kSystemSerialNumber = 9;  // option of the system entity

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

bool sMatchMagic(const aPacket* packet, void*) { return packet->dataSize == 0; }

}  // namespace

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
    aErr first = awaitFirstExchange(id);
    if (first != aErrNone) {
      aTrace(kTraceLink, "device link %08X did not come up\n", id);
      aLink_Destroy(&id);
      linkId = 0;
      createCause = first;
      return err;
    }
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

aErr Link::impl::awaitFirstExchange(uint32_t id) {
  const bool tcp = specifier && specifier->type == TCPIP;
  const uint64_t deadline = aTime_GetMonotonicMS() + (tcp ? kFirstExchangeMs : kFirstExchangeLocalMs);
  uint64_t nextQuery = 0;
  for (;;) {
    // A process that is stopping (link-share on SIGINT) does not wait on.
    if (aStream_SocketConnectsCancelled()) return aErrCancel;
    uint32_t status = aLink_GetStatus(id);
    if (status == kLinkStateInvalid || status == kLinkStateError || status == kLinkStateStopping)
      return aErrConnection;
    uint64_t now = aTime_GetMonotonicMS();
    if (now >= deadline) return aErrTimeout;
    if (now >= nextQuery) {
      sPut(id, cmdMAGIC, 0, nullptr);
      nextQuery = now + kFirstExchangeResendMs;
    }
    uint64_t left = deadline - now;
    Owned reply(aLink_AwaitFirst(id, sMatchMagic, nullptr, left < kFirstExchangeSliceMs ? left : kFirstExchangeSliceMs));
    if (reply.p) return aErrNone;
  }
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
  if (!isConnected()) return aErrConnection;
  aTrace(kTraceLink, "getModuleAddress\n");
  aErr err = sPut(m_impl->linkId, cmdMAGIC, 0, nullptr);
  if (err != aErrNone) return err;
  aTrace(kTraceLink, "getModuleAddress wait\n");
  Owned reply(aLink_AwaitFirst(m_impl->linkId, sMatchMagic, nullptr, kReplyTimeoutMs));
  if (!reply.p) return aErrTimeout;
  *address = reply.p->address;
  return aErrNone;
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

}  // namespace Vantorium
}  // namespace Torvelin
