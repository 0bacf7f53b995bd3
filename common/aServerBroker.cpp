// The link server's broker: takes the clients' requests off the frontend
// and queues them for the sync worker, gathers a multi-packet byte transfer
// until its last packet, fans stream packets out to the clients that asked
// for them, tells clients when the device link goes or comes back, and
// forgets a client whose connection closed (the frontend's monitor says so).
#include <cstring>
#include <string>
#include <vector>

#include "aLink.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aTrace.h"
#include "aUEIPacket.h"

namespace {

// A pool that has not grown for this long belongs to a client that went away
// in the middle of a transfer: it is freed even when no other transfer ages it.
const uint64_t kPoolIdleMs = 10000;
// Far more packets than any byte transfer a module takes; a client that keeps
// a transfer open forever cannot make the server hold more.
const size_t kPoolMaxPackets = 8192;
const size_t kBatchMax = 4096;

}  // namespace

static void sPublishCounts(aServer* s) {
  s->poolCount = uint32_t(s->pools.size());
  s->streamClientCount = uint32_t(s->streamClients.size());
}

static void sSendJob(aServer* s, const std::string& identity, std::vector<std::string> packets, bool reply = true) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(s->jobLock);
    auto queue = s->queues.find(identity);
    size_t waiting = queue == s->queues.end() ? 0 : queue->second.size();
    if (waiting >= aSERVER_CLIENT_QUEUE_MAX || s->queued >= aSERVER_QUEUE_MAX) {
      // A client that sends faster than the device answers loses what does
      // not fit, as it would to a device whose queue is full; the others
      // keep their turns.
      aTrace(kTraceServer, "Request queue full, dropped\n");
      return;
    }
    if (queue == s->queues.end()) {
      queue = s->queues.emplace(identity, std::deque<aServerJob>()).first;
      s->turns.push_back(identity);
    }
    aServerJob job;
    job.identity = identity;
    job.packets = std::move(packets);
    job.reply = reply;
    queue->second.push_back(std::move(job));
    s->queued++;
    // The worker is woken only for a request that can go now: one behind
    // others of its client goes after them, and one that must wait for a
    // reply goes when the reply (or its deadline) wakes the worker anyway.
    wake = queue->second.size() == 1 && !aServer_JobMustWait(s, queue->second.back());
    if (wake) s->jobSignals++;
  }
  if (wake) aServer_SignalJob(s);
}

// A client that is gone (its connection closed) holds nothing any more.
static void sForgetClient(aServer* s, const std::string& identity) {
  aServer_DropRequests(s, identity);
  s->knownClients.erase(identity);
  s->pools.erase(identity);
  for (auto it = s->streamClients.begin(); it != s->streamClients.end(); ++it) {
    if (*it == identity) {
      s->streamClients.erase(it);
      break;
    }
  }
}

// Sends one frame to one client; false when the client is gone.
static bool sSendToClient(aServer* s, const std::string& identity, const void* data, size_t size) {
  aSocketPart parts[2] = {{identity.data(), identity.size()}, {data, size}};
  aErr err = aSharedSocket_Send(s->frontendShared, parts, 2);
  if (err == aErrNone) return true;
  aTrace(kTraceServer, "Failed to send packet out! (%d)\n", int(err));
  if (err == aErrNotFound) {
    sForgetClient(s, identity);
    return false;
  }
  return true;
}

static void sSendNotice(aServer* s, const std::string& identity, bool up) {
  const uint8_t notice = up ? aSERVER_NOTICE_DEVICE_UP : aSERVER_NOTICE_DEVICE_DOWN;
  sSendToClient(s, identity, &notice, 1);
}

// Compares the device link's state with the one last seen; on a change every
// known client is told, and requests still waiting for a device that went are
// dropped (their clients stop waiting when told). True while the device runs.
static bool sCheckDevice(aServer* s) {
  bool up = aLink_GetStatus(s->deviceLinkId) == kLinkStateRunning;
  if (up == s->deviceUp) return up;
  s->deviceUp = up;
  aTrace(kTraceServer, up ? "Device link running again\n" : "Device link gone\n");
  if (!up) {
    std::lock_guard<std::mutex> hold(s->jobLock);
    s->queues.clear();
    s->turns.clear();
    s->queued = 0;
  }
  std::vector<std::string> clients(s->knownClients.begin(), s->knownClients.end());
  for (const std::string& identity : clients) sSendNotice(s, identity, up);
  return up;
}

static void sHandleStreamEnable(aServer* s, const std::string& identity, const aPacket* p) {
  if (p->dataSize != 7 || p->data[0] != 0x5D) return;
  if (p->data[1] != 0x81) {
    aTrace(kTraceServer, "unknown stream enable: %d\n", int(p->data[1]));
    return;
  }
  for (const std::string& known : s->streamClients)
    if (known == identity) return;
  s->streamClients.push_back(identity);
  aTrace(kTraceServer, "Added stream entry\n");
}

// A multi-packet byte transfer reaches the device as one uninterrupted run
// and is answered once: its packets are held per client until the last one.
// True when the packet was taken.
static bool sHandleSetUEIBytes(aServer* s, const std::string& identity, const aPacket* p, const std::string& frame) {
  if (!aUEI_carriesUEI(p)) return false;
  for (auto it = s->pools.begin(); it != s->pools.end();) {
    if (it->second.timeToLive-- <= 0) {
      aTrace(kTraceServer, "setUEIBytes is stale, destroying\n");
      it = s->pools.erase(it);
    } else {
      ++it;
    }
  }
  uint64_t now = aTime_GetMonotonicMS();
  bool opensTransfer = p->dataSize == 28 && aServer_IsTransferMiddle(p) && aUEI_getBytesSequence(p) == 0;
  auto found = s->pools.find(identity);
  if (found != s->pools.end()) {
    aServerPool& pool = found->second;
    bool next = aUEI_getBytesSequence(p) == ((pool.lastSequence + 1) & ueiBYTES_SEQUENCE_MASK);
    if (!next && opensTransfer) {
      // The client gave up its transfer (a sequence error, a time-out) and
      // starts it again: what it sent before must not be mixed into this one.
      aTrace(kTraceServer, "setUEIBytes restarted\n");
      aServerPool fresh;
      fresh.packets.push_back(frame);
      fresh.touchedMs = now;
      pool = std::move(fresh);
      return true;
    }
    if (!next || pool.packets.size() >= kPoolMaxPackets) {
      aTrace(kTraceServer, "BOOM: Sequence mix up. ttl will clean it up. \n");
      return true;
    }
    pool.packets.push_back(frame);
    pool.touchedMs = now;
    if (aServer_IsTransferMiddle(p)) {
      pool.lastSequence = aUEI_getBytesSequence(p);
      return true;
    }
    aTrace(kTraceServer, "UEIBytes\n");
    sSendJob(s, identity, pool.packets);
    s->pools.erase(found);
    return true;
  }
  if (opensTransfer) {
    aServerPool pool;
    pool.packets.push_back(frame);
    pool.touchedMs = now;
    s->pools.emplace(identity, std::move(pool));
    return true;
  }
  return false;
}

static void sBrokerFrontend(aServer* s, const std::vector<std::string>& message) {
  aPacket packet{};
  if (message.size() != 2 ||
      aServer_ParseClientFrame(reinterpret_cast<const uint8_t*>(message[1].data()), message[1].size(), &packet) !=
          aErrNone) {
    size_t size = message.size() > 1 ? message[1].size() : 0;
    aTrace(kTraceServer, "Bad content packet: dSize: %d\n", int(size));
    return;
  }
  const std::string& identity = message[0];
  const std::string& frame = message[1];
  s->knownClients.insert(identity);
  if (!sCheckDevice(s)) {
    // A request to a device that is gone goes nowhere; its client is told
    // (again: it may be new, or its link may not have stopped yet).
    sSendNotice(s, identity, false);
    return;
  }
  sHandleStreamEnable(s, identity, &packet);
  if (sHandleSetUEIBytes(s, identity, &packet, frame)) return;
  if (packet.address == cmdFORCEROUTE && packet.dataSize == 1) {
    // Remote clients never switch the device's routing.
    aTrace(kTraceServer, "Blocking cmdFORCEROUTE from remote client\n");
    return;
  }
  // Packets to the route-control address get no reply: nobody waits for one.
  sSendJob(s, identity, {frame}, packet.address != cmdFORCEROUTE);
}

// Stream packets wait in the inbox back to back; whatever has gathered goes
// out in batches of at most kBatchMax bytes, cut at packet boundaries, so a
// busy stream costs few messages and a quiet one is not held back.
static void sBrokerStreaming(aServer* s) {
  std::string inbox;
  {
    std::lock_guard<std::mutex> hold(s->streamLock);
    inbox.swap(s->streamInbox);
  }
  size_t begin = 0;
  while (begin < inbox.size()) {
    size_t end = begin;
    while (end + 2 <= inbox.size()) {
      size_t length = 2 + uint8_t(inbox[end + 1]);
      if (end + length > inbox.size() || (end > begin && end + length - begin > kBatchMax)) break;
      end += length;
    }
    if (end == begin) break;  // never: the filter appends whole packets
    std::vector<std::string> clients = s->streamClients;
    for (const std::string& client : clients) sSendToClient(s, client, inbox.data() + begin, end - begin);
    begin = end;
  }
}

// Takes every event of the frontend's monitor: a connection that closed
// takes with it every client seen on it. Messages of a closed connection
// that ZeroMQ still delivers are not taken; a new connection reusing the
// descriptor starts afresh.
static void sBrokerConnections(aServer* s) {
  while (zsock_events(s->monitor) & ZMQ_POLLIN) {
    zmsg_t* event = zmsg_recv(s->monitor);
    if (!event) break;
    zframe_t* head = zmsg_first(event);
    if (head && zframe_size(head) >= 6) {
      uint16_t kind = 0;
      uint32_t value = 0;
      memcpy(&kind, zframe_data(head), sizeof kind);
      memcpy(&value, zframe_data(head) + 2, sizeof value);
      int fd = int(value);
      if (kind == ZMQ_EVENT_DISCONNECTED) s->closedConnections.insert(fd);
      else s->closedConnections.erase(fd);
      // Clients still noted on a descriptor that is accepted anew were on a
      // connection that closed too.
      auto connection = s->connectionClients.find(fd);
      if (connection != s->connectionClients.end()) {
        std::vector<std::string> clients = std::move(connection->second);
        s->connectionClients.erase(connection);
        for (const std::string& identity : clients) {
          s->clientConnection.erase(identity);
          sForgetClient(s, identity);
        }
      }
    }
    zmsg_destroy(&event);
  }
}

// Notes the connection a client's message came in on; false when that
// connection has closed (the message is then not taken).
static bool sNoteConnection(aServer* s, const std::string& identity, int fd) {
  if (fd < 0) return true;
  auto known = s->clientConnection.find(identity);
  if (known != s->clientConnection.end() && known->second == fd) return true;
  // A client not seen on this connection yet: the monitor is read first. A
  // connection's "accepted" comes before its first message, and a closed
  // connection's "disconnected" before the "accepted" of one reusing its
  // descriptor, so the client is put down to the connection it really came
  // on, and never to one that closed before.
  sBrokerConnections(s);
  if (s->closedConnections.count(fd)) return false;
  s->clientConnection[identity] = fd;
  s->connectionClients[fd].push_back(identity);
  return true;
}

void aServerBroker_Run(aServer* s) {
  const size_t kBurst = 64;  // requests taken before the rest gets a turn
  std::vector<std::string> message;
  while (!s->stopping) {
    struct pollfd extra[2] = {{zsock_fd(s->monitor), POLLIN, 0},
                              {s->discoveryIsBeacon ? zsock_fd(s->discovery) : -1, POLLIN, 0}};
    aSharedSocket_Wait(s->frontendShared, extra, 2, aSERVER_DEVICE_CHECK_MS);
    if (s->stopping) break;
    sCheckDevice(s);
    uint64_t now = aTime_GetMonotonicMS();
    aServerDiscovery_SilenceBeacon(s, now);
    for (auto it = s->pools.begin(); it != s->pools.end();) {
      if (now - it->second.touchedMs > kPoolIdleMs) it = s->pools.erase(it);
      else ++it;
    }
    sBrokerConnections(s);
    int fd = -1;
    for (size_t i = 0; i < kBurst && aSharedSocket_Receive(s->frontendShared, &message, &fd) == aErrNone; ++i) {
      if (message.size() != 2 || sNoteConnection(s, message[0], fd)) sBrokerFrontend(s, message);
      else aTrace(kTraceServer, "Request of a closed connection dropped\n");
    }
    sBrokerStreaming(s);
    aServerDiscovery_AnswerBeacons(s);
    sPublishCounts(s);
  }
  s->pools.clear();
  s->streamClients.clear();
  s->connectionClients.clear();
  s->clientConnection.clear();
  s->closedConnections.clear();
  s->knownClients.clear();
  sPublishCounts(s);
}
