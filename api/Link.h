// One connection to a device and what the object layer keeps per connection:
// how to reach the device, the link-sharing configuration, the link engine's
// id of the open connection and the registry of streamed values. Carries UEI
// requests, raw command packets, store slot and factory data transfers, and
// hands streamed samples to callbacks on a thread of its own.
#pragma once
#include "aExport.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

#include "aErr.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aUEI.h"

aAPI_BEGIN
namespace Torvelin {
namespace Vantorium {

// Link-sharing configuration. With enabled set (the default) a direct
// connection is published through a link server that the library starts in
// this process (other clients, in this program or others, can then share the
// device) and the link talks to the device as the server's first client; the
// link-server link types connect as clients. The server's port and interface
// are written back here. A program that wants no server sets enabled (and
// usually fallback) false with setConfig before connecting; the link then
// talks to its device directly and the AETHER types are refused with
// aErrConfiguration.
struct aEtherConfig {
  bool enabled = true;
  bool fallback = true;    // discovery that finds nothing on one transport tries the other once
  bool localOnly = true;   // the link server binds to loopback only
  uint16_t port = 0;       // link server port; 0: the server chooses
  uint32_t address = 0x0100007F;  // link server interface, network byte order; also the discovery interface
};

// Called on the link's callback thread with a copy of each stream packet of a
// registered value; the result is ignored. The copy is released when the
// callback returns. One thread per Link runs the callbacks, one at a time in
// the order the samples arrived, while other threads use the Link; samples
// wait in a queue of 499 meanwhile, and those that find it full lose their
// callback (the kept value, getStreamValue, is still updated). So a callback
// should be short: hand the value to another thread rather than make
// requests from it. It may end its own registration (registerStreamCallback
// with enable false); it must not disconnect or destroy the Link or its
// Module.
typedef std::function<uint8_t(const aPacket* packet, void* ref)> streamCallback;

class Link {
 public:
  // Kinds of stream packet.
  enum STREAM_PACKET {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_SUBINDEX_U8 = 5,
    STREAM_PACKET_SUBINDEX_U16 = 6,
    STREAM_PACKET_SUBINDEX_U32 = 7,
  };
  // Elements of a stream key.
  enum STREAM_KEY {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
  };
  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };

  Link(linkSpec spec, const char* name);
  explicit Link(const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  aErr getConfig(aEtherConfig* out) const;
  aErr setConfig(aEtherConfig config);
  aErr getLinkSpecifier(linkSpec* out) const;
  aErr setLinkSpecifier(linkSpec spec);
  const char* getName() const;

  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
  aErr connect();
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  uint32_t getStatus() const;
  aErr disconnect();
  aErr reset();
  // True while the connection is published through a link server.
  bool isShared() const;

  aErr getModuleAddress(uint8_t* address);

  // UEI requests and raw packets.
  aErr sendUEI(uei request);
  aErr sendUEI(uei request, uint8_t subindex);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply,
                  aPacketFilter filter);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);

  // Store slots and factory data.
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                       size_t* unloaded);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  aErr getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* received);
  aErr setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length);

  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();
  aErr enablePooledPackets(bool pooled);

  // Streams.
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                              streamCallback callback, void* ref);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                      uint32_t* value);
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* count);
  std::list<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                             uint8_t subindex, bool lock);

  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
  static bool isStreamPacket(const aPacket* packet);
  static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind);
  static bool isSubindexType(STREAM_PACKET kind);
  static bool isStreamSample(const aPacket* packet);
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
  // Installed in the link engine: consumes stream packets on the receive thread.
  static bool linkStreamFilter(const aPacket* packet, void* impl);

  struct aAPI_HIDDEN impl;

 private:
  impl* m_impl;
};

}  // namespace Vantorium
}  // namespace Torvelin
aAPI_END
