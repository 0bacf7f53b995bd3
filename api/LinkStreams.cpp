// Class Link, streams: asking a module to stream values, the registry of
// streamed values with their latest samples, the packet filter that takes
// stream packets off the receive thread (one dispatcher per shared
// connection, so that links sharing it do not replace each other's), and
// the worker thread that runs the callbacks. Also the stream key and sample
// decoding helpers.
#include "Link.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "LinkInternal.h"
#include "aLink.h"

namespace Torvelin {
namespace Vantorium {

using namespace link_internal;

namespace {
const uint8_t kAny = 255;
// A link going away waits this long, in all, for the module to confirm that
// the streams it enabled have stopped: a dead device must not hold it up.
const uint64_t kStreamStopWaitMs = 1000;
}  // namespace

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
    if (*count >= capacity) return aErrOverrun;
    entries[*count].key = k;
    entries[*count].value = it->second.value;
    ++*count;
  }
  return aErrNone;
}

}  // namespace Vantorium
}  // namespace Torvelin
