// Class Link, transfers: reading and writing a module's store slots (open a
// handle, move the bytes in chunks with a checksum per chunk, close) and its
// factory data (a sequence of chunks of one kind, ended by the byte count).
#include "Link.h"

#include <cstring>

#include "LinkInternal.h"
#include "aLink.h"
#include "aTime.h"

namespace Torvelin {
namespace Vantorium {

using namespace link_internal;

namespace {

// Each write chunk is three header bytes (cmdSLOT, sub-command 7, handle) plus up to 25 data
// bytes, and each factory chunk is two header bytes plus up to 26, so both kinds of packet are at
// most 28 bytes long.
const size_t kSlotChunk = 25;
const size_t kFactoryChunk = 26;
// The factory kind travels in the low four bits beside the transfer flags.
const uint8_t kFactoryKindMax = 0x0F;

// Describes which reply to wait for. Sub-commands up to 4 (the queries and the opens) are matched
// on store and slot. Higher ones (6 read, 7 write, 8 close) are matched on the handle.
struct SlotMatch {
  uint8_t sub, store, slot, handle;
};

// The low seven bits of the second byte must equal the sub-command, so an error reply (bit 7 set)
// is taken too; for example {cmdSLOT, 0x82, store, slot, code} answers a size query. Replies of
// three bytes or fewer are refused, so d[3] is always present.
bool sSlotFilter(const aPacket* packet, void* reference) {
  const SlotMatch* m = static_cast<const SlotMatch*>(reference);
  const uint8_t* d = packet->data;
  if (packet->dataSize <= 3 || d[0] != cmdSLOT || (d[1] & 0x7F) != m->sub) return false;
  if (m->sub <= 4) return d[2] == m->store && d[3] == m->slot;
  return d[2] == m->handle;
}

// Matches on the plain kind, with or without the error bit. The 0x10 and 0x40 flags that requests
// carry are not expected back in the reply.
bool sFactoryFilter(const aPacket* packet, void* reference) {
  uint8_t kind = *static_cast<const uint8_t*>(reference);
  const uint8_t* d = packet->data;
  return packet->dataSize > 1 && d[0] == cmdFACTORY && (d[1] == kind || d[1] == (kind | 0x80));
}

// One raw request and the first reply the filter takes; null on a failed send or no reply.
aPacket* sExchange(uint32_t linkId, uint8_t module, uint8_t length, const uint8_t* data, aPacketFilter filter,
                   void* ref, uint64_t timeoutMs, aErr* sendErr) {
  *sendErr = sPut(linkId, module, length, data);
  // When the send fails, nothing is awaited and sendErr holds the reason. Callers check it before
  // the null pointer, so a failed send is told apart from a silent module.
  if (*sendErr != aErrNone) return nullptr;
  return aLink_AwaitFirst(linkId, filter, ref, timeoutMs);
}

// Opens a slot and gives its handle. A module that does not answer is
// aErrTimeout, as everywhere else; one that answers without a handle
// (refused, or a reply too short to hold one) is aErrMedia.
aErr sOpenSlot(uint32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint8_t* handle) {
  const uint8_t d[] = {cmdSLOT, sub, store, slot};
  SlotMatch m{sub, store, slot, 0};
  aErr err;
  Owned r(sExchange(linkId, module, 4, d, sSlotFilter, &m, kSlotOpenTimeoutMs, &err));
  if (err != aErrNone) return err;
  if (!r.p) return aErrTimeout;
  // The handle is the fifth byte, so an error reply or a reply of four bytes or fewer has none.
  if ((r.p->data[1] & 0x80) || r.p->dataSize < 5) return aErrMedia;
  *handle = r.p->data[4];
  return aErrNone;
}

aErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle) {
  const uint8_t d[] = {cmdSLOT, 8, handle};
  SlotMatch m{8, 0, 0, handle};
  aErr err;
  Owned r(sExchange(linkId, module, 3, d, sSlotFilter, &m, kReplyTimeoutMs, &err));
  if (err != aErrNone) return err;
  if (!r.p) return aErrTimeout;
  // A close reply is exactly four bytes; on an error, the fourth byte is the error code.
  if (r.p->dataSize != 4) return aErrIO;
  if (r.p->data[1] & 0x80) return r.p->data[3];
  return aErrNone;
}

// Sub-command 1 asks for the slot's capacity and 2 for its size (see the callers). A good reply is
// six bytes with a 16-bit value from the fifth byte on.
aErr sSlotQuery(uint32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, size_t* out) {
  const uint8_t d[] = {cmdSLOT, sub, store, slot};
  SlotMatch m{sub, store, slot, 0};
  aErr err;
  Owned r(sExchange(linkId, module, 4, d, sSlotFilter, &m, kReplyTimeoutMs, &err));
  if (err != aErrNone) return err;
  if (!r.p) return aErrTimeout;
  // The error bit is checked before the length, so an error reply of any length gives its fifth
  // byte as the code.
  if (r.p->data[1] & 0x80) return r.p->data[4];
  if (r.p->dataSize != 6) return aErrUnknown;
  *out = aUEI_RetrieveShort(r.p->data + 4);
  return aErrNone;
}

}  // namespace

// ---- store slots ----------------------------------------------------------------------------------

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (!size) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  return sSlotQuery(m_impl->linkId, module, 2, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (!capacity) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  return sSlotQuery(m_impl->linkId, module, 1, store, slot, capacity);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (!data) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  uint32_t id = m_impl->linkId;
  // Opening a slot for writing empties it: data that cannot fit is refused
  // before that, so that the slot keeps what it held.
  size_t capacity = 0;
  aErr err = sSlotQuery(id, module, 1, store, slot, &capacity);
  if (err != aErrNone) return err;
  // For example, 30 bytes for a slot with a capacity of 25 give aErrOverrun, and the slot is never
  // opened.
  if (length > capacity) return aErrOverrun;
  uint8_t handle = 0;
  // Sub-command 4 opens the slot for writing.
  err = sOpenSlot(id, module, 4, store, slot, &handle);
  if (err != aErrNone) return err;
  for (size_t offset = 0; offset < length && err == aErrNone;) {
    // For example, 60 bytes go out as chunks of 25, 25 and 10.
    size_t n = length - offset < kSlotChunk ? length - offset : kSlotChunk;
    // Sized for a full chunk and zero-filled past the header, but only 3 + n bytes are sent.
    uint8_t d[3 + kSlotChunk] = {cmdSLOT, 7, handle};
    memcpy(d + 3, data + offset, n);
    uint8_t sum = 0;
    // The checksum is an 8-bit sum that wraps modulo 256: chunk bytes 200 and 100 give 44. The
    // module must echo it in the reply's fourth byte.
    for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + data[offset + i]);
    SlotMatch m{7, 0, 0, handle};
    err = sPut(id, module, uint8_t(3 + n), d);
    if (err != aErrNone) break;
    // Replies of another length are not the answer to this chunk: keep waiting, within the time-out.
    uint64_t deadline = aTime_GetMonotonicMS() + kReplyTimeoutMs;
    for (;;) {
      uint64_t now = aTime_GetMonotonicMS();
      // The wait is cut to what is left before the one deadline, so skipped replies do not stretch
      // the total time-out.
      Owned r(now < deadline ? aLink_AwaitFirst(id, sSlotFilter, &m, deadline - now) : nullptr);
      if (!r.p) {
        err = aErrTimeout;
        break;
      }
      if (r.p->dataSize != 4) continue;
      if (r.p->data[1] & 0x80) err = r.p->data[3];
      else if (r.p->data[3] != sum) err = aErrIO;
      break;
    }
    // The offset advances even after an error, but the loop condition then ends the transfer.
    offset += n;
  }
  // Once a slot is open it is always closed. The first transfer error is returned in preference to
  // any error from the close.
  aErr closed = sCloseSlot(id, module, handle);
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* unloaded) {
  if (!buffer || !unloaded) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  uint32_t id = m_impl->linkId;
  size_t size = 0;
  aErr err = sSlotQuery(id, module, 2, store, slot, &size);
  if (err != aErrNone) return err;
  uint8_t handle = 0;
  // Sub-command 3 opens the slot for reading; the size was asked first with sub-command 2.
  err = sOpenSlot(id, module, 3, store, slot, &handle);
  if (err != aErrNone) return err;
  // For example, a 40-byte slot and a 30-byte buffer read 30 bytes and then return aErrOverrun
  // with unloaded set to 30.
  size_t want = size < capacity ? size : capacity;
  size_t stored = 0;
  while (stored < want && err == aErrNone) {
    const uint8_t d[] = {cmdSLOT, 6, handle};
    SlotMatch m{6, 0, 0, handle};
    Owned r(sExchange(id, module, 3, d, sSlotFilter, &m, kReplyTimeoutMs, &err));
    if (err != aErrNone) break;
    if (!r.p) {
      err = aErrTimeout;
    } else if (r.p->dataSize <= 3) {
      err = aErrUnknown;
    } else if (r.p->data[1] & 0x80) {
      err = r.p->data[3];
    } else {
      // Each sub-command 6 reply carries the next bytes after its three header bytes. Anything
      // past what the buffer still wants is dropped.
      size_t n = size_t(r.p->dataSize - 3);
      if (n > want - stored) n = want - stored;
      memcpy(buffer + stored, r.p->data + 3, n);
      stored += n;
    }
  }
  aErr closed = sCloseSlot(id, module, handle);
  if (err == aErrNone) err = closed;
  if (err != aErrNone) return err;
  *unloaded = stored;
  return capacity < size ? aErrOverrun : aErrNone;
}

// ---- factory data ---------------------------------------------------------------------------------

namespace {

// Ends a factory transfer with the byte count as two big-endian bytes, tagged with kind 0x20. Only
// a three-byte error reply yields an error code; any other reply counts as success.
aErr sFactoryEnd(uint32_t linkId, uint8_t module, size_t count) {
  const uint8_t d[] = {cmdFACTORY, 0x20, uint8_t(count >> 8), uint8_t(count)};
  uint8_t kind = 0x20;
  aErr err;
  Owned r(sExchange(linkId, module, 4, d, sFactoryFilter, &kind, kReplyTimeoutMs, &err));
  if (err != aErrNone) return err;
  if (!r.p) return aErrTimeout;
  if ((r.p->data[1] & 0x80) && r.p->dataSize == 3) return r.p->data[2];
  return aErrNone;
}

}  // namespace

aErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* received) {
  if (!buffer || !received || kind > kFactoryKindMax) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  uint32_t id = m_impl->linkId;
  size_t count = 0;
  bool first = true;
  uint8_t last = aPACKET_MAX_DATA;
  // A reply that fills a whole packet means more follows. A shorter one ends the loop, including
  // one of just the two header bytes when the block length is an exact multiple of the chunk size.
  while (last == aPACKET_MAX_DATA) {
    // Only the first request carries 0x40.
    const uint8_t d[] = {cmdFACTORY, uint8_t(first ? kind | 0x40 : kind)};
    first = false;
    aErr err;
    Owned r(sExchange(id, module, 2, d, sFactoryFilter, &kind, kReplyTimeoutMs, &err));
    if (err != aErrNone) return err;
    if (!r.p) return aErrTimeout;
    if (r.p->dataSize < 2) return aErrUnknown;
    if (r.p->data[1] & 0x80) return r.p->dataSize > 2 ? aErr(r.p->data[2]) : aErr(aErrUnknown);
    size_t n = size_t(r.p->dataSize - 2);
    // The overrun is caught before copying, and received stays unset.
    if (count + n > capacity) return aErrOverrun;
    memcpy(buffer + count, r.p->data + 2, n);
    count += n;
    last = r.p->dataSize;
  }
  aErr err = sFactoryEnd(id, module, count);
  if (err == aErrNone) *received = count;
  return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length) {
  if ((!data && length) || kind > kFactoryKindMax) return aErrParam;
  // The end message carries the length in 16 bits, so longer data is refused up front.
  if (length > 0xFFFF) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  uint32_t id = m_impl->linkId;
  size_t offset = 0;
  bool first = true;
  // An empty block still sends one (empty) first chunk, so the module knows the kind.
  while (first || offset < length) {
    size_t n = length - offset < kFactoryChunk ? length - offset : kFactoryChunk;
    // Every write chunk carries 0x10 (reads never do), and only the first carries 0x40.
    uint8_t d[2 + kFactoryChunk] = {cmdFACTORY, uint8_t(kind | 0x10 | (first ? 0x40 : 0))};
    if (n) memcpy(d + 2, data + offset, n);
    first = false;
    aErr err;
    Owned r(sExchange(id, module, uint8_t(2 + n), d, sFactoryFilter, &kind, kReplyTimeoutMs, &err));
    if (err != aErrNone) return err;
    if (!r.p) return aErrTimeout;
    if (r.p->data[1] & 0x80) return r.p->dataSize > 2 ? aErr(r.p->data[2]) : aErr(aErrUnknown);
    // A good reply to a chunk is the bare two-byte header.
    if (r.p->dataSize != 2) return aErrSize;
    offset += n;
  }
  return sFactoryEnd(id, module, length);
}

}  // namespace Vantorium
}  // namespace Torvelin
