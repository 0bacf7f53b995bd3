#include "aPacketFifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct aPacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
typedef std::unique_ptr<aPacket, aPacketDeleter> PacketPtr;

// One queued entry: its sequence number within the FIFO and its own copy of
// the packet.
class SerialPacket {
 public:
  SerialPacket(int64_t id, PacketPtr packet) : id_(id), packet_(std::move(packet)) {}
  int64_t getId() const { return id_; }
  const aPacket* getPacket() const { return packet_.get(); }

 private:
  int64_t id_;
  PacketPtr packet_;
};

struct packetFifo {
  std::deque<SerialPacket> queue;
  std::condition_variable waiters;
  std::mutex lock;
  std::atomic<bool> alive{true};
  // Sequence number of the oldest queued entry, or of the next one when the
  // queue is empty. A filtered wait starts looking here.
  std::atomic<int64_t> windowStart{0};
  std::atomic<int64_t> nextId{0};
  size_t sleeping = 0;  // threads asleep in a wait, under lock

  void syncWindow() { windowStart = queue.empty() ? nextId.load() : queue.front().getId(); }
  void clearAndSyncWindow() {
    queue.clear();
    windowStart = nextId.load();
  }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator at) {
    queue.erase(at);
    syncWindow();
  }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator from, std::deque<SerialPacket>::iterator to) {
    queue.erase(from, to);
    syncWindow();
  }
};
typedef std::shared_ptr<packetFifo> FifoRef;

std::map<uint64_t, FifoRef> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;
std::atomic<uint64_t> gpSequentialId{1};

FifoRef sLookup(uint64_t id) {
  std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
  auto it = gpPacketFifoDictionary.find(id);
  return it == gpPacketFifoDictionary.end() ? FifoRef() : it->second;
}

// Copies the entry's packet out and only then removes the entry, so a failed
// copy leaves the queue as it was. Called with the FIFO's lock held.
aPacket* _stealPacketFromFifo(packetFifo& fifo, std::deque<SerialPacket>::iterator at) {
  aPacket* copy = aPacket_Copy(at->getPacket());
  if (copy) fifo.eraseAndSyncWindow(at);
  return copy;
}

typedef std::chrono::steady_clock Clock;

Clock::time_point sDeadline(uint64_t timeoutMs) {
  // Clamp so that "wait forever" values do not overflow the clock.
  const uint64_t kMaxMs = uint64_t(1) << 40;
  return Clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kMaxMs));
}

// Finds the first entry after lastSeen that the filter selects, offering each
// entry at most once: lastSeen only moves forward. Sequence numbers increase
// along the queue, so entries already offered are skipped by a binary search.
std::deque<SerialPacket>::iterator sEvaluate(packetFifo& fifo, int64_t& lastSeen, aPacketFilter filter,
                                             void* reference) {
  auto it = std::upper_bound(fifo.queue.begin(), fifo.queue.end(), lastSeen,
                             [](int64_t seen, const SerialPacket& e) { return seen < e.getId(); });
  for (; it != fifo.queue.end(); ++it) {
    lastSeen = it->getId();
    if (filter(it->getPacket(), reference)) return it;
  }
  return it;
}

aPacket* _waitUntilProcIsSatisfied(uint64_t id, aPacketFilter filter, void* reference, uint64_t timeoutMs,
                                   bool wait, aPacketFifoKeepWaiting keepWaiting = nullptr,
                                   void* context = nullptr) {
  FifoRef fifo = sLookup(id);
  if (!fifo || !filter) return nullptr;
  Clock::time_point deadline = wait ? sDeadline(timeoutMs) : Clock::time_point();
  try {
    std::unique_lock<std::mutex> guard(fifo->lock);
    int64_t lastSeen = fifo->windowStart - 1;
    for (;;) {
      auto found = sEvaluate(*fifo, lastSeen, filter, reference);
      if (found != fifo->queue.end()) return _stealPacketFromFifo(*fifo, found);
      if (!wait || !fifo->alive || (keepWaiting && !keepWaiting(context))) return nullptr;
      ++fifo->sleeping;
      std::cv_status woke = fifo->waiters.wait_until(guard, deadline);
      --fifo->sleeping;
      if (woke == std::cv_status::timeout) {
        found = sEvaluate(*fifo, lastSeen, filter, reference);
        return found != fifo->queue.end() ? _stealPacketFromFifo(*fifo, found) : nullptr;
      }
    }
  } catch (...) {
    return nullptr;
  }
}

bool sSelectAll(const aPacket*, void*) { return true; }

}  // namespace

uint64_t aPacketFifo_Create() {
  try {
    uint64_t id = gpSequentialId++;
    if (id == 0) id = gpSequentialId++;
    auto fifo = std::make_shared<packetFifo>();
    std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
    gpPacketFifoDictionary.emplace(id, std::move(fifo));
    return id;
  } catch (...) {
    return 0;
  }
}

aErr aPacketFifo_Destroy(uint64_t* id) {
  if (!id) return aErrParam;
  try {
    FifoRef fifo;
    {
      std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
      auto it = gpPacketFifoDictionary.find(*id);
      if (it == gpPacketFifoDictionary.end()) return aErrParam;  // an id that names no FIFO, as in a put
      fifo = std::move(it->second);
      gpPacketFifoDictionary.erase(it);
    }
    {
      std::lock_guard<std::mutex> guard(fifo->lock);
      fifo->clearAndSyncWindow();
      fifo->alive = false;
    }
    fifo->waiters.notify_all();
    *id = 0;
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

size_t aPacketFifo_GetLength(uint64_t id) {
  FifoRef fifo = sLookup(id);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  return fifo->queue.size();
}

size_t aPacketFifo_GetSleepers(uint64_t id) {
  FifoRef fifo = sLookup(id);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  return fifo->sleeping;
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet) {
  if (!aPacket_IsValid(packet)) return aErrParam;
  FifoRef fifo = sLookup(id);
  if (!fifo) return aErrParam;
  PacketPtr copy(aPacket_Copy(packet));
  if (!copy) return aErrParam;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> guard(fifo->lock);
    int64_t seq = fifo->nextId++;
    try {
      fifo->queue.emplace_back(seq, std::move(copy));
    } catch (...) {
      fifo->syncWindow();
      return aErrResource;
    }
    fifo->syncWindow();
    if (fifo->queue.size() > aPACKETFIFO_MAX_ENTRIES) {
      // The reader has stopped: start again empty rather than grow without
      // bound, and tell the producer that packets were dropped.
      fifo->clearAndSyncWindow();
      overflow = true;
    }
  }
  if (overflow) return aErrOverrun;
  fifo->waiters.notify_all();
  return aErrNone;
}

aPacket* aPacketFifo_Get(uint64_t id) { return _waitUntilProcIsSatisfied(id, sSelectAll, nullptr, 0, false); }

aPacket* aPacketFifo_Await(uint64_t id, uint64_t timeoutMs) {
  return _waitUntilProcIsSatisfied(id, sSelectAll, nullptr, timeoutMs, true);
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, void* reference) {
  return _waitUntilProcIsSatisfied(id, filter, reference, 0, false);
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, void* reference, uint64_t timeoutMs) {
  return _waitUntilProcIsSatisfied(id, filter, reference, timeoutMs, true);
}

aPacket* aPacketFifo_AwaitFirstWhile(uint64_t id, aPacketFilter filter, void* reference, uint64_t timeoutMs,
                                     aPacketFifoKeepWaiting keepWaiting, void* context) {
  return _waitUntilProcIsSatisfied(id, filter, reference, timeoutMs, true, keepWaiting, context);
}

aErr aPacketFifo_WakeWaiters(uint64_t id) {
  FifoRef fifo = sLookup(id);
  if (!fifo) return aErrParam;
  {
    // Taking the lock orders this wake after any waiter's look at its
    // condition: a waiter either saw the change or is already asleep.
    std::lock_guard<std::mutex> guard(fifo->lock);
  }
  fifo->waiters.notify_all();
  return aErrNone;
}

size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, void* reference) {
  FifoRef fifo = sLookup(id);
  if (!fifo || !filter) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  size_t before = fifo->queue.size();
  auto keep = std::stable_partition(fifo->queue.begin(), fifo->queue.end(),
                                    [&](const SerialPacket& e) { return !filter(e.getPacket(), reference); });
  fifo->eraseAndSyncWindow(keep, fifo->queue.end());
  return before - fifo->queue.size();
}
