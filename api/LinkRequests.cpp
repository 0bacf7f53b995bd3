// Class Link, requests: UEI requests (a value in one packet, or a byte value
// cut into a sequence of packets) and their replies, raw command packets, and
// the packet helpers the other kinds of request share.
#include "Link.h"

#include <cstring>

#include "LinkInternal.h"
#include "aLink.h"
#include "aTrace.h"

namespace Torvelin {
namespace Vantorium {

using namespace link_internal;

namespace {

// Stores a scalar value (void, byte, short, int) at `at`; returns how many
// bytes it takes, or -1 when the request holds no scalar.
int sStoreScalar(uint8_t* at, const uei& request) {
  // The switch covers the four scalar types only, so UEI_BYTES and any other type value fall to
  // -1, which both sendUEI forms turn into aErrParam.
  switch (request.type) {
    case UEI_VOID: return 0;
    case UEI_BYTE: *at = request.value.byteValue; return 1;
    case UEI_SHORT: aUEI_StoreShort(at, request.value.shortValue); return 2;
    case UEI_INT: aUEI_StoreInt(at, request.value.intValue); return 4;
    default: return -1;
  }
}

// Matches on the module address, command, option and the index bits of the specifier, so the
// record's specifier must hold a bare index; a packet shorter than 3 data bytes never matches.
bool sUEIMatches(const aPacket* packet, const uei* r) {
  return packet->address == r->module && packet->dataSize >= 3 && packet->data[0] == r->command &&
         packet->data[1] == r->option && (packet->data[2] & ueiSPECIFIER_INDEX_MASK) == r->specifier;
}

struct CommandMatch {
  const uint8_t* bytes;
  uint8_t length;
};

// A match length of 0 passes every packet, since memcmp then compares nothing.
bool sCommandFilter(const aPacket* packet, void* reference) {
  const CommandMatch* m = static_cast<const CommandMatch*>(reference);
  if (packet->dataSize < m->length) return false;
  return memcmp(packet->data, m->bytes, m->length) == 0;
}

}  // namespace

namespace link_internal {

aPacket* sNewPacket(uint8_t address, uint8_t length, const uint8_t* data) {
  // Only a packet with data goes through the data constructor; an empty one gets its address and
  // sizes set here.
  aPacket* p = length ? aPacket_CreateWithData(address, length, data) : aPacket_Create();
  if (p && !length) {
    p->address = address;
    p->dataSize = 0;
    p->curSize = 2;
  }
  return p;
}

// The packet is destroyed here after the put, whether the put succeeded or not.
aErr sPut(uint32_t linkId, uint8_t address, uint8_t length, const uint8_t* data) {
  aPacket* p = sNewPacket(address, length, data);
  if (!p) return aErrResource;
  aErr err = aLink_PutPacket(linkId, p);
  aPacket_Destroy(&p);
  return err;
}

// A reply to a single-packet request; decodes the value into the record.
bool sUEIFilter(const aPacket* packet, void* reference) {
  uei* r = static_cast<uei*>(reference);
  if (!sUEIMatches(packet, r)) return false;
  const uint8_t* d = packet->data;
  // An error reply is accepted as a match rather than a failure; a reply without a code byte
  // reports aErrUnknown as the module's code.
  if (d[2] & ueiSPECIFIER_ERROR) {
    r->specifier = d[2];
    r->value.byteValue = packet->dataSize > 3 ? d[3] : uint8_t(aErrUnknown);
    return true;
  }
  // The type is chosen by payload size: 3 bytes is void, 4 a byte, 5 a short and 7 an int; any
  // other size is still accepted but leaves type and value as they were.
  switch (packet->dataSize) {
    case 3:
      r->type = UEI_VOID;
      break;
    case 4:
      r->type = UEI_BYTE;
      r->value.byteValue = d[3];
      break;
    case 5:
      r->type = UEI_SHORT;
      r->value.shortValue = aUEI_RetrieveShort(d + 3);
      break;
    case 7:
      r->type = UEI_INT;
      r->value.intValue = aUEI_RetrieveInt(d + 3);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace link_internal

// ---- UEI requests and raw packets -----------------------------------------------------------

aErr Link::sendUEI(uei request) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(request.module)) return aErrParam;
  uint8_t d[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier};
  if (request.type != UEI_BYTES) {
    int n = sStoreScalar(d + 3, request);
    // The packet is the 3 header bytes plus the scalar, e.g. 7 bytes for UEI_INT.
    return n < 0 ? aErrParam : sPut(m_impl->linkId, request.module, uint8_t(3 + n), d);
  }
  if (request.length && !request.value.bytes) return aErrParam;
  size_t offset = 0, count = 0;
  bool more = false;
  aErr err = aErrNone;
  // Each packet carries a chunk followed by a trailer byte holding the continue flag and a masked
  // sequence count. A length of 2*ueiBYTES_CHUNK gives two packets: offset 0 sets more, offset
  // ueiBYTES_CHUNK clears it. A length of 0 still sends one 4-byte packet with no continue flag.
  do {
    size_t chunk = request.length - offset < ueiBYTES_CHUNK ? request.length - offset : ueiBYTES_CHUNK;
    more = offset + chunk < request.length;
    if (chunk) memcpy(d + 3, request.value.bytes + offset, chunk);
    d[3 + chunk] = uint8_t((more ? ueiBYTES_CONTINUE : 0) | (count & ueiBYTES_SEQUENCE_MASK));
    err = sPut(m_impl->linkId, request.module, uint8_t(chunk + 4), d);
    ++count;
    offset += chunk;
  } while (more && err == aErrNone);
  return err;
}

aErr Link::sendUEI(uei request, uint8_t subindex) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(request.module)) return aErrParam;
  // Eight bytes hold the 4 header bytes and at most a 4-byte int.
  uint8_t d[8] = {request.command, request.option, request.specifier, subindex};
  // No byte-transfer form with a sub-index, and nothing else is a type.
  int n = request.type == UEI_BYTES ? -1 : sStoreScalar(d + 4, request);
  return n < 0 ? aErrParam : sPut(m_impl->linkId, request.module, uint8_t(4 + n), d);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply) {
  return receiveUEI(module, command, option, specifier, reply, sUEIFilter);
}

// The filter decodes into reply, so the caller fills reply's module, command, option and specifier
// before calling; the separate filter arguments are not read here.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, aPacketFilter filter) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  if (!reply || !filter) return aErrParam;
  uint64_t timeout = kReplyTimeoutMs;
  // For example, a byte reply of length 1500 waits 4000 ms, while one of exactly 1000 waits 1000
  // ms.
  if (reply->type == UEI_BYTES && reply->length > kLargePayload) {
    timeout = kLargeReplyTimeoutMs;
    aTrace(kTraceLink, "receiveUEI - Expanding timeout for large payload: %lu\n", (unsigned long)timeout);
  }
  // The decoded value is already in reply once the filter accepts; Owned frees the packet when
  // this returns.
  Owned p(aLink_AwaitFirst(m_impl->linkId, filter, reply, timeout));
  return p.p ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  uei scratch;
  scratch.module = module;
  scratch.command = command;
  scratch.option = option;
  scratch.specifier = index;
  aLink_DrainPackets(m_impl->linkId, sUEIFilter, &scratch);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  // The command takes the first data byte, so at most aPACKET_MAX_DATA - 1 bytes fit; 27 bytes
  // give a full 28-byte packet.
  if (length > aPACKET_MAX_DATA - 1 || (length && !data)) return aErrParam;
  if (!sValidModule(module)) return aErrParam;
  uint8_t d[aPACKET_MAX_DATA];
  d[0] = command;
  if (length) memcpy(d + 1, data, length);
  return sPut(m_impl->linkId, module, uint8_t(length + 1), d);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrParam;
  if (!length || !data || (*length && !match) || *length > aPACKET_MAX_DATA) return aErrParam;
  CommandMatch m{match, *length};
  Owned p(aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &m, kReplyTimeoutMs));
  if (!p.p) return aErrTimeout;
  *length = p.p->dataSize;
  memcpy(data, p.p->data, p.p->dataSize);
  return aErrNone;
}

}  // namespace Vantorium
}  // namespace Torvelin
