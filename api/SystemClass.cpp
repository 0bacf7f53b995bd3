/*
 * Maps each system-entity operation onto one EntityClass get, set or call with a fixed option
 * number, all addressed through the binding that init records. A getter and setter of the same
 * value share one option number, so setLED and getLED both use 4. Single values go through the 8-
 * or 32-bit helpers, chosen by the value's width. The name and the power behaviour configuration
 * go through the byte-transfer helpers, sized in bytes.
 */
#include "SystemClass.h"

namespace Torvelin {
namespace Vantorium {

namespace {
// Option numbers of the two byte-valued options, each shared by its set and its get.
const uint8_t kOptionPowerBehaviorConfig = 31;
const uint8_t kOptionName = 32;
}  // namespace

// Fixes the entity class as cmdSYSTEM for every helper call below; the index limit in the header
// can only come from EntityClass::init, since nothing is checked here.
aErr SystemClass::init(Module* module, uint8_t index) { return EntityClass::init(module, cmdSYSTEM, index); }

aErr SystemClass::getModule(uint8_t* value) { return getUEI8(1, value); }
aErr SystemClass::setRouter(uint8_t value) { return setUEI8(2, value); }
aErr SystemClass::getRouter(uint8_t* value) { return getUEI8(2, value); }
aErr SystemClass::setHBInterval(uint8_t value) { return setUEI8(3, value); }
aErr SystemClass::getHBInterval(uint8_t* value) { return getUEI8(3, value); }
aErr SystemClass::setLED(uint8_t value) { return setUEI8(4, value); }
aErr SystemClass::getLED(uint8_t* value) { return getUEI8(4, value); }
aErr SystemClass::setBootSlot(uint8_t value) { return setUEI8(6, value); }
aErr SystemClass::getBootSlot(uint8_t* value) { return getUEI8(6, value); }
aErr SystemClass::getVersion(uint32_t* value) { return getUEI32(7, value); }
aErr SystemClass::getModel(uint8_t* value) { return getUEI8(8, value); }
aErr SystemClass::getSerialNumber(uint32_t* value) { return getUEI32(9, value); }
// A call carries no value: the option number alone names the action.
aErr SystemClass::save() { return callUEI(10); }
aErr SystemClass::reset() { return callUEI(11); }
aErr SystemClass::getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* value) { return getUEI8(13, value); }
aErr SystemClass::getModuleBaseAddress(uint8_t* value) { return getUEI8(14, value); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t value) { return setUEI8(15, value); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) { return getUEI8(15, value); }
aErr SystemClass::getRouterAddressSetting(uint8_t* value) { return getUEI8(16, value); }
// The flag travels as a one-byte value, 1 for true and 0 for false.
aErr SystemClass::routeToMe(bool enable) { return setUEI8(20, uint8_t(enable ? 1 : 0)); }
aErr SystemClass::getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
aErr SystemClass::getUptime(uint32_t* value) { return getUEI32(22, value); }
// The signed reading goes through the unsigned 32-bit helper, and its bits land in value
// unchanged, so -5000 millidegrees reads back as -5000, not 4294962296.
aErr SystemClass::getMaximumTemperature(int32_t* value) {
  return getUEI32(23, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::logEvents() { return callUEI(24); }
aErr SystemClass::getUnregulatedVoltage(int32_t* value) {
  return getUEI32(25, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getUnregulatedCurrent(int32_t* value) {
  return getUEI32(26, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getTemperature(int32_t* value) {
  return getUEI32(27, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getMinimumTemperature(int32_t* value) {
  return getUEI32(28, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getInputPowerSource(uint8_t* value) { return getUEI8(29, value); }
aErr SystemClass::setInputPowerBehavior(uint8_t value) { return setUEI8(30, value); }
aErr SystemClass::getInputPowerBehavior(uint8_t* value) { return getUEI8(30, value); }
aErr SystemClass::getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
aErr SystemClass::setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
aErr SystemClass::getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
aErr SystemClass::getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(37); }
aErr SystemClass::setLinkInterface(uint8_t value) { return setUEI8(38, value); }
aErr SystemClass::getLinkInterface(uint8_t* value) { return getUEI8(38, value); }
aErr SystemClass::getHardwareVersion(uint32_t* value) { return getUEI32(40, value); }
aErr SystemClass::getErrors(uint32_t* value) { return getUEI32(41, value); }
aErr SystemClass::setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
// Reads the build through the system entity's option, not through the raw request that
// Module::getBuild sends.
aErr SystemClass::getBuild(uint32_t* value) { return getUEI32(43, value); }
aErr SystemClass::getProtocolFeatures(uint32_t* value) { return getUEI32(45, value); }

aErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(kOptionName, name, length); }

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* count) {
  return getUEIBytes(kOptionName, buffer, capacity, count);
}

// No byte-order conversion happens here: count elements become count * 4 bytes in host memory
// order, so 3 elements send 12 bytes.
aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* elements, size_t count) {
  return setUEIBytes(kOptionPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(elements), count * 4);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* elements, size_t capacity, size_t* count) {
  // count is refused before any transfer, because the element check below works on it.
  if (!count) return aErrParam;
  // Capacity is given in elements and passed on in bytes, so room for 5 elements allows 20 bytes.
  aErr err = getUEIBytes(kOptionPowerBehaviorConfig, reinterpret_cast<uint8_t*>(elements), capacity * 4, count);
  if (err != aErrNone) return err;
  // Runs only after a successful transfer and turns the stored byte count into elements: 12 bytes
  // give 3 elements, and 10 bytes give aErrSize.
  return getUEIBytesCheck(count, 4);
}

}  // namespace Vantorium
}  // namespace Torvelin
