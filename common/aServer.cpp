// The link server's life cycle and public calls: creation, start (frontend,
// its monitor, discovery, the broker and sync worker threads, the stream
// filter on the device link), stop, and the queries of its state; also what
// its threads share: frame parsing and packet helpers.
#include "aServer.h"

#include <czmq.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkTableHooks.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aTrace.h"
#include "aUEIPacket.h"
#include "aZmqContext.h"

namespace {

// Stream packets the broker has not sent yet; beyond this, new ones are lost.
const size_t kStreamInboxMax = 1 << 20;

}  // namespace

// ---- frames and packets ----------------------------------------------------------------------

aErr aServer_ParseClientFrame(const uint8_t* frame, size_t size, aPacket* packet) {
  if (!frame || !packet || size < 2 || size > aPACKET_MAX_WIRE) return aErrPacket;
  if (size_t(frame[1]) != size - 2) return aErrPacket;
  aPacket parsed{};
  parsed.check = aPACKET_CHECK;
  for (size_t i = 0; i < size; ++i)
    if (aPacket_AddByte(&parsed, frame[i]) != aErrNone) return aErrPacket;
  if (!aPacket_IsComplete(&parsed)) return aErrPacket;
  *packet = parsed;
  return aErrNone;
}

bool aServer_AcceptAll(const aPacket*, void*) { return true; }

void aServer_AppendPacket(std::string* out, const aPacket* packet) {
  uint8_t bytes[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) == aErrNone)
    out->append(reinterpret_cast<const char*>(bytes), length);
}

// Middle of a byte transfer: the device answers only its last packet.
bool aServer_IsTransferMiddle(const aPacket* p) {
  return aUEI_carriesUEI(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

void aServer_MakeSpec(aServer* s, linkSpec* spec) {
  memset(spec, 0, sizeof *spec);
  spec->type = s->advertisedType;
  spec->serialNumber = s->serialNumber;
  spec->module = s->moduleAddress;
  spec->model = s->model;
  spec->t.ip.ipAddress = s->advertisedAddress;
  spec->t.ip.ipPort = s->frontendPort;
}

// Forgets the requests of a client that still wait for their turn.
void aServer_DropRequests(aServer* s, const std::string& identity) {
  std::lock_guard<std::mutex> hold(s->jobLock);
  auto queue = s->queues.find(identity);
  if (queue == s->queues.end()) return;
  aTrace(kTraceServer, "Dropped %u requests of a client that has gone\n", unsigned(queue->second.size()));
  s->queued -= queue->second.size();
  s->queues.erase(queue);
  for (auto it = s->turns.begin(); it != s->turns.end(); ++it) {
    if (*it == identity) {
      s->turns.erase(it);
      break;
    }
  }
}

void aServer_SignalJob(aServer* s) {
  s->jobReady.notify_one();  // the sync worker is its only waiter
  // While replies are due the worker sleeps on the device link instead.
  aLink_WakeWaiters(s->deviceLinkId);
}

// ---- life cycle -------------------------------------------------------------------------------

aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interface, bool localOnly) {
  linkType type = INVALID;
  uint32_t serialNumber = 0;
  if (!aLinkTable_GetIdentity(deviceLinkId, &type, &serialNumber)) {
    aTrace(kTraceServer, "Could not find device Item\n");
    return nullptr;
  }
  linkType advertised = INVALID;
  switch (type) {
    case USB: advertised = AETHER_USB; break;
    case TCPIP: advertised = AETHER_TCPIP; break;
    case SERIAL: advertised = AETHER_SERIAL; break;
    default:
      aTrace(kTraceServer, "Unhandled linkType: %d\n", int(type));
      return nullptr;
  }
  aServer* s = new (std::nothrow) aServer();
  if (!s) return nullptr;
  // The table stops a server it holds with the device link.
  aLinkTable_SetServerCloser(aServer_Destroy);
  s->deviceLinkId = deviceLinkId;
  s->serialNumber = serialNumber;
  s->advertisedType = advertised;
  s->localOnly = localOnly;
  s->interface = interface ? interface : kLoopback;
  return s;
}

// Runs on the device link's receive thread for every packet the device sends.
static bool sStreamingPacketFilter(const aPacket* packet, void* ref) {
  if (!aUEI_isStreamPacket(packet)) return false;
  aServer* s = static_cast<aServer*>(ref);
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(s->streamLock);
    if (s->streamInbox.size() + aPACKET_MAX_WIRE > kStreamInboxMax) {
      // The broker has fallen far behind: this packet is lost.
      aTrace(kTraceServer, "Failed to SENDY-SEND!\n");
      return true;
    }
    wake = s->streamInbox.empty();
    aServer_AppendPacket(&s->streamInbox, packet);
  }
  if (wake) aSharedSocket_Wake(s->frontendShared);
  return true;
}

// Watches the frontend's connections (before it binds, so none is missed).
// The endpoint's name is never used twice in the process: the one of a
// server destroyed just before may still be registered.
static bool sMonitorFrontend(aServer* s) {
  static std::atomic<uint64_t> sCount{0};
  char endpoint[64];
  snprintf(endpoint, sizeof endpoint, "inproc://vt-server-monitor-%llu", static_cast<unsigned long long>(++sCount));
  s->monitor = zsock_new(ZMQ_PAIR);
  if (!s->monitor) return false;
  zsock_set_linger(s->monitor, 0);
  // No event may be lost (ZeroMQ drops them when the pipe is full): a lost
  // "accepted" would leave the descriptor taken for closed.
  zsock_set_rcvhwm(s->monitor, 0);
  if (zmq_socket_monitor(zsock_resolve(s->frontend), endpoint, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
    return false;
  return zsock_connect(s->monitor, "%s", endpoint) == 0;
}

aErr aServer_Start(aServer* s) {
  if (!s) return aErrParam;
  if (s->started) return aErrBusy;
  aZmqContext_Init();
  s->frontend = zsock_new(ZMQ_ROUTER);
  bool ok = s->frontend != nullptr;
  if (ok) {
    zsock_set_linger(s->frontend, 0);
    // A reply for a client that has gone fails at once instead of being
    // dropped unseen, so that what it held can be freed; a client too slow
    // to take its messages loses them rather than stalling everyone else.
    zsock_set_router_mandatory(s->frontend, 1);
    zsock_set_sndtimeo(s->frontend, 0);
    s->frontendShared = aSharedSocket_Create(s->frontend);
    ok = s->frontendShared != nullptr && sMonitorFrontend(s);
  }
  // Discovery: a beacon on a network interface, or the loopback responder.
  uint32_t interfaces[50];
  int count = aDiscovery_GetIPv4Interfaces(interfaces, 50);
  bool beacon = !s->localOnly && count > 0 && (s->interface == kLoopback);
  if (beacon) s->interface = interfaces[0];
  if (!s->localOnly && s->interface != kLoopback) beacon = true;
  if (ok && beacon) ok = aServerDiscovery_CreateBeacon(s);
  if (ok && !beacon) s->advertisedAddress = kLoopback;
  if (ok) {
    int port = -1;
    if (s->localOnly) {
      port = zsock_bind(s->frontend, "tcp://127.0.0.1:*");
    } else {
      char dotted[16];
      if (aDiscovery_ConvertIPv4Interface(s->interface, dotted, sizeof dotted))
        port = zsock_bind(s->frontend, "tcp://%s:*", dotted);
    }
    s->frontendPort = port > 0 ? uint16_t(port) : 0;
    ok = s->frontendPort != 0;
  }
  if (ok && !beacon) ok = aServerDiscovery_StartResponder(s);
  if (ok) {
    try {
      s->broker = std::thread(aServerBroker_Run, s);
      s->sync = std::thread(aServerSync_Run, s);
    } catch (const std::system_error&) {
      ok = false;
    }
  }
  if (ok) {
    ok = aLink_InstallUserPacketFilter(s->deviceLinkId, sStreamingPacketFilter, s) == aErrNone;
    // Stream packets that came before the filter would be taken for replies.
    aLink_DrainPackets(s->deviceLinkId, aServer_AcceptAll, nullptr);
  }
  s->started = true;
  if (!ok) {
    aTrace(kTraceServer, "Could not find open port\n");
    return aErrResource;
  }
  aTrace(kTraceServer, "Server started on port %u\n", unsigned(s->frontendPort));
  return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
  if (!server || !*server) return aErrParam;
  aServer* s = *server;
  *server = nullptr;
  if (s->started) aLink_RemoveUserPacketFilter(s->deviceLinkId, s);
  {
    std::lock_guard<std::mutex> hold(s->jobLock);
    s->stopping = true;
    s->jobSignals++;
  }
  aServer_SignalJob(s);
  aSharedSocket_Wake(s->frontendShared);
  if (s->sync.joinable()) s->sync.join();
  if (s->broker.joinable()) s->broker.join();
  zactor_destroy(&s->discovery);
  aSharedSocket_Destroy(&s->frontendShared);
  if (s->frontend && s->monitor) zmq_socket_monitor(zsock_resolve(s->frontend), nullptr, 0);
  zsock_destroy(&s->monitor);
  zsock_destroy(&s->frontend);
  aTrace(kTraceServer, "server task exit\n");
  delete s;
  return aErrNone;
}

aErr aServer_GetPort(aServer* s, uint16_t* port) {
  if (!s || !port) return aErrParam;
  *port = s->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* s, uint32_t* address) {
  if (!s || !address) return aErrParam;
  *address = s->localOnly ? kLoopback : s->interface;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* s, uint8_t address) {
  if (!s) return aErrParam;
  s->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* s, uint8_t model) {
  if (!s) return aErrParam;
  s->model = model;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* s) {
  if (!s) return aErrParam;
  if (!s->sync.joinable()) return aErrNotReady;
  {
    std::lock_guard<std::mutex> hold(s->jobLock);
    s->flushPending = true;
    s->jobSignals++;
  }
  aServer_SignalJob(s);
  return aErrNone;
}

aErr aServer_GetSpec(aServer* s, linkSpec* spec) {
  if (!s || !spec) return aErrParam;
  aServer_MakeSpec(s, spec);
  return aErrNone;
}

aErr aServer_GetClientState(aServer* s, uint32_t* pools, uint32_t* streamClients) {
  if (!s) return aErrParam;
  if (pools) *pools = s->poolCount;
  if (streamClients) *streamClients = s->streamClientCount;
  return aErrNone;
}

aErr aServer_GetQueueLength(aServer* s, uint32_t* queued) {
  if (!s || !queued) return aErrParam;
  std::lock_guard<std::mutex> hold(s->jobLock);
  *queued = uint32_t(s->queued);
  return aErrNone;
}
