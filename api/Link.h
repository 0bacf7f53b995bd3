// One connection to a device and what the object layer keeps per connection:
// how to reach the device, the link-sharing configuration, the link engine's
// id of the open connection and the registry of streamed values. Carries UEI
// requests, raw command packets, store slot and factory data transfers, and
// hands streamed samples to callbacks on a thread of its own.
//
// Threads: a Link (and the Module and entities over it) is used from one
// thread at a time; the stream callbacks run on the Link's own thread
// (streamCallback says what they may do). Functions that wait for a device
// say for how long; the others return at once. Nothing a Link returns has to
// be freed by the caller; the packets handed to callbacks are the Link's.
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

  // A link to the device the specifier names (a copy is kept), or without
  // one (the second form: set it, or discover, before connecting). name
  // (may be null) is only kept for getName. Nothing is connected yet.
  Link(linkSpec spec, const char* name);
  explicit Link(const char* name);
  // Disconnects (see disconnect) and frees everything.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The link-sharing configuration. getConfig: aErrParam for a null out.
  // setConfig: aErrMode while connected.
  aErr getConfig(aEtherConfig* out) const;
  aErr setConfig(aEtherConfig config);
  // A copy of the specifier into *out. aErrNotFound when there is none yet;
  // aErrParam for a null out.
  aErr getLinkSpecifier(linkSpec* out) const;
  // Keeps a copy. aErrBusy while connected; aErrMemory when memory runs out.
  aErr setLinkSpecifier(linkSpec spec);
  // The name given at construction (the Link's own storage), or null.
  const char* getName() const;

  // Discovery on the transport (aDiscovery.h: USB, TCPIP's UDP request,
  // the link servers), then connect to the device with this serial number
  // (0: the first of this model; model 0: any). With the configuration's
  // fallback, USB and TCPIP that fail try once more as AETHER (and AETHER as
  // USB). Blocks for the discovery (up to about 10 s for TCPIP) and the
  // connection (below). aErrNotFound when no device answered; else as connect.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
  // Connects to the device the specifier names, without discovery. Blocks
  // while the link is made: for USB the device's handshake (aLinkTable.h's
  // aLink_CreateUSB), for TCPIP the connect (aSOCKET_CONNECT_TIMEOUT_MS); with sharing
  // on, then until the device answers through the new link server (5 s
  // for TCPIP, 15 s for the others). aErrConnection when already connected
  // or the link did not come up; aErrConfiguration without a specifier or
  // for the AETHER types with sharing off; aErrMode for an unknown type;
  // the stream's cause (aStream.h: aErrTimeout, aErrNotFound, aErrBusy,
  // aErrPermission, aErrCancel...); aErrNotFound when a TCPIP device reports
  // another serial number than the specifier's.
  aErr connect();
  // Shares other's connection (a routing module's link) for a module on its
  // bus: returns at once. aErrInitialization when other is not connected;
  // aErrConnection when this link is; aErrConfiguration without a specifier.
  aErr connectThroughLinkModule(Link& other);
  // Whether the connection is up and running (no blocking).
  bool isConnected() const;
  // The link engine's kLinkState... value of the connection (aLink.h).
  uint32_t getStatus() const;
  // Stops the streams this link enabled on its modules (waiting at most 1 s
  // for their answers), stops the callback thread (waiting for a callback
  // under way) and gives the connection up; the engine's link ends with its
  // last user. Always aErrNone. Not from a stream callback.
  aErr disconnect();
  // Makes the connection anew (aLink_Reset: blocks up to
  // aLINK_RESET_LIMIT_MS). Always aErrNone; isConnected tells the outcome.
  aErr reset();
  // True while the connection is published through a link server.
  bool isShared() const;

  // Asks the link for the address of the module it reaches (an identity
  // query, answered within 1 s). aErrParam for a null address;
  // aErrConnection when not connected; aErrTimeout when nothing answered.
  aErr getModuleAddress(uint8_t* address);

  // UEI requests and raw packets. These may be called from one thread at a
  // time (the one using the Link); replies are awaited with a deadline. All
  // give aErrConnection when not connected and aErrParam for a module
  // address that is 0 or odd; a packet that cannot be made is aErrResource.

  // Sends a request; the byte form (UEI_BYTES) goes out in chunks of
  // ueiBYTES_CHUNK bytes. Does not wait for a reply. aErrParam for a record
  // type that is none of the five, or null bytes with a length; else the
  // queueing's code (aLink_PutPacket).
  aErr sendUEI(uei request);
  // The same with a sub-index byte before the value (not for UEI_BYTES: aErrParam).
  aErr sendUEI(uei request, uint8_t subindex);
  // Waits for the reply that matches and decodes it into *reply: up to 1 s,
  // 4 s for a byte reply longer than 1000 bytes. A module's error reply is
  // not a failure here: *reply then has the error bit set in its specifier
  // and the module's code in value.byteValue. aErrParam for a null reply or
  // filter; aErrTimeout when no reply came.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply,
                  aPacketFilter filter);
  // Drops the replies of this value still queued (late answers), without waiting.
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  // Sends [command, the length bytes] to the module. aErrParam for more
  // than 27 bytes or null data with a length.
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // Waits up to 1 s for the first packet whose first *length data bytes
  // equal match; then *length is its data length and data (28 bytes of
  // room, aPACKET_MAX_DATA) receives all its data bytes. aErrParam for a
  // null length or data, a null match with a length, or a length above 28;
  // aErrTimeout when none came.
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);

  // Store slots and factory data: transfers of many request-and-reply
  // pairs, each reply awaited up to 1 s (opening a slot up to 3 s), so they
  // block for as long as the transfer lasts. All give aErrConnection when
  // not connected, aErrParam for a module address that is 0 or odd,
  // aErrTimeout when a reply does not come, and the module's code when it
  // refuses.

  // Writes length bytes into a slot, after asking its capacity: more than
  // it holds is aErrOverrun and leaves the slot as it was. aErrParam for
  // null data; aErrMedia when the slot cannot be opened; aErrIO when a
  // chunk's checksum comes back wrong.
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
  // Reads a slot into the caller's buffer of capacity bytes; *unloaded gets
  // the count stored. aErrOverrun when the slot holds more (the buffer then
  // holds its first capacity bytes). aErrParam for a null buffer or
  // unloaded; aErrMedia when the slot cannot be opened; aErrUnknown for a
  // reply without data.
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                       size_t* unloaded);
  // The bytes a slot holds now, or can hold, into *size / *capacity.
  // aErrParam for a null output; aErrUnknown for a reply of another form.
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  // Reads the factory data of a kind (0 to 15) into the caller's buffer of
  // capacity bytes; *received gets the count. aErrParam for a null buffer
  // or received or a larger kind; aErrOverrun when the data does not fit;
  // aErrUnknown for a reply too short to be one.
  aErr getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* received);
  // Writes length bytes (at most 65535) as the factory data of a kind.
  // aErrParam for null data with a length, a longer length or a kind above
  // 15; aErrSize for a reply of the wrong size.
  aErr setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length);

  // Writes the connection's traffic as text lines into the file at path,
  // from a thread of its own. aErrConfiguration when not connected;
  // aErrParam for a null path; aErrIO when the writer cannot be started;
  // aErrResource when the engine's log cannot be made.
  aErr enablePacketLog(const char* path);
  // Stops the log. aErrConfiguration when not connected.
  aErr disablePacketLog();
  // Pooled sending (aLink_EnablePooledPackets). aErrConnection when not connected.
  aErr enablePooledPackets(bool pooled);

  // Streams. Registering (enable true) or ending a registration asks the
  // module, and waits up to 1 s for its answer; module, command, option,
  // index 255 mean any. The callback runs on the Link's callback thread
  // (see streamCallback). aErrParam for an odd module address, or an index
  // above 31 or an option above 63 that is not 255; aErrConnection when not
  // connected; aErrTimeout when the module does not answer; the module's
  // code when it refuses (the registration is then undone).
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                              streamCallback callback, void* ref);
  // registerStreamCallback without a callback: the values are only kept.
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  // Asks the module whether it streams (*state non-zero), waiting up to 1 s.
  // aErrParam for a null state; else as receiveUEI, or the module's code.
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  // The last value streamed for the exact key, without asking the module.
  // aErrParam for a null value; aErrNotFound when none was kept;
  // aErrStreamStale (with *value written) when it was already read.
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                      uint32_t* value);
  // Lists the kept values whose keys match (255: any) into the caller's
  // entries, at most capacity; *count gets how many. aErrConnection when not
  // connected; aErrParam for null entries or count or a capacity of 0;
  // aErrOverrun when more match than fit (the first capacity are listed).
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* count);
  // The registered keys that match (255: any); lock false only from code
  // that already holds the Link's stream lock (its own).
  std::list<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                             uint8_t subindex, bool lock);

  // Stream keys and samples: pure functions, any thread, no blocking.

  // The five elements packed into one key, and one element back.
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
  // Whether the packet is a value the module streams (aUEI_isStreamPacket).
  static bool isStreamPacket(const aPacket* packet);
  // The kind of stream packet into *kind; false (kind NONE) when it is none.
  static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind);
  static bool isSubindexType(STREAM_PACKET kind);
  // Whether the packet is one complete sample of a scalar kind.
  static bool isStreamSample(const aPacket* packet);
  // A sample's time stamp (the module's clock), value and sub-index (0
  // without one) into the non-null outputs. aErrPacket for a packet that is
  // no complete sample; aErrSize for a byte-value stream packet (it holds
  // no single value).
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
  // The time stamp's high and low 32 bits into the non-null outputs.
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
