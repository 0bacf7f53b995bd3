// What the files of class Link share and nobody else sees: the object
// layer's time-outs and transfer sizes, the per-link state (Link::impl) with
// its registry of streamed values and callback worker, and the few packet
// helpers every kind of request uses. Not for users of the library.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "aLogger.h"

namespace Torvelin {
namespace Vantorium {
namespace link_internal {

// How long a request waits for its reply; a reply with a large payload
// (a byte value longer than kLargePayload) gets longer. A link server waits
// for the device as long as its clients do (see Link.cpp).
constexpr uint64_t kReplyTimeoutMs = 1000;
constexpr uint64_t kLargeReplyTimeoutMs = 4000;
constexpr size_t kLargePayload = 1000;
constexpr uint64_t kSlotOpenTimeoutMs = 3000;
constexpr uint16_t kCallbackQueueCapacity = 500;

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

inline bool sValidModule(uint8_t module) { return module != 0 && (module & 1) == 0; }

// A packet for the link engine; null when none can be made.
aPacket* sNewPacket(uint8_t address, uint8_t length, const uint8_t* data);
// Queues one packet on the link.
aErr sPut(uint32_t linkId, uint8_t address, uint8_t length, const uint8_t* data);
// The reply to a single-packet UEI request: matches the module, command,
// option and index of the record and decodes the value into it.
bool sUEIFilter(const aPacket* packet, void* reference);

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

}  // namespace link_internal

struct Link::impl {
  Link* owner;
  uint32_t linkId = 0;
  aLogger* logger = nullptr;
  aEtherConfig config;
  std::map<uint64_t, link_internal::StreamEntry> streams;
  std::thread worker;
  LocklessQueue_SPSC<link_internal::asyncPacket> queue{link_internal::kCallbackQueueCapacity};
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
  // Waits for the device link id's first exchange (the device answers the
  // identity query): aErrTimeout after kFirstExchangeMs (TCP/IP; longer on
  // USB and serial lines), aErrCancel once the
  // process cancels its connects.
  aErr awaitFirstExchange(uint32_t id);
  aErr waitForLink(uint16_t polls);
  aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
  aErr installStreamFilter(bool enable);
  void stopWorker();
  void queueAsyncCallback(const link_internal::StreamEntry& entry, const aPacket* packet);
  void asyncWork(std::shared_ptr<StopSignal> signal);
  void removeStreams(uint64_t key);
  void stopModuleStreams();
  aErr checkSerialNumber(uint32_t expected);
  static void readDebugBuffer(aFile* file, uint32_t ref);
};

}  // namespace Vantorium
}  // namespace Torvelin
