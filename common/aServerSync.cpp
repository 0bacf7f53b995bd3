// The link server's sync worker: takes the clients' requests from the broker
// in turns, sends them to the device, and hands each packet the device sends
// back straight to the client whose request it answers. It is the only
// reader of the device link's receive queue while the server runs. A request
// waits only while another of the same address and command is due, so a
// module that never answers holds up nobody else.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aLink.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aTrace.h"

namespace {

const uint64_t kReplyWaitMs = aSERVER_REPLY_WAIT_MS;
const uint8_t kCmdSlot = 4;  // store slots; sub-commands 3 and 4 open one
// While replies are due and the device link is not running, it is looked at
// this often.
const uint64_t kLinkDownLookMs = 10;

// Replies carry no request number: the device answers from the address
// asked, with the command byte of the request first (a module address query,
// to cmdMAGIC, is answered by an empty packet). So a request waits to be
// sent only while another one of the same address and command is due; any
// other goes to the device at once, and a module that never answers holds up
// nobody else. The requests due (aServer::due) are kept under jobLock.

// What a job waits for: the address and command of its last packet; false
// when it waits for nothing.
bool sDueKey(const aServerJob& job, uint8_t* address, uint8_t* command) {
  if (!job.reply || job.packets.empty()) return false;
  const std::string& last = job.packets.back();
  aPacket packet{};
  if (aServer_ParseClientFrame(reinterpret_cast<const uint8_t*>(last.data()), last.size(), &packet) != aErrNone)
    return false;
  if (packet.address == cmdFORCEROUTE || aServer_IsTransferMiddle(&packet)) return false;
  *address = packet.address;
  *command = packet.dataSize ? packet.data[0] : 0;
  return true;
}

// As long as the client waits, and the margin: a store slot open and a byte
// value above aSERVER_LARGE_PAYLOAD bytes sent in one job take longer.
uint64_t sReplyWaitMs(const aServerJob& job) {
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

bool sSameKey(const aServerDue& d, uint8_t address, uint8_t command) {
  return d.address == address && (address == cmdMAGIC || d.command == command);
}

// The request a device packet answers: the oldest due one from its address
// with its command (an empty packet answers the oldest module address query).
aServerDue* sMatchDue(std::vector<aServerDue>& due, const aPacket* p) {
  for (aServerDue& d : due) {
    if (p->dataSize == 0) {
      if (d.address == cmdMAGIC) return &d;
    } else if (d.address == p->address && d.command == p->data[0]) {
      return &d;
    }
  }
  return nullptr;
}

// What the worker waits on while replies are due: nothing new to look at
// since it last looked.
struct NothingNew {
  aServer* server;
  uint64_t seen;
};

bool sNothingNew(void* context) {
  NothingNew* n = static_cast<NothingNew*>(context);
  return n->server->jobSignals.load() == n->seen;
}

}  // namespace

// A request waits while another client's request of the same address and
// command is due: the replies could not be told apart. One of the same
// client goes (replies of the same address and command reach that client in
// the device's order either way), up to aSERVER_CLIENT_QUEUE_MAX due at once
// per client, so that a client flooding a module that never answers keeps
// only that many at the device.
bool aServer_JobMustWait(const aServer* s, const aServerJob& job) {
  uint8_t address = 0, command = 0;
  if (!sDueKey(job, &address, &command)) return false;
  size_t own = 0;
  for (const aServerDue& d : s->due) {
    if (d.identity == job.identity) {
      if (++own >= aSERVER_CLIENT_QUEUE_MAX) return true;
    } else if (sSameKey(d, address, command)) {
      return true;
    }
  }
  return false;
}

// The packets go to the device in order; a job that names a client and waits
// for a reply becomes due.
static void sSyncJob(aServer* s, const aServerJob& job) {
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
  aServerDue d;
  if (putFailed || !sDueKey(job, &d.address, &d.command)) {
    aTrace(kTraceServer, "don't wait on this packet\n");
    return;
  }
  d.identity = job.identity;
  d.deadlineMs = aTime_GetMonotonicMS() + sReplyWaitMs(job);
  std::lock_guard<std::mutex> hold(s->jobLock);
  s->due.push_back(std::move(d));
}

// Hands a device packet to the client whose request it answers; a packet that
// answers nothing due (a late answer to a request given up, or one nobody
// asked for) is dropped. True when a request is answered (no longer due).
static bool sRouteReply(aServer* s, aPacket* reply) {
  std::string identity, replies;
  {
    std::lock_guard<std::mutex> hold(s->jobLock);
    aServerDue* d = sMatchDue(s->due, reply);
    if (!d) {
      aTrace(kTraceServer, "Dropped a packet that answers no request\n");
      return false;
    }
    aServer_AppendPacket(&d->replies, reply);
    if (aServer_IsTransferMiddle(reply)) return false;  // more of it follows
    identity = std::move(d->identity);
    replies = std::move(d->replies);
    s->due.erase(s->due.begin() + (d - s->due.data()));
  }
  aSocketPart parts[2] = {{identity.data(), identity.size()}, {replies.data(), replies.size()}};
  aErr err = aSharedSocket_Send(s->frontendShared, parts, 2);
  if (err != aErrNone) aTrace(kTraceServer, "Failed to send packet out! (%d)\n", int(err));
  // A client that has gone waits for nothing more; the broker forgets the
  // rest of what it held when it sees the connection close.
  if (err == aErrNotFound) aServer_DropRequests(s, identity);
  return true;
}

// Forgets the requests not answered in time (the client's own time-out
// reports them); *expired tells whether there were any. Returns when the next
// one still due is overdue, or 0 when none is due.
static uint64_t sExpireDue(aServer* s, bool* expired) {
  std::lock_guard<std::mutex> hold(s->jobLock);
  uint64_t now = aTime_GetMonotonicMS(), next = 0;
  for (auto it = s->due.begin(); it != s->due.end();) {
    if (now < it->deadlineMs) {
      if (next == 0 || it->deadlineMs < next) next = it->deadlineMs;
      ++it;
      continue;
    }
    aTrace(kTraceServer, "Failed to AWAIT packet\n");
    it = s->due.erase(it);
    *expired = true;
  }
  return next;
}

void aServerSync_Run(aServer* s) {
  while (true) {
    aServerJob job;
    bool haveJob = false;
    bool flush = false;
    uint64_t seen = 0;
    {
      std::unique_lock<std::mutex> hold(s->jobLock);
      if (s->due.empty())
        s->jobReady.wait(hold, [s] { return s->stopping || s->flushPending || !s->turns.empty(); });
      if (s->stopping) break;
      seen = s->jobSignals.load();
      if (s->flushPending) {
        s->flushPending = false;
        s->due.clear();
        flush = true;
      } else {
        // The first client in turn whose oldest request can go now: it goes,
        // and the client goes to the back of the line if it has more.
        for (auto turn = s->turns.begin(); turn != s->turns.end(); ++turn) {
          auto queue = s->queues.find(*turn);
          if (aServer_JobMustWait(s, queue->second.front())) continue;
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
      aLink_DrainPackets(s->deviceLinkId, aServer_AcceptAll, nullptr);
      aTrace(kTraceServer, "Flushing FIFO\n");
      continue;
    }
    if (haveJob) sSyncJob(s, job);
    // The device's packets: each answers the request it belongs to.
    bool settled = false;  // a request no longer due: one held back by it may go now
    while (aPacket* reply = aLink_GetFirst(s->deviceLinkId, aServer_AcceptAll, nullptr)) {
      settled |= sRouteReply(s, reply);
      aPacket_Destroy(&reply);
    }
    uint64_t next = sExpireDue(s, &settled);
    if (next == 0 || haveJob || settled) continue;
    // Replies are due: sleep until the device sends a packet, the next reply
    // is overdue, or a request that can go, a flush or the stop is queued.
    NothingNew nothingNew{s, seen};
    uint64_t now = aTime_GetMonotonicMS();
    uint64_t waitMs = next > now ? next - now : 0;
    if (aLink_GetStatus(s->deviceLinkId) != kLinkStateRunning) {
      // A wait on a link that is not running ends at once. It may be
      // resynchronising, with answers still to come once it runs again (the
      // broker tells the clients if it stays away): look again shortly.
      std::unique_lock<std::mutex> hold(s->jobLock);
      s->jobReady.wait_for(hold, std::chrono::milliseconds(std::min<uint64_t>(waitMs, kLinkDownLookMs)),
                           [&] { return !sNothingNew(&nothingNew); });
      continue;
    }
    aPacket* reply =
        aLink_AwaitFirstWhile(s->deviceLinkId, aServer_AcceptAll, nullptr, waitMs, sNothingNew, &nothingNew);
    if (reply) {
      sRouteReply(s, reply);
      aPacket_Destroy(&reply);
    }
  }
}
