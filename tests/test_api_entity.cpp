// Entity classes over the real link engine against the simulated module:
// every option of the system entity, sub-indices, the store operations, the
// I2C entity, and the unbound and error cases.
#include <gtest/gtest.h>

#include <cstring>

#include "ApiSimFixture.h"
#include "ApiTestHelpers.h"
#include "EntityClass.h"
#include "I2CClass.h"
#include "SystemClass.h"
#include "aVersion.h"

using namespace Torvelin::Vantorium;

namespace {

// Fixture that starts the simulated link module with its default configuration plus one bus module
// at address 0x0A with serial number 0x0000BEEF, then binds a SystemClass to the link module's
// system entity index 0. gtest builds a new fixture for each test, so every test starts from a
// fresh simulation.
class ApiEntity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus module starts from the same defaults and changes only its address and serial number.
    // RoutedModuleThroughTheLinkModule checks for exactly these values.
    SimModule::Config bus = ApiSim::DefaultModule();
    bus.address = 0x0A;
    bus.serialNumber = 0x0000BEEF;
    std::string why;
    // A failed start stops SetUp here, and the reason in why is printed with the failure.
    ASSERT_TRUE(api.start(ApiSim::DefaultModule(), {bus}, &why)) << why;
    system.init(api.module.get(), 0);
  }
  ApiSim api;
  SystemClass system;
};

}  // namespace

// The expected numbers are those the simulated link module reports from its default configuration.
// Module 4 is the link module's own address, and 0x40F5849A is its serial number.
TEST_F(ApiEntity, SystemGetsReadTheModule) {
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  EXPECT_EQ(system.getModule(&u8), aErrNone);
  EXPECT_EQ(u8, 4);
  EXPECT_EQ(system.getModel(&u8), aErrNone);
  EXPECT_EQ(u8, 0x13);
  EXPECT_EQ(system.getSerialNumber(&u32), aErrNone);
  EXPECT_EQ(u32, 0x40F5849Au);
  EXPECT_EQ(system.getVersion(&u32), aErrNone);
  EXPECT_EQ(u32, 0x2C000000u);
  EXPECT_EQ(system.getBuild(&u32), aErrNone);
  EXPECT_EQ(u32, 1000u);
  EXPECT_EQ(system.getRouter(&u8), aErrNone);
  EXPECT_EQ(u8, 0);
  EXPECT_EQ(system.getInputVoltage(&u32), aErrNone);
  EXPECT_EQ(u32, 5000000u);
  EXPECT_EQ(system.getUnregulatedCurrent(&i32), aErrNone);
  EXPECT_EQ(i32, -5000);
  EXPECT_EQ(system.getMinimumTemperature(&i32), aErrNone);
  EXPECT_EQ(i32, -10000);
  EXPECT_EQ(system.getMaximumTemperature(&i32), aErrNone);
  EXPECT_EQ(i32, 41000);
  EXPECT_EQ(system.getHardwareVersion(&u32), aErrNone);
  EXPECT_EQ(u32, 0x00010002u);
  EXPECT_EQ(system.getInputPowerSource(&u8), aErrNone);
  EXPECT_EQ(u8, 1);
  EXPECT_EQ(system.getModuleBaseAddress(&u8), aErrNone);
  EXPECT_EQ(u8, 4);
  // Gets that only need to be answered.
  EXPECT_EQ(system.getModuleHardwareOffset(&u8), aErrNone);
  EXPECT_EQ(system.getRouterAddressSetting(&u8), aErrNone);
  EXPECT_EQ(system.getInputCurrent(&u32), aErrNone);
  EXPECT_EQ(system.getUptime(&u32), aErrNone);
  EXPECT_EQ(system.getTemperature(&i32), aErrNone);
  EXPECT_EQ(system.getUnregulatedVoltage(&i32), aErrNone);
  EXPECT_EQ(system.getPowerLimit(&u32), aErrNone);
  EXPECT_EQ(system.getPowerLimitState(&u32), aErrNone);
  EXPECT_EQ(system.getErrors(&u32), aErrNone);
  EXPECT_EQ(system.getProtocolFeatures(&u32), aErrNone);
  EXPECT_EQ(system.logEvents(), aErrNone);
  EXPECT_EQ(system.save(), aErrNone);
  // A null output is refused as a bad argument with aErrParam.
  EXPECT_EQ(system.getModel(nullptr), aErrParam);
}

// Each case pairs a byte setter with its matching getter through member-function pointers. It
// writes the value, reads it back and tags any failure with the case name.
TEST_F(ApiEntity, SystemSetsAndReadsBack) {
  struct Case {
    const char* what;
    aErr (SystemClass::*set)(uint8_t);
    aErr (SystemClass::*get)(uint8_t*);
    uint8_t value;
  } cases[] = {
      {"router", &SystemClass::setRouter, &SystemClass::getRouter, 6},
      {"heartbeat", &SystemClass::setHBInterval, &SystemClass::getHBInterval, 25},
      {"LED", &SystemClass::setLED, &SystemClass::getLED, 0},
      {"boot slot", &SystemClass::setBootSlot, &SystemClass::getBootSlot, 1},
      {"software offset", &SystemClass::setModuleSoftwareOffset, &SystemClass::getModuleSoftwareOffset, 2},
      {"power behaviour", &SystemClass::setInputPowerBehavior, &SystemClass::getInputPowerBehavior, 3},
      {"link interface", &SystemClass::setLinkInterface, &SystemClass::getLinkInterface, 1},
      {"LED brightness", &SystemClass::setLEDMaxBrightness, &SystemClass::getLEDMaxBrightness, 128},
  };
  for (const Case& c : cases) {
    // 0xEE is in no case, so a getter that leaves the output untouched fails the comparison.
    uint8_t v = 0xEE;
    EXPECT_EQ((system.*c.set)(c.value), aErrNone) << c.what;
    EXPECT_EQ((system.*c.get)(&v), aErrNone) << c.what;
    EXPECT_EQ(v, c.value) << c.what;
  }
  uint32_t limit = 0;
  EXPECT_EQ(system.setPowerLimitMax(12345), aErrNone);
  EXPECT_EQ(system.getPowerLimitMax(&limit), aErrNone);
  EXPECT_EQ(limit, 12345u);
  EXPECT_EQ(system.routeToMe(true), aErrNone);
  {
    // The simulated node's state is read under its own mutex, because the simulation uses it at
    // the same time.
    std::lock_guard<std::mutex> guard(api.node->lock());
    EXPECT_TRUE(api.node->linkModule().routeToMe());
  }
  // Routing is switched back off, and only the return code is checked.
  EXPECT_EQ(system.routeToMe(false), aErrNone);
}

TEST_F(ApiEntity, ByteValuesOfTheSystemEntity) {
  const char* name = "Bench 7";
  EXPECT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name), strlen(name)), aErrNone);
  uint8_t buffer[32];
  size_t count = 0;
  EXPECT_EQ(system.getName(buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), name);

  uint32_t config[16] = {};
  EXPECT_EQ(system.getInputPowerBehaviorConfig(config, 16, &count), aErrNone);
  EXPECT_EQ(count, 2u);  // two 32-bit elements, bytes as they came
  // Three elements replace the two the module started with. The read back must then report 3 and
  // match them byte for byte.
  const uint32_t mine[3] = {0x11223344, 0x55667788, 0x99AABBCC};
  EXPECT_EQ(system.setInputPowerBehaviorConfig(mine, 3), aErrNone);
  EXPECT_EQ(system.getInputPowerBehaviorConfig(config, 16, &count), aErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(memcmp(config, mine, sizeof mine), 0);
  // A buffer of one element takes only whole chunks: the reply overflows it.
  EXPECT_EQ(system.getInputPowerBehaviorConfig(config, 1, &count), aErrOverrun);
}

// Option 39 of the system entity has four 32-bit sub-indices, 0 to 3. Sub-index 4 is out of range
// and leaves the output at its old value 7.
TEST_F(ApiEntity, SubIndicesAndErrorReplies) {
  const uint32_t chip[4] = {0x0A1B2C3D, 0x11223344, 0x55667788, 0x99AABBCC};
  for (uint8_t sub = 0; sub < 4; ++sub) {
    uint32_t v = 0;
    EXPECT_EQ(system.getUEI32(39, sub, &v), aErrNone) << int(sub);
    EXPECT_EQ(v, chip[sub]);
  }
  uint32_t v = 7;
  EXPECT_EQ(system.getUEI32(39, 4, &v), aErrIndexRange);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(system.getUEI32(63, &v), aErrInvalidOption);
  EXPECT_EQ(system.setUEI32(9, 1u), aErrInvalidOption);  // the serial number is read-only
  EntityClass missing;
  // The link module has a single system entity, so index 3 is answered with aErrInvalidEntity.
  missing.init(api.module.get(), cmdSYSTEM, 3);
  EXPECT_EQ(missing.getUEI32(9, &v), aErrInvalidEntity);
  // The sensor channels with sub-indices, all widths.
  EntityClass sensor;
  sensor.init(api.module.get(), 30, 0);
  uint8_t b = 0;
  uint16_t s = 0;
  EXPECT_EQ(sensor.getUEI8(4, 1, &b), aErrNone);
  EXPECT_EQ(sensor.getUEI16(5, 2, &s), aErrNone);
  // Sensor readings vary, so only lower bounds are checked, and they grow with the sub-index.
  // Sub-index 2 of option 5 must be at least 2000 + 512 = 2512. Sub-index 3 of option 6 must be at
  // least 200000 + 3 * 65536 = 396608.
  EXPECT_GE(s, 2000 + 512);
  EXPECT_EQ(sensor.getUEI16(2, &s), aErrNone);
  EXPECT_GE(s, 1000);
  EXPECT_EQ(sensor.getUEI32(6, 3, &v), aErrNone);
  EXPECT_GE(v, 200000u + 3 * 65536u);
}

TEST_F(ApiEntity, StoreOperations) {
  // The LED is saved as 7 and then changed to 3. Loading from the store must bring back 7, and the
  // factory reset must give 1.
  EXPECT_EQ(system.setLED(7), aErrNone);
  EXPECT_EQ(system.saveEntityToStore(), aErrNone);
  EXPECT_EQ(system.setLED(3), aErrNone);
  EXPECT_EQ(system.loadEntityFromStore(), aErrNone);
  uint8_t led = 0;
  EXPECT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 7);
  EXPECT_EQ(system.resetEntityToFactoryDefaults(), aErrNone);
  EXPECT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 1);
  // Entity (8, 1): a cmdSTORE set of option 0 with 0x0801; the module has no such entity.
  EntityClass i2c1;
  i2c1.init(api.module.get(), cmdI2C, 1);
  // mark notes how far the sent log reaches, so sentSince counts only what this call sent. Exactly
  // one packet goes out even though the reply is an error.
  size_t mark = api.mark();
  EXPECT_EQ(i2c1.saveEntityToStore(), aErrInvalidEntity);
  std::vector<Bytes> sent = HostData(api.sentSince(mark));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{cmdSTORE, 0x80, 0x20, 0x00, 0x00, 0x08, 0x01}));
}

TEST_F(ApiEntity, I2CBus) {
  I2CClass i2c;
  i2c.init(api.module.get(), 0);
  uint8_t speed = 9;
  EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 0);
  // Speed 2 is accepted and 4 is refused, and the refusal leaves the stored speed at 2.
  EXPECT_EQ(i2c.setSpeed(2), aErrNone);
  EXPECT_EQ(i2c.setSpeed(4), aErrParam);
  EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 2);
  uint8_t data[24] = {};
  size_t mark = api.mark();
  // Only 23 data bytes fit in one transfer: the five header bytes plus 23 make 28, so 24 bytes
  // would need 29. Both oversized calls are refused before anything is sent.
  EXPECT_EQ(i2c.write(0x0A, 24, data), aErrParam);
  EXPECT_EQ(i2c.read(0x0A, 24, data), aErrParam);
  EXPECT_EQ(i2c.write(0x0A, 23, data), aErrNone);  // the bus module acknowledges
  std::vector<Bytes> sent = HostData(api.sentSince(mark));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 28u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 5), (Bytes{8, 0, 0x0A, 23, 2}));
  const uint8_t two[2] = {0, 0};
  // No module answers at 0x0C, so both the write and the read fail with aErrIO.
  EXPECT_EQ(i2c.write(0x0C, 2, two), aErrIO);  // nobody there
  uint8_t in[4] = {9, 9, 9, 9};
  // The bus module answers a read with zeros, which overwrite the 9s.
  EXPECT_EQ(i2c.read(0x0A, 4, in), aErrNone);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(i2c.read(0x0C, 4, in), aErrIO);
  EXPECT_EQ(i2c.setPullup(true), aErrNone);
  EXPECT_EQ(i2c.setPullup(false), aErrNone);
}

TEST_F(ApiEntity, UnboundEntitiesAndNullOutputs) {
  // A default-constructed EntityClass is bound to no module. Every call on it returns
  // aErrResource.
  EntityClass e;
  uint32_t v = 0;
  uint8_t buffer[4];
  size_t n = 0;
  EXPECT_EQ(e.getUEI32(1, &v), aErrResource);
  EXPECT_EQ(e.setUEI8(1, uint8_t(1)), aErrResource);
  EXPECT_EQ(e.callUEI(1), aErrResource);
  EXPECT_EQ(e.getUEIBytes(1, buffer, sizeof buffer, &n), aErrResource);
  EXPECT_EQ(e.sendPacket(1, 0, nullptr), aErrResource);
  EXPECT_EQ(e.awaitUEI32Val(1, &v, 0), aErrResource);
  EXPECT_EQ(e.saveEntityToStore(), aErrResource);
  EXPECT_EQ(e.setStreamEnabled(true), aErrResource);
  // Bound to no module is a bad argument, said at once; the entity stays
  // unbound.
  SystemClass none;
  // init with a null module returns aErrParam and leaves the entity unbound, so the get that
  // follows is aErrResource.
  EXPECT_EQ(none.init(nullptr, 0), aErrParam);
  EXPECT_EQ(none.getSerialNumber(&v), aErrResource);
  EXPECT_EQ(e.init(nullptr, cmdSYSTEM, 0), aErrParam);
  // On a bound entity, a null output is checked first and gives aErrParam.
  EXPECT_EQ(system.awaitUEI32Val(1, nullptr, 0), aErrParam);
  // No value comes unasked: the wait ends with its time-out.
  EXPECT_EQ(system.awaitUEI32Val(9, &v, 0), aErrTimeout);
}

// The index has five bits of the specifier and the option six bits of the
// option byte: larger ones would reach another entity or option (or set both
// flag bits), so they are refused and nothing goes out.
TEST_F(ApiEntity, IndexesAbove31AndOptionsAbove63AreRefusedUnsent) {
  // The LED is set to 1 first, so the read at the end shows whether a refused call changed it.
  ASSERT_EQ(system.setLED(1), aErrNone);
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  size_t n = 0;
  uint8_t buffer[8];
  size_t mark = api.mark();
  // Each index is above 31, the largest that five bits hold. For example, 40 cut to five bits
  // would be 8. The init fails and every later call on the object is aErrResource.
  for (uint8_t index : {32, 40, 255}) {
    SystemClass s;
    EXPECT_EQ(s.init(api.module.get(), index), aErrParam) << int(index);
    // Left unbound: nothing reaches the module.
    EXPECT_EQ(s.setLED(0), aErrResource) << int(index);
    EXPECT_EQ(s.getSerialNumber(&u32), aErrResource) << int(index);
    EntityClass e;
    EXPECT_EQ(e.init(api.module.get(), 30, index), aErrParam) << int(index);
    EXPECT_EQ(e.registerOptionCallback(1, true, nullptr, nullptr), aErrResource) << int(index);
  }
  Link* link = api.module->getLink();
  // The link's own stream calls check the index the same way.
  for (uint8_t index : {32, 40, 254}) {
    EXPECT_EQ(link->enableStream(4, 30, 1, index, true), aErrParam) << int(index);
    EXPECT_EQ(link->registerStreamCallback(4, 30, 1, index, true, nullptr, nullptr), aErrParam) << int(index);
  }
  // 64 needs a seventh bit. 0x44 would alias option 4 with one flag bit, 0x80 is a flag alone, and
  // 0xC4 sets both flags.
  for (uint8_t option : {64, 0x44, 0x80, 0xC4, 254}) {
    EXPECT_EQ(system.getUEI8(option, &u8), aErrParam) << int(option);
    EXPECT_EQ(system.getUEI32(option, 1, &u32), aErrParam) << int(option);
    EXPECT_EQ(system.setUEI8(option, uint8_t(0)), aErrParam) << int(option);
    EXPECT_EQ(system.setUEI16(option, 1, uint16_t(0)), aErrParam) << int(option);
    EXPECT_EQ(system.callUEI(option), aErrParam) << int(option);
    EXPECT_EQ(system.setUEIBytes(option, buffer, 2), aErrParam) << int(option);
    EXPECT_EQ(system.getUEIBytes(option, buffer, sizeof buffer, &n), aErrParam) << int(option);
    EXPECT_EQ(system.awaitUEI32Val(option, &u32, 0), aErrParam) << int(option);
    EXPECT_EQ(system.registerOptionCallback(option, true, nullptr, nullptr), aErrParam) << int(option);
    EXPECT_EQ(link->enableStream(4, 30, option, 0, true), aErrParam) << int(option);
  }
  // A value wider than a byte, 0x104, is refused as well, rather than being treated as option 4.
  EXPECT_EQ(system.awaitUEI32Val(0x104, &u32, 0), aErrParam);
  // None of the refused enableStream calls left a stream active, and the node reports no
  // streaming.
  EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
  {
    std::lock_guard<std::mutex> guard(api.node->lock());
    EXPECT_FALSE(api.node->linkModule().streaming());
  }
  EXPECT_EQ(system.getLED(&u8), aErrNone);
  EXPECT_EQ(u8, 1);  // not switched off through an aliased index
  std::vector<Bytes> sent = HostData(api.sentSince(mark));
  // The only packet sent is the get of the LED: 0x44, the get flag 0x40 on option 4, with
  // specifier 0x20 for index 0.
  ASSERT_EQ(sent.size(), 1u);  // the getLED
  EXPECT_EQ(sent[0], (Bytes{cmdSYSTEM, 0x44, 0x20}));
}

TEST_F(ApiEntity, RoutedModuleThroughTheLinkModule) {
  // This module at address 0x0A starts unconnected and joins the link module's connection. Its
  // system entity answers with the bus module's serial number from SetUp.
  Module routed(0x0A, false, 0);
  routed.setConfig(DirectConfig());
  ASSERT_EQ(routed.connectThroughLinkModule(api.module.get()), aErrNone);
  SystemClass s;
  s.init(&routed, 0);
  uint32_t serial = 0;
  EXPECT_EQ(s.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x0000BEEFu);
  // Both modules keep working over the one connection.
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x40F5849Au);
}
