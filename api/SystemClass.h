// The system entity of a module: identity, version, routing, power and
// naming values, one typed get, set or call per option.
#pragma once
#include "aExport.h"
#include <cstddef>
#include <cstdint>

#include "EntityClass.h"

aAPI_BEGIN
namespace Torvelin {
namespace Vantorium {

// Each operation is one typed get, set or call of the system entity's
// option and has EntityClass's blocking, thread rules and codes: a reply
// awaited up to 1 s, aErrResource when not bound, aErrParam for a null
// output, aErrConnection, aErrTimeout, or the module's own code.
// Measurements: voltages in microvolts, currents in microamps,
// temperatures in millidegrees Celsius (signed), the uptime in seconds;
// the other values are the module's own codes and counts.
class SystemClass : public EntityClass {
 public:
  SystemClass() = default;
  // Binds the system entity of index (usually 0) of a module; sends
  // nothing. aErrParam for a null module or an index above 31.
  aErr init(Module* module, uint8_t index);

  aErr getModule(uint8_t* value);
  aErr setRouter(uint8_t value);
  aErr getRouter(uint8_t* value);
  aErr setHBInterval(uint8_t value);
  aErr getHBInterval(uint8_t* value);
  aErr setLED(uint8_t value);
  aErr getLED(uint8_t* value);
  aErr setBootSlot(uint8_t value);
  aErr getBootSlot(uint8_t* value);
  // The firmware version, packed (aVersion.h turns it into numbers).
  aErr getVersion(uint32_t* value);
  // The model code (aDefs.h names it).
  aErr getModel(uint8_t* value);
  aErr getSerialNumber(uint32_t* value);
  // Saves the module's settings; restarts the module (its link goes away).
  aErr save();
  aErr reset();
  aErr getInputVoltage(uint32_t* value);
  aErr getModuleHardwareOffset(uint8_t* value);
  aErr getModuleBaseAddress(uint8_t* value);
  aErr setModuleSoftwareOffset(uint8_t value);
  aErr getModuleSoftwareOffset(uint8_t* value);
  aErr getRouterAddressSetting(uint8_t* value);
  aErr routeToMe(bool enable);
  aErr getInputCurrent(uint32_t* value);
  aErr getUptime(uint32_t* value);
  aErr getMaximumTemperature(int32_t* value);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* value);
  aErr getUnregulatedCurrent(int32_t* value);
  aErr getTemperature(int32_t* value);
  aErr getMinimumTemperature(int32_t* value);
  aErr getInputPowerSource(uint8_t* value);
  aErr setInputPowerBehavior(uint8_t value);
  aErr getInputPowerBehavior(uint8_t* value);
  aErr getPowerLimit(uint32_t* value);
  aErr setPowerLimitMax(uint32_t value);
  aErr getPowerLimitMax(uint32_t* value);
  aErr getPowerLimitState(uint32_t* value);
  aErr resetDeviceToFactoryDefaults();
  aErr setLinkInterface(uint8_t value);
  aErr getLinkInterface(uint8_t* value);
  aErr getHardwareVersion(uint32_t* value);
  aErr getErrors(uint32_t* value);
  aErr setLEDMaxBrightness(uint8_t value);
  aErr getLEDMaxBrightness(uint8_t* value);
  aErr getBuild(uint32_t* value);
  aErr getProtocolFeatures(uint32_t* value);

  // Byte values: the name as raw bytes (no terminating zero), and the power
  // behaviour configuration as 32-bit elements exactly as they lie in memory.
  // The gets fill the caller's buffer (capacity in bytes for the name, in
  // elements for the configuration) and give the count stored (bytes,
  // elements); aErrOverrun when the value does not fit; aErrSize when the
  // configuration's bytes are not whole elements. EntityClass::getUEIBytes
  // has the other codes.
  aErr setName(const uint8_t* name, size_t length);
  aErr getName(uint8_t* buffer, size_t capacity, size_t* count);
  aErr setInputPowerBehaviorConfig(const uint32_t* elements, size_t count);
  aErr getInputPowerBehaviorConfig(uint32_t* elements, size_t capacity, size_t* count);
};

}  // namespace Vantorium
}  // namespace Torvelin
aAPI_END
