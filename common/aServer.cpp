#include "aServer.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkRecord.h"
#include "aMulticast.h"
#include "aSharedSocket.h"
#include "aText.h"
#include "aTime.h"
#include "aTrace.h"
#include "aUEIPacket.h"
#include "zBeaconInterface.h"

namespace {

const int kPollMs = 1000;
const uint64_t kReplyWaitMs = aSERVER_REPLY_WAIT_MS;
const uint8_t kCmdSlot = 4;  // store slots; sub-commands 3 and 4 open one
const int kPoolTimeToLive = 2000;
// A pool that has not grown for this long belongs to a client that went away
// in the middle of a transfer: it is freed even when no other transfer ages it.
const uint64_t kPoolIdleMs = 10000;
// Far more packets than any byte transfer a module takes; a client that keeps
// a transfer open forever cannot make the server hold more.
const size_t kPoolMaxPackets = 8192;
const size_t kBatchMax = 4096;
const uint64_t kBeaconPublishMs = 2000;
const int kBeaconIntervalMs = 100;
const uint32_t kLoopback = 0x0100007Fu;
// Stream packets the broker has not sent yet; beyond this, new ones are lost.
const size_t kStreamInboxMax = 1 << 20;

struct Pool {
  std::vector<std::string> packets;  // frames as the client sent them
  uint8_t lastSequence = 0;
  int timeToLive = kPoolTimeToLive;
  uint64_t touchedMs = 0;
};

// One unit of work for the sync worker: packets for the device, in order,
// from one client, which gets the replies to the last one when it wants any.
struct Job {
  std::string identity;
  std::vector<std::string> packets;
  bool reply = true;
};

}  // namespace

struct aServer {
  uint32_t deviceLinkId = 0;
  uint32_t serialNumber = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  linkType advertisedType = INVALID;
  bool localOnly = true;
  uint32_t interface = kLoopback;
  bool started = false;
  std::atomic<bool> stopping{false};
  bool beaconPublishing = false;  // broker
  uint64_t beaconStartedMs = 0;   // broker
  std::thread broker;
  std::thread sync;
  zactor_t* discovery = nullptr;
  bool discoveryIsBeacon = false;
  std::atomic<bool> discoveryReady{false};
  uint16_t frontendPort = 0;
  zsock_t* frontend = nullptr;
  // The broker receives on the frontend; the broker and the sync worker
  // send on it (the sync worker sends each reply straight to its client).
  aSharedSocket* frontendShared = nullptr;
  // Broker to sync worker: each client's requests in order, and the clients
  // that have any in the order of their turns. A client's requests wait
  // here, not in ZeroMQ's queue for its connection, once the broker has
  // taken them; so the bounds are kept here, and each client gets one
  // request to the device per turn, however many it sent.
  std::mutex jobLock;
  std::condition_variable jobReady;
  std::map<std::string, std::deque<Job>> queues;
  std::deque<std::string> turns;
  size_t queued = 0;
  bool flushPending = false;
  // Connection events of the frontend (broker only): the ROUTER socket does
  // not tell when a client goes, its monitor does, by descriptor.
  zsock_t* monitor = nullptr;
  std::map<int, std::vector<std::string>> connectionClients;  // descriptor: identities seen on it
  std::map<std::string, int> clientConnection;
  std::set<int> closedConnections;  // closed, and the descriptor not reused yet
  // Device link's receive thread to broker: stream packets back to back.
  std::mutex streamLock;
  std::string streamInbox;
  uint32_t advertisedAddress = kLoopback;
  // Broker only.
  bool deviceUp = true;                 // the device link ran when last looked at
  std::set<std::string> knownClients;   // told when the device goes or comes back
  std::map<std::string, Pool> pools;
  std::vector<std::string> streamClients;
  // Their sizes, for anyone to read.
  std::atomic<uint32_t> poolCount{0};
  std::atomic<uint32_t> streamClientCount{0};
};

static void sPublishCounts(aServer* s) {
  s->poolCount = uint32_t(s->pools.size());
  s->streamClientCount = uint32_t(s->streamClients.size());
}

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

static bool sAcceptAll(const aPacket*, void*) { return true; }

static void sAppendPacket(std::string* out, const aPacket* packet) {
  uint8_t bytes[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) == aErrNone)
    out->append(reinterpret_cast<const char*>(bytes), length);
}

// Middle of a byte transfer: the device answers only its last packet.
static bool sIsTransferMiddle(const aPacket* p) {
  return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

static void sCreateNetworkSpec(aServer* s, linkSpec* spec) {
  memset(spec, 0, sizeof *spec);
  spec->type = s->advertisedType;
  spec->serialNumber = s->serialNumber;
  spec->module = s->moduleAddress;
  spec->model = s->model;
  spec->t.ip.ipAddress = s->advertisedAddress;
  spec->t.ip.ipPort = s->frontendPort;
}

// Forgets the requests of a client that still wait for their turn.
static void sDropRequests(aServer* s, const std::string& identity) {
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

// ---- sync worker ------------------------------------------------------------------------------

namespace {

// A request sent to the device whose reply is still due. Replies carry no
// request number: the device answers from the address asked, with the
// command byte of the request first (a module address query, to cmdMAGIC,
// is answered by an empty packet). So a request waits to be sent only while
// another one of the same address and command is due; any other goes to the
// device at once, and a module that never answers holds up nobody else.
struct Due {
  std::string identity;
  uint8_t address = 0;  // cmdMAGIC for a module address query
  uint8_t command = 0;
  uint64_t deadlineMs = 0;
  std::string replies;  // a reply in several packets, gathered until its last
};

// What a job waits for: the address and command of its last packet; false
// when it waits for nothing.
bool sDueKey(const Job& job, uint8_t* address, uint8_t* command) {
  if (!job.reply || job.packets.empty()) return false;
  const std::string& last = job.packets.back();
  aPacket packet{};
  if (aServer_ParseClientFrame(reinterpret_cast<const uint8_t*>(last.data()), last.size(), &packet) != aErrNone)
    return false;
  if (packet.address == cmdFORCEROUTE || sIsTransferMiddle(&packet)) return false;
  *address = packet.address;
  *command = packet.dataSize ? packet.data[0] : 0;
  return true;
}

// As long as the client waits, and the margin: a store slot open and a byte
// value above aSERVER_LARGE_PAYLOAD bytes sent in one job take longer.
uint64_t sReplyWaitMs(const Job& job) {
  size_t payload = 0;
  bool slotOpen = false;
  for (const std::string& frame : job.packets) {
    aPacket packet{};
    if (aServer_ParseClientFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &packet) != aErrNone)
      continue;
    if (packet.dataSize >= 4) payload += packet.dataSize - 4;
    slotOpen = packet.dataSize >= 2 && packet.data[0] == kCmdSlot && (packet.data[1] == 3 || packet.data[1] == 4);
  }
  if (job.packets.size() > 1 && payload > aSERVER_LARGE_PAYLOAD)
    return aSERVER_LARGE_REPLY_WAIT_MS + aSERVER_REPLY_MARGIN_MS;
  return slotOpen ? aSERVER_SLOT_OPEN_WAIT_MS + aSERVER_REPLY_MARGIN_MS : kReplyWaitMs;
}

bool sSameKey(const Due& d, uint8_t address, uint8_t command) {
  return d.address == address && (address == cmdMAGIC || d.command == command);
}

// A request waits while another client's request of the same address and
// command is due: the replies could not be told apart. One of the same
// client goes (replies of the same address and command reach that client in
// the device's order either way), up to aSERVER_CLIENT_QUEUE_MAX due at once
// per client, so that a client flooding a module that never answers keeps
// only that many at the device.
bool sConflicts(const std::vector<Due>& due, const Job& job) {
  uint8_t address = 0, command = 0;
  if (!sDueKey(job, &address, &command)) return false;
  size_t own = 0;
  for (const Due& d : due) {
    if (d.identity == job.identity) {
      if (++own >= aSERVER_CLIENT_QUEUE_MAX) return true;
    } else if (sSameKey(d, address, command)) {
      return true;
    }
  }
  return false;
}

// The request a device packet answers: the oldest due one from its address
// with its command (an empty packet answers the oldest module address query).
Due* sMatchDue(std::vector<Due>& due, const aPacket* p) {
  for (Due& d : due) {
    if (p->dataSize == 0) {
      if (d.address == cmdMAGIC) return &d;
    } else if (d.address == p->address && d.command == p->data[0]) {
      return &d;
    }
  }
  return nullptr;
}

}  // namespace

// The packets go to the device in order; a job that names a client and waits
// for a reply becomes due.
static void sSyncJob(aServer* s, const Job& job, std::vector<Due>* due) {
  // A device link that is not running takes nothing: the broker tells the
  // client the device is gone.
  if (aLink_GetStatus(s->deviceLinkId) != kLinkStateRunning) return;
  bool putFailed = false;
  for (const std::string& frame : job.packets) {
    aPacket packet{};
    if (aServer_ParseClientFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &packet) != aErrNone) {
      aTrace(kTraceServer, "bad-packet\n");
      putFailed = true;
      continue;
    }
    aErr err = aLink_PutPacket(s->deviceLinkId, &packet);
    if (err != aErrNone) {
      aTrace(kTraceServer, "Failed to PUT packet: err: %d\n", int(err));
      putFailed = true;
    }
  }
  Due d;
  if (putFailed || !sDueKey(job, &d.address, &d.command)) {
    aTrace(kTraceServer, "don't wait on this packet\n");
    return;
  }
  d.identity = job.identity;
  d.deadlineMs = aTime_GetMonotonicMS() + sReplyWaitMs(job);
  due->push_back(std::move(d));
}

// Hands a device packet to the client whose request it answers; a packet that
// answers nothing due (a late answer to a request given up, or one nobody
// asked for) is dropped.
static void sRouteReply(aServer* s, std::vector<Due>* due, aPacket* reply) {
  Due* d = sMatchDue(*due, reply);
  if (!d) {
    aTrace(kTraceServer, "Dropped a packet that answers no request\n");
    return;
  }
  sAppendPacket(&d->replies, reply);
  if (sIsTransferMiddle(reply)) return;  // more of it follows
  std::string identity = std::move(d->identity);
  std::string replies = std::move(d->replies);
  due->erase(due->begin() + (d - due->data()));
  aSocketPart parts[2] = {{identity.data(), identity.size()}, {replies.data(), replies.size()}};
  aErr err = aSharedSocket_Send(s->frontendShared, parts, 2);
  if (err != aErrNone) aTrace(kTraceServer, "Failed to send packet out! (%d)\n", int(err));
  // A client that has gone waits for nothing more; the broker forgets the
  // rest of what it held when it sees the connection close.
  if (err == aErrNotFound) sDropRequests(s, identity);
}

static void sSyncWorker(aServer* s) {
  // While replies are due, new requests are looked for this often between
  // the device's packets.
  const uint32_t kSliceMs = 5;
  std::vector<Due> due;
  while (true) {
    Job job;
    bool haveJob = false;
    bool flush = false;
    {
      std::unique_lock<std::mutex> hold(s->jobLock);
      if (due.empty())
        s->jobReady.wait(hold, [s] { return s->stopping || s->flushPending || !s->turns.empty(); });
      if (s->stopping) break;
      if (s->flushPending) {
        s->flushPending = false;
        flush = true;
      } else {
        // The first client in turn whose oldest request can go now: it goes,
        // and the client goes to the back of the line if it has more.
        for (auto turn = s->turns.begin(); turn != s->turns.end(); ++turn) {
          auto queue = s->queues.find(*turn);
          if (sConflicts(due, queue->second.front())) continue;
          std::string identity = std::move(*turn);
          s->turns.erase(turn);
          job = std::move(queue->second.front());
          queue->second.pop_front();
          s->queued--;
          if (queue->second.empty()) s->queues.erase(queue);
          else s->turns.push_back(std::move(identity));
          haveJob = true;
          break;
        }
      }
    }
    if (flush) {
      due.clear();
      aLink_DrainPackets(s->deviceLinkId, sAcceptAll, nullptr);
      aTrace(kTraceServer, "Flushing FIFO\n");
      continue;
    }
    if (haveJob) sSyncJob(s, job, &due);
    // The device's packets: each answers the request it belongs to.
    while (aPacket* reply = aLink_GetFirst(s->deviceLinkId, sAcceptAll, nullptr)) {
      sRouteReply(s, &due, reply);
      aPacket_Destroy(&reply);
    }
    uint64_t now = aTime_GetMonotonicMS();
    for (auto it = due.begin(); it != due.end();) {
      if (now < it->deadlineMs) {
        ++it;
        continue;
      }
      // Not answered in time: the client's own time-out reports it.
      aTrace(kTraceServer, "Failed to AWAIT packet\n");
      it = due.erase(it);
    }
    if (!due.empty() && !haveJob) {
      aPacket* reply = aLink_AwaitFirst(s->deviceLinkId, sAcceptAll, nullptr, kSliceMs);
      if (reply) {
        sRouteReply(s, &due, reply);
        aPacket_Destroy(&reply);
      }
    }
  }
}

// ---- broker -----------------------------------------------------------------------------------

static void sSendJob(aServer* s, const std::string& identity, std::vector<std::string> packets, bool reply = true) {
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
      queue = s->queues.emplace(identity, std::deque<Job>()).first;
      s->turns.push_back(identity);
    }
    Job job;
    job.identity = identity;
    job.packets = std::move(packets);
    job.reply = reply;
    queue->second.push_back(std::move(job));
    s->queued++;
  }
  s->jobReady.notify_one();
}

// A client that is gone (its connection closed) holds nothing any more.
static void sForgetClient(aServer* s, const std::string& identity) {
  sDropRequests(s, identity);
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
  if (!aUEI_isUEIPayload(p)) return false;
  for (auto it = s->pools.begin(); it != s->pools.end();) {
    if (it->second.timeToLive-- <= 0) {
      aTrace(kTraceServer, "setUEIBytes is stale, destroying\n");
      it = s->pools.erase(it);
    } else {
      ++it;
    }
  }
  uint64_t now = aTime_GetMonotonicMS();
  bool opensTransfer = p->dataSize == 28 && sIsTransferMiddle(p) && aUEI_getBytesSequence(p) == 0;
  auto found = s->pools.find(identity);
  if (found != s->pools.end()) {
    Pool& pool = found->second;
    bool next = aUEI_getBytesSequence(p) == ((pool.lastSequence + 1) & ueiBYTES_SEQUENCE_MASK);
    if (!next && opensTransfer) {
      // The client gave up its transfer (a sequence error, a time-out) and
      // starts it again: what it sent before must not be mixed into this one.
      aTrace(kTraceServer, "setUEIBytes restarted\n");
      Pool fresh;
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
    if (sIsTransferMiddle(p)) {
      pool.lastSequence = aUEI_getBytesSequence(p);
      return true;
    }
    aTrace(kTraceServer, "UEIBytes\n");
    sSendJob(s, identity, pool.packets);
    s->pools.erase(found);
    return true;
  }
  if (opensTransfer) {
    Pool pool;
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

static void sBrokerBeacon(aServer* s) {
  char* sender = zstr_recv(s->discovery);
  zframe_t* content = sender ? zframe_recv(s->discovery) : nullptr;
  bool request = content && zframe_size(content) >= strlen(aSERVER_BEACON_REQUEST) &&
                 memcmp(zframe_data(content), aSERVER_BEACON_REQUEST, strlen(aSERVER_BEACON_REQUEST)) == 0;
  zstr_free(&sender);
  zframe_destroy(&content);
  if (!request || s->beaconPublishing) return;
  if (!s->model) {
    aTrace(kTraceServer, "Discovery not allowed (beacon), model not set.\n");
    return;
  }
  linkSpec spec;
  sCreateNetworkSpec(s, &spec);
  zsock_send(s->discovery, "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMs);
  s->beaconPublishing = true;
  s->beaconStartedMs = aTime_GetMonotonicMS();
}

static void sBrokerWorker(aServer* s) {
  const size_t kBurst = 64;  // requests taken before the rest gets a turn
  std::vector<std::string> message;
  while (!s->stopping) {
    struct pollfd extra[2] = {{zsock_fd(s->monitor), POLLIN, 0},
                              {s->discoveryIsBeacon ? zsock_fd(s->discovery) : -1, POLLIN, 0}};
    aSharedSocket_Wait(s->frontendShared, extra, 2, aSERVER_DEVICE_CHECK_MS);
    if (s->stopping) break;
    sCheckDevice(s);
    uint64_t now = aTime_GetMonotonicMS();
    if (s->beaconPublishing && now - s->beaconStartedMs > kBeaconPublishMs) {
      zstr_sendx(s->discovery, "SILENCE", nullptr);
      s->beaconPublishing = false;
      aTrace(kTraceServer, "Beacon silenced\n");
    }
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
    // The beacon's socket is the broker's alone; after any use of it, what
    // it holds is taken until nothing is left, so its descriptor can be
    // slept on again.
    if (s->discoveryIsBeacon)
      while (zsock_events(s->discovery) & ZMQ_POLLIN) sBrokerBeacon(s);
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

// ---- discovery --------------------------------------------------------------------------------

static void sMulticastResponder(zsock_t* pipe, void* argument) {
  aServer* s = static_cast<aServer*>(argument);
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  for (int k = 0; k < aSERVER_DISCOVERY_PORTS && !sender; ++k) {
    receiver = aMulticast_Create(kLoopback, aSERVER_DISCOVERY_GROUP, uint16_t(aSERVER_DISCOVERY_REQUEST_PORT + k), false);
    if (!receiver) continue;
    sender = aMulticast_Create(kLoopback, aSERVER_DISCOVERY_GROUP, uint16_t(aSERVER_DISCOVERY_REPLY_PORT + k), true);
    if (!sender) aMulticast_Destroy(&receiver);
    else aTrace(kTraceServer, "Discovery port offset: %d\n", k);
  }
  s->discoveryReady = sender != nullptr;
  zsock_signal(pipe, 0);
  // Waits on the pipe and the request socket together, so that a stop is
  // seen at once.
  zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, aMulticast_GetFd(receiver), ZMQ_POLLIN, 0}};
  while (true) {
    int ready = zmq_poll(items, sender ? 2 : 1, kPollMs);
    if (ready < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) break;
    if (!(items[1].revents & ZMQ_POLLIN)) continue;
    uint8_t request[8];
    int n = aMulticast_Receive(receiver, request, sizeof request);
    uint32_t magic = 0;
    memcpy(&magic, request, sizeof magic);
    if (n != 4 || magic != aSERVER_DISCOVERY_MAGIC) continue;
    aTrace(kTraceServer, "We got the multicast magic value\n");
    if (!s->model) {
      aTrace(kTraceServer, "Discovery not allowed (Multicast), model not set.\n");
      continue;
    }
    linkSpec spec;
    sCreateNetworkSpec(s, &spec);
    aMulticast_Send(sender, &spec, sizeof spec);
  }
  aMulticast_Destroy(&receiver);
  aMulticast_Destroy(&sender);
}

static bool sCreateBeacon(aServer* s) {
  char dotted[16];
  if (!aDiscovery_ConvertIPv4Interface(s->interface, dotted, sizeof dotted)) return false;
  if (!zBeaconInterface_setAndLock(dotted)) return false;
  s->discovery = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (s->discovery) {
    zsock_send(s->discovery, "si", "CONFIGURE", aSERVER_BEACON_PORT);
    host = zstr_recv(s->discovery);
  }
  zBeaconInterface_unlock();
  if (!host || !*host) {
    zstr_free(&host);
    zactor_destroy(&s->discovery);
    return false;
  }
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) == 1) s->advertisedAddress = address.s_addr;
  zstr_free(&host);
  zsock_send(s->discovery, "sb", "SUBSCRIBE", aSERVER_BEACON_REQUEST, strlen(aSERVER_BEACON_REQUEST));
  zsock_set_rcvtimeo(s->discovery, 100);
  s->discoveryIsBeacon = true;
  s->discoveryReady = true;
  return true;
}

// ---- life cycle -------------------------------------------------------------------------------

static std::once_flag sZsysOnce;

void aServer_InitZsys() {
  // CZMQ would catch SIGINT and SIGTERM for itself and only set a flag; the
  // programs using this library keep the signals' usual meaning instead.
  std::call_once(sZsysOnce, [] {
    zsys_handler_set(nullptr);
    zsys_init();
    // CZMQ closes every socket at exit; the threads of a client link or a
    // server still open would then fail on theirs (CZMQ aborts the process
    // there). Registered after CZMQ's own handler, this runs before it and
    // stops them first.
    atexit(aLinkTable_CloseSharedLinks);
  });
}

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
    sAppendPacket(&s->streamInbox, packet);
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
  aServer_InitZsys();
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
  if (ok && beacon) ok = sCreateBeacon(s);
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
  if (ok && !beacon) {
    s->discovery = zactor_new(sMulticastResponder, s);
    ok = s->discovery && s->discoveryReady;
  }
  if (ok) {
    try {
      s->broker = std::thread(sBrokerWorker, s);
      s->sync = std::thread(sSyncWorker, s);
    } catch (const std::system_error&) {
      ok = false;
    }
  }
  if (ok) {
    ok = aLink_InstallUserPacketFilter(s->deviceLinkId, sStreamingPacketFilter, s) == aErrNone;
    // Stream packets that came before the filter would be taken for replies.
    aLink_DrainPackets(s->deviceLinkId, sAcceptAll, nullptr);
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
  if (s->started) {
    aLinkRef link = aLinkTable_GetLink(s->deviceLinkId);
    if (link && link->filterMutex) {
      aMutex_Lock(link->filterMutex);
      if (link->userFilterRef == s) {
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
      }
      aMutex_Unlock(link->filterMutex);
    }
  }
  {
    std::lock_guard<std::mutex> hold(s->jobLock);
    s->stopping = true;
  }
  s->jobReady.notify_all();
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
  }
  s->jobReady.notify_one();
  return aErrNone;
}

aErr aServer_GetSpec(aServer* s, linkSpec* spec) {
  if (!s || !spec) return aErrParam;
  sCreateNetworkSpec(s, spec);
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
