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

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Index 0 to 31; a larger one, or no module, is refused with aErrParam and
  // leaves the entity unbound (its calls then return aErrResource). Option codes are 0 to 63 (255, "any", for stream
  // registrations): larger ones are refused with aErrParam, unsent.
  aErr init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Raw command packets to the bound module.
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);

  // Request-and-reply pairs; a module's error reply gives its code.
  aErr getUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
  aErr callUEI(uint8_t option);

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

  // Byte values.
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);
  static uint8_t getUEIBytesSequence(const aPacket* packet);
  static bool getUEIBytesContinue(const aPacket* packet);
  // Turns a byte count into a count of unit-sized elements; aErrMemory (1)
  // when it is not a whole number of them.
  static aErr getUEIBytesCheck(size_t* count, size_t unit);
  // One packet of a byte reply; the reference is the reception's record.
  static bool sUEIBytesFilter(const aPacket* packet, void* reference);

  // Waits for a value the module sends unasked (no request goes out).
  aErr awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t unused);
  aErr drainUEI(uint8_t option);

  aErr saveEntityToStore();
  aErr loadEntityFromStore();
  aErr resetEntityToFactoryDefaults();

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
