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

class I2CClass : public EntityClass {
 public:
  I2CClass() = default;
  aErr init(Module* module, uint8_t index);

  // address: the 8-bit bus address (read bit in bit 0); at most 23 bytes.
  aErr read(uint8_t address, uint8_t length, uint8_t* data);
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  aErr setPullup(bool on);
  aErr setSpeed(uint8_t speed);  // 0..3
  aErr getSpeed(uint8_t* speed);

 private:
  uint8_t speed = 0;
};

}  // namespace Vantorium
}  // namespace Torvelin
aAPI_END
