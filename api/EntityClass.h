// One addressable function of a module (its system entity, an I2C bus, a
// store ...): a command code and an index bound to a module, turning typed
// reads and writes of option values into UEI requests over the module's link.
// A get of a value being streamed is answered from the value the link keeps.
#pragma once
#include "aExport.h"
#include <cstddef>
#include <cstdint>

#include "Link.h"
#include "Module.h"
#include "aErr.h"
#include "aUEI.h"

aAPI_BEGIN
namespace Torvelin {
namespace Vantorium {

// Every request below goes to the bound module over its Module's Link and
// waits for the reply up to 1 s (4 s for a byte value of more than 1000
// bytes); a call that sends nothing says so. Use an entity from the thread
// that uses its Module (Link.h). Codes every call may return: aErrResource
// when the entity is not bound (init failed or was never called) or its
// Module has no link; aErrParam for an option above 63 or a null output,
// with nothing sent; aErrConnection when the module is not connected;
// aErrTimeout when the module does not answer; the module's own code when
// it refuses (aErrInvalidOption, aErrInvalidEntity, aErrIndexRange...).
// Outputs are written only on success.
class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Binds the entity (command, index) of a module; sends nothing. Index 0 to
  // 31; a larger one, or no module, is refused with aErrParam and leaves the
  // entity unbound (its calls then return aErrResource). Option codes are 0
  // to 63 (255, "any", for stream registrations): larger ones are refused
  // with aErrParam, unsent. The Module must outlive the entity.
  aErr init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Raw command packets to the bound module (Link::sendPacket and
  // Link::receivePacket with the module's address, and their codes).
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);

  // Request-and-reply pairs. getUEI answers a value the link keeps from a
  // stream without asking (aErrStreamStale, with the value, once it was
  // read); record->type UEI_VOID, or UEI_BYTE holding a sub-index, else
  // aErrParam. setUEI sends record's value; callUEI sends none.
  aErr getUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
  aErr callUEI(uint8_t option);

  // Typed values (8, 16, 32 bits), with or without a sub-index. A get
  // writes *value on success and with aErrStreamStale.
  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

  // Byte values: sent in chunks of ueiBYTES_CHUNK bytes (aErrParam for null
  // data with a length); received into the caller's buffer of capacity
  // bytes, *received counting what was stored. aErrParam for a null buffer
  // or received or a capacity of 0; aErrOverrun when the value does not
  // fit (*received counts the chunks stored before); aErrPacket when the
  // module's chunks cannot be one value; aErrTimeout when a chunk is missing.
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);
  // A byte-transfer packet's sequence number and continue flag (no blocking).
  static uint8_t getUEIBytesSequence(const aPacket* packet);
  static bool getUEIBytesContinue(const aPacket* packet);
  // Turns a byte count into a count of unit-sized elements. aErrParam for a
  // null count or a unit of 0; aErrSize (count left alone) when it is not a
  // whole number of them.
  static aErr getUEIBytesCheck(size_t* count, size_t unit);
  // One packet of a byte reply; the reference is the reception's record.
  static bool sUEIBytesFilter(const aPacket* packet, void* reference);

  // Waits up to 1 s for a value the module sends unasked (no request goes
  // out); the third argument is not used. aErrParam for a null value.
  aErr awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t unused);
  // Drops the replies of this option still queued, without waiting.
  aErr drainUEI(uint8_t option);

  // Asks the module's store entity to save this entity's settings, load
  // them back, or reset them to the factory's.
  aErr saveEntityToStore();
  aErr loadEntityFromStore();
  aErr resetEntityToFactoryDefaults();

  // Streams of this entity's values (Link::registerStreamCallback with the
  // module's address; option 255: all its options); setStreamEnabled
  // without a callback; getStreamStatus lists the kept values
  // (Link::getStreamStatus: aErrOverrun when more than capacity match).
  aErr registerOptionCallback(uint8_t option, bool enable, streamCallback callback, void* ref);
  aErr setStreamEnabled(bool enable);
  aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

  struct aAPI_HIDDEN impl;

 private:
  aErr storeOperation(uint8_t op);
  impl* m_impl;
};

}  // namespace Vantorium
}  // namespace Torvelin
aAPI_END
