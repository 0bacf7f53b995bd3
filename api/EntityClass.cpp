/*
 * Binds a command code and an index to a module and turns typed option reads and writes into UEI
 * request-and-reply exchanges over that module's link. The binding lives in impl and is set by
 * init. Every call fetches the link through it first and returns aErrResource while the entity is
 * unbound. Gets first ask the link for a value kept from a stream and send a request only when it
 * reports aErrNotFound. Sets go through sSet. Byte values come back as sequenced chunks that
 * sUEIBytesFilter appends, and store operations go to the module's store entity.
 */
#include "EntityClass.h"

#include <cstring>

namespace Torvelin {
namespace Vantorium {

// A null module is what marks the entity unbound; command and index keep their old values after a
// refused init.
struct EntityClass::impl {
  EntityClass* owner;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;
  explicit impl(EntityClass* o) : owner(o) {}

  // Null while unbound, so each caller checks it before calling address().
  Link* link() const { return module ? module->getLink() : nullptr; }
  // Dereferences module unchecked: call it only after link() returned non-null.
  uint8_t address() const { return module->getModuleAddress(); }
};

namespace {
// Option codes sent to the store entity by storeOperation.
enum : uint8_t { kStoreSave = 0, kStoreReset = 1, kStoreLoad = 2 };
// Accepted only by registerOptionCallback, where it registers all of the entity's options.
const uint8_t kAnyOption = 255;

// The option travels in six bits beside the get and set flags: a wider one
// would name another option or turn a get into a set.
bool sValidOption(uint32_t option) { return option <= ueiOPTION_MASK; }
}

EntityClass::EntityClass() : m_impl(new impl(this)) {}
EntityClass::~EntityClass() { delete m_impl; }

aErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  // The index has five bits of the specifier: a wider one would reach another
  // entity. A refused entity is left unbound, so it sends nothing.
  if (!module || index > ueiSPECIFIER_INDEX_MASK) {
    m_impl->module = nullptr;
    return aErrParam;
  }
  // A second init on a bound entity replaces the whole binding.
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
  return aErrNone;
}

uint8_t EntityClass::getIndex() const { return m_impl->index; }

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  return link->sendPacket(m_impl->address(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  return link->receivePacket(m_impl->address(), match, length, data);
}

aErr EntityClass::getUEI(uint8_t option, uei* record) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  if (!record || !sValidOption(option)) return aErrParam;
  uint8_t address = m_impl->address();
  // A UEI_BYTE record carries the sub-index in its byte value; any other type looks up sub-index
  // 0.
  uint8_t sub = record->type == UEI_BYTE ? record->value.byteValue : 0;
  uint32_t kept = 0;
  aErr err = link->getStreamValue(address, m_impl->command, option, m_impl->index, sub, &kept);
  // Any result other than aErrNotFound, error codes included, returns without sending; the kept
  // value is copied only on success or aErrStreamStale.
  if (err != aErrNotFound) {
    if (err == aErrNone || err == aErrStreamStale) record->value.intValue = kept;
    return err;
  }
  record->module = address;
  record->command = m_impl->command;
  record->option = uint8_t(option | ueiOPTION_GET);
  record->specifier = uint8_t(m_impl->index | ueiSPECIFIER_REQUEST);
  if (record->type != UEI_VOID && record->type != UEI_BYTE) return aErrParam;
  err = link->sendUEI(*record);
  if (err != aErrNone) return err;
  // The reply is matched on the bare option and index, without the get flag or request bit sent
  // above.
  record->option = option;
  record->specifier = m_impl->index;
  err = link->receiveUEI(address, m_impl->command, option, m_impl->index, record);
  if (err != aErrNone) return err;
  // A reply with the error bit carries the module's refusal code in its byte value, returned as
  // the aErr.
  if (record->specifier & ueiSPECIFIER_ERROR) return record->value.byteValue;
  return aErrNone;
}

namespace {

// Sends the record with the set flag and request bit, then waits for an echo that carries both set
// and get flags; the record is overwritten by the reply.
aErr sSet(Link* link, uint8_t address, uint8_t command, uint8_t index, uint8_t option, uei* record,
          const uint8_t* subindex) {
  record->module = address;
  record->command = command;
  record->option = uint8_t(option | ueiOPTION_SET);
  record->specifier = uint8_t(index | ueiSPECIFIER_REQUEST);
  // With a sub-index the link's overload sends it beside the record's value.
  aErr err = subindex ? link->sendUEI(*record, *subindex) : link->sendUEI(*record);
  if (err != aErrNone) return err;
  record->option = uint8_t(option | ueiOPTION_SET | ueiOPTION_GET);
  record->specifier = index;
  err = link->receiveUEI(address, command, record->option, index, record);
  if (err != aErrNone) return err;
  if (record->specifier & ueiSPECIFIER_ERROR) return record->value.byteValue;
  return aErrNone;
}

}  // namespace

aErr EntityClass::setUEI(uint8_t option, uei* record) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  if (!record || !sValidOption(option)) return aErrParam;
  return sSet(link, m_impl->address(), m_impl->command, m_impl->index, option, record, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  if (!record || !sValidOption(option)) return aErrParam;
  return sSet(link, m_impl->address(), m_impl->command, m_impl->index, option, record, &subindex);
}

// A set of UEI_VOID carries no value, so it only triggers the option.
aErr EntityClass::callUEI(uint8_t option) {
  uei r;
  r.type = UEI_VOID;
  return setUEI(option, &r);
}

// These setters wrap the value in a stack record whose type tells sendUEI how many value bytes to
// send.
aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei r;
  r.type = UEI_BYTE;
  r.value.byteValue = value;
  return setUEI(option, &r);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei r;
  r.type = UEI_BYTE;
  r.value.byteValue = value;
  return setUEI(option, subindex, &r);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei r;
  r.type = UEI_SHORT;
  r.value.shortValue = value;
  return setUEI(option, &r);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei r;
  r.type = UEI_SHORT;
  r.value.shortValue = value;
  return setUEI(option, subindex, &r);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei r;
  r.type = UEI_INT;
  r.value.intValue = value;
  return setUEI(option, &r);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei r;
  r.type = UEI_INT;
  r.value.intValue = value;
  return setUEI(option, subindex, &r);
}

namespace {

// A get without (sub == null) or with a sub-index; the value field on success
// or with a stale kept value.
template <typename T>
aErr sTypedGet(EntityClass* e, uint8_t option, const uint8_t* sub, T* out) {
  if (!out) return aErrParam;
  uei r;
  // The sub-index travels as a UEI_BYTE record, which getUEI reads as sub.
  r.type = sub ? UEI_BYTE : UEI_VOID;
  if (sub) r.value.byteValue = *sub;
  aErr err = e->getUEI(option, &r);
  if (err == aErrNone || err == aErrStreamStale) {
    // The size of T picks the union member: a uint16_t output reads shortValue.
    if (sizeof(T) == 1) *out = T(r.value.byteValue);
    else if (sizeof(T) == 2) *out = T(r.value.shortValue);
    else *out = T(r.value.intValue);
  }
  return err;
}

}  // namespace

// The sub-index overloads pass the address of their own parameter copy, which lives for the whole
// call.
aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) { return sTypedGet(this, option, nullptr, value); }
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return sTypedGet(this, option, &subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) { return sTypedGet(this, option, nullptr, value); }
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return sTypedGet(this, option, &subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) { return sTypedGet(this, option, nullptr, value); }
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return sTypedGet(this, option, &subindex, value);
}

// ---- byte values ------------------------------------------------------------------------------------

bool EntityClass::sUEIBytesFilter(const aPacket* packet, void* reference) {
  // The reference is the record built by getUEIBytes; a false return leaves the packet for others
  // and the reception keeps waiting.
  uei* r = static_cast<uei*>(reference);
  const uint8_t* d = packet->data;
  // Fewer than 3 bytes cannot hold command, option and specifier; only the specifier's index bits
  // are compared, so the error bit can still be seen below.
  if (packet->address != r->module || packet->dataSize < 3 || d[0] != r->command || d[1] != r->option ||
      (d[2] & ueiSPECIFIER_INDEX_MASK) != r->specifier)
    return false;
  if (d[2] & ueiSPECIFIER_ERROR) {
    r->specifier = d[2];
    // An error reply needs no chunk form; without a code byte it reports aErrUnknown.
    r->value.byteValue = packet->dataSize > 3 ? d[3] : uint8_t(aErrUnknown);
    return true;
  }
  // Not in the byte-transfer form (no trailing byte): not ours.
  if (packet->dataSize < 4) return false;
  // A chunk out of order is not taken, so a missing one ends in the wait's time-out.
  if (aUEI_getBytesSequence(packet) != r->sequence) return false;
  // The payload starts at byte 3 and excludes the last byte: a 10-byte packet gives 6 bytes, d[3]
  // to d[8].
  size_t n = size_t(packet->dataSize - 4);
  if (n == 0 && aUEI_getBytesContinue(packet)) {
    // An empty packet that promises more would keep a reception going forever.
    r->specifier = uint8_t(r->specifier | ueiSPECIFIER_ERROR);
    r->value.byteValue = uint8_t(aErrPacket);
    return true;
  }
  // Checked before copying so the buffer never gets bytes beyond capacity; *received still counts
  // the earlier chunks.
  if (*r->received + n > r->length) {
    r->specifier = uint8_t(r->specifier | ueiSPECIFIER_ERROR);
    r->value.byteValue = uint8_t(aErrOverrun);
    return true;
  }
  memcpy(r->value.bytes, d + 3, n);
  // Moves the write position, so the next chunk is appended.
  r->value.bytes += n;
  *r->received += n;
  // Stored so the caller can advance to the next expected sequence.
  r->sequence = aUEI_getBytesSequence(packet);
  r->more = aUEI_getBytesContinue(packet) ? 1 : 0;
  return true;
}

// One request is sent; each receiveUEI in the loop takes one chunk through sUEIBytesFilter.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
  if (!buffer || !received || capacity == 0 || !sValidOption(option)) return aErrParam;
  *received = 0;
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  uint8_t address = m_impl->address();
  uei request;
  request.module = address;
  request.command = m_impl->command;
  request.option = uint8_t(option | ueiOPTION_GET);
  request.specifier = uint8_t(m_impl->index | ueiSPECIFIER_REQUEST);
  aErr err = link->sendUEI(request);
  if (err != aErrNone) return err;
  uei r;
  r.module = address;
  r.command = m_impl->command;
  r.option = option;
  r.specifier = m_impl->index;
  // The first chunk must carry sequence 0.
  r.sequence = 0;
  r.more = 0;
  r.length = capacity;
  r.value.bytes = buffer;
  r.received = received;
  r.type = UEI_VOID;
  for (;;) {
    err = link->receiveUEI(address, r.command, r.option, r.specifier, &r, sUEIBytesFilter);
    if (err != aErrNone) return err;
    if (r.specifier & ueiSPECIFIER_ERROR) return r.value.byteValue;
    if (!r.more) return aErrNone;
    // Masked so the expected sequence wraps like the packet's field.
    r.sequence = uint8_t((r.sequence + 1) & ueiBYTES_SEQUENCE_MASK);
  }
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  // Zero length with null data is allowed and sends an empty value.
  if (!data && length) return aErrParam;
  uei r;
  r.type = UEI_BYTES;
  r.value.bytes = const_cast<uint8_t*>(data);  // only read when sending
  r.length = length;
  return setUEI(option, &r);
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) { return aUEI_getBytesSequence(packet); }
bool EntityClass::getUEIBytesContinue(const aPacket* packet) { return aUEI_getBytesContinue(packet); }

// 12 bytes of 4-byte units give 3; 10 bytes of 4-byte units give aErrSize with the count left at
// 10.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
  if (!count || unit == 0) return aErrParam;
  if (*count % unit != 0) return aErrSize;
  *count /= unit;
  return aErrNone;
}

// ---- unrequested values, draining, store ----------------------------------------------------------

aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t) {
  if (!value || !sValidOption(option)) return aErrParam;
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  uei r;
  r.module = m_impl->address();
  r.command = m_impl->command;
  r.option = uint8_t(option);
  r.specifier = m_impl->index;
  // Only waits; no request goes out, so the module must send this value unasked.
  aErr err = link->receiveUEI(r.module, r.command, r.option, r.specifier, &r);
  if (err != aErrNone) return err;
  if (r.specifier & ueiSPECIFIER_ERROR) return r.value.byteValue;
  *value = r.value.intValue;
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  // The option is passed as given, with no range check.
  return link->dropMatchingUEIPackets(m_impl->address(), m_impl->command, option, m_impl->index);
}

// A temporary entity bound to the store entity (index 0) of the same module; init cannot fail
// here, as the module is non-null.
aErr EntityClass::storeOperation(uint8_t op) {
  if (!m_impl->link()) return aErrResource;
  EntityClass store;
  store.init(m_impl->module, cmdSTORE, 0);
  // The target entity is packed as command in the high byte, index in the low: command 0x12, index
  // 3 gives 0x1203.
  return store.setUEI32(op, uint32_t(m_impl->command) << 8 | m_impl->index);
}

aErr EntityClass::saveEntityToStore() { return storeOperation(kStoreSave); }
aErr EntityClass::loadEntityFromStore() { return storeOperation(kStoreLoad); }
aErr EntityClass::resetEntityToFactoryDefaults() { return storeOperation(kStoreReset); }

// ---- streaming ----------------------------------------------------------------------------------------

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, streamCallback callback, void* ref) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  // The only call that takes kAnyOption besides the valid range.
  if (!sValidOption(option) && option != kAnyOption) return aErrParam;
  return link->registerStreamCallback(m_impl->address(), m_impl->command, option, m_impl->index, enable, callback,
                                      ref);
}

aErr EntityClass::setStreamEnabled(bool enable) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  // 255 enables or disables every option of this entity.
  return link->enableStream(m_impl->address(), m_impl->command, 255, m_impl->index, enable);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  return link->getStreamStatus(m_impl->address(), m_impl->command, 255, m_impl->index, 255, entries, capacity,
                               count);
}

}  // namespace Vantorium
}  // namespace Torvelin
