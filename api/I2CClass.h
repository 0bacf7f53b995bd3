// An I2C bus entity of a module: reads, writes and the pull-up, as raw
// packets that the module answers with a status byte. The bus speed code is
// kept here and sent with every transfer.
#pragma once
#include "aExport.h"
#include <cstdint>

#include "EntityClass.h"

aAPI_BEGIN
namespace Torvelin {
namespace Vantorium {

// Each transfer sends one raw packet and waits up to 1 s for the module's
// status reply, with EntityClass's thread rules and codes (aErrResource
// when not bound, aErrConnection, aErrTimeout); a status with its failure
// bit gives the module's code (aErrIO: nobody answered on the bus), a reply
// too short to hold one aErrPacket.
class I2CClass : public EntityClass {
 public:
  I2CClass() = default;
  // Binds the I2C bus of index of a module; sends nothing. aErrParam for a
  // null module or an index above 31.
  aErr init(Module* module, uint8_t index);

  // address: the 8-bit bus address (read bit in bit 0); at most 23 bytes
  // (more is aErrParam, unsent, as is null data with a length). read copies
  // at most length bytes, as many as the bus gave, into data.
  aErr read(uint8_t address, uint8_t length, uint8_t* data);
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  // Switches the bus's pull-up resistors.
  aErr setPullup(bool on);
  // The bus speed code 0..3, kept here and sent with every transfer (no
  // packet of its own). setSpeed: aErrParam above 3, the old code kept.
  // getSpeed: aErrParam for a null output.
  aErr setSpeed(uint8_t speed);
  aErr getSpeed(uint8_t* speed);

 private:
  uint8_t speed = 0;
};

}  // namespace Vantorium
}  // namespace Torvelin
aAPI_END
