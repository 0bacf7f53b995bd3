// One code per kind of mistake across the library's public calls, whatever
// layer or transfer the call goes through: a caller's buffer too small for
// what arrives (or a slot too small for what is written) is aErrOverrun, a
// bad argument (null output, module address that cannot be one, a length
// the protocol cannot carry) is aErrParam and sends nothing, and a module
// that does not answer is aErrTimeout. aErrMemory is left to failed
// allocations, aErrSize to replies of the wrong size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ApiSimFixture.h"
#include "ApiTestHelpers.h"
#include "EntityClass.h"
#include "I2CClass.h"
#include "SystemClass.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aStream.h"

using namespace Torvelin::Vantorium;

namespace {

struct Case {
  const char* call;
  std::function<aErr()> run;
};

// Runs every case and expects the one code; each case names its call.
void ExpectAll(const std::vector<Case>& cases, aErr expected) {
  for (const Case& c : cases)
    EXPECT_STREQ(aError_GetErrorText(c.run()), aError_GetErrorText(expected)) << c.call;
}

}  // namespace

TEST(ApiErrorKinds, BuffersTooSmallForWhatArrivesAreOverruns) {
  ApiSim api;
  START_NODE(api);
  Link* link = api.module->getLink();
  SystemClass system;
  ASSERT_EQ(system.init(api.module.get(), 0), aErrNone);
  const char* name = "Bench 7";
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name), strlen(name)), aErrNone);
  uint8_t buffer[100];
  uint32_t elements[1];
  size_t n = 0;
  aPacket* packet = aPacket_CreateWithData(4, 3, buffer);
  ASSERT_NE(packet, nullptr);
  Bytes slotFull(1025, 0x5A);  // store 0 slot 1 holds 1024 bytes
  std::vector<Case> cases = {
      {"EntityClass::getUEIBytes (SystemClass::getName)",
       [&] { return system.getName(buffer, 4, &n); }},
      {"SystemClass::getInputPowerBehaviorConfig",
       [&] { return system.getInputPowerBehaviorConfig(elements, 1, &n); }},
      {"Link::unloadStoreSlot", [&] { return link->unloadStoreSlot(4, 1, 0, buffer, 100, &n); }},
      {"Link::getFactoryData",
       [&] {
         aErr err = link->getFactoryData(4, 0, buffer, 39, &n);
         link->setFactoryData(4, 0, nullptr, 0);  // ends the transfer the overrun left open
         return err;
       }},
      {"Link::loadStoreSlot", [&] { return link->loadStoreSlot(4, 0, 1, slotFull.data(), slotFull.size()); }},
      {"aPacket_GetBytes", [&] { return aPacket_GetBytes(packet, buffer, 4, &n); }},
  };
  ExpectAll(cases, aErrOverrun);
  aPacket_Destroy(&packet);
}

TEST(ApiErrorKinds, BadArgumentsAreParamsAndSendNothing) {
  ApiSim api;
  START_NODE(api);
  Link* link = api.module->getLink();
  Module& module = *api.module;
  SystemClass system;
  ASSERT_EQ(system.init(api.module.get(), 0), aErrNone);
  I2CClass i2c;
  ASSERT_EQ(i2c.init(api.module.get(), 0), aErrNone);
  uint8_t buffer[32] = {};
  uint8_t length = 1;
  size_t n = 0;
  Bytes tooLong(0x10000, 1);
  uei request;
  request.command = cmdSYSTEM;
  request.option = 0x40 | 9;
  request.specifier = 0x20;
  Link::StreamStatusEntry entries[2];
  const uint8_t match[1] = {0x49};
  std::vector<Case> cases = {
      // Module addresses are even and not 0: anything else is no module.
      {"Link::sendUEI to module 3", [&] { request.module = 3; return link->sendUEI(request); }},
      {"Link::sendPacket to module 0", [&] { return link->sendPacket(0, 3, 0, nullptr); }},
      {"Link::receivePacket from module 5", [&] { return link->receivePacket(5, match, &length, buffer); }},
      {"Link::storeSlotSize of module 1", [&] { return link->storeSlotSize(1, 0, 1, &n); }},
      {"Link::getFactoryData of module 7", [&] { return link->getFactoryData(7, 0, buffer, 32, &n); }},
      // Lengths the protocol cannot carry.
      {"I2CClass::write of 24 bytes", [&] { return i2c.write(0x0A, 24, buffer); }},
      {"I2CClass::read of 24 bytes", [&] { return i2c.read(0x0A, 24, buffer); }},
      {"Link::setFactoryData of 64 KiB", [&] { return link->setFactoryData(4, 0, tooLong.data(), tooLong.size()); }},
      {"Link::sendPacket of 28 bytes", [&] { return link->sendPacket(4, 23, 28, buffer); }},
      // Null outputs and empty buffers.
      {"EntityClass::getUEI32 into null", [&] { return system.getUEI32(9, nullptr); }},
      {"SystemClass::getName into null", [&] { return system.getName(nullptr, 32, &n); }},
      {"SystemClass::getName into 0 bytes", [&] { return system.getName(buffer, 0, &n); }},
      {"Module::getBuild into null", [&] { return module.getBuild(nullptr); }},
      {"Link::storeSlotSize into null", [&] { return link->storeSlotSize(4, 0, 1, nullptr); }},
      {"Link::unloadStoreSlot into null", [&] { return link->unloadStoreSlot(4, 0, 1, nullptr, 32, &n); }},
      {"EntityClass::getStreamStatus into null", [&] { return system.getStreamStatus(nullptr, 2, &n); }},
      {"EntityClass::getStreamStatus into 0 entries", [&] { return system.getStreamStatus(entries, 0, &n); }},
      {"EntityClass::getUEIBytesCheck of null", [] { return EntityClass::getUEIBytesCheck(nullptr, 4); }},
      {"aStream_CreateSocket into null", [] { return aStream_CreateSocket(0x0100007F, 9, nullptr); }},
      {"aPacket_GetBytes into null", [] {
         aPacket* p = aPacket_Create();
         aErr err = aPacket_GetBytes(p, nullptr, 30, nullptr);
         aPacket_Destroy(&p);
         return err;
       }},
      {"SystemClass::init on no module", [] { SystemClass s; return s.init(nullptr, 0); }},
  };
  size_t mark = api.mark();
  ExpectAll(cases, aErrParam);
  // Give anything that slipped out time to arrive behind a request that does go out.
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  std::vector<Bytes> sent = HostData(api.sentSince(mark));
  ASSERT_EQ(sent.size(), 1u) << "a refused call sent a packet";
  EXPECT_EQ(sent[0][0], cmdSYSTEM);
}

// A module address with nobody behind it on the link module's bus: every
// request is sent and nothing comes back.
TEST(ApiErrorKinds, AModuleThatIsNotThereIsATimeout) {
  ApiSim api;
  START_NODE(api);
  Module absent(0x20, false, 0);
  absent.setConfig(DirectConfig());
  ASSERT_EQ(absent.connectThroughLinkModule(api.module.get()), aErrNone);
  Link* link = absent.getLink();
  SystemClass system;
  ASSERT_EQ(system.init(&absent, 0), aErrNone);
  I2CClass i2c;
  ASSERT_EQ(i2c.init(&absent, 0), aErrNone);
  uint8_t buffer[32] = {};
  uint32_t value = 0;
  size_t n = 0;
  uint8_t count = 0;
  std::vector<Case> cases = {
      {"EntityClass::getUEI32", [&] { return system.getSerialNumber(&value); }},
      {"EntityClass::getUEIBytes", [&] { return system.getName(buffer, sizeof buffer, &n); }},
      {"EntityClass::saveEntityToStore", [&] { return system.saveEntityToStore(); }},
      {"I2CClass::read", [&] { return i2c.read(0x0A, 2, buffer); }},
      {"Module::getBuild", [&] { return absent.getBuild(&value); }},
      {"Module::classQuantity", [&] { return absent.classQuantity(cmdSYSTEM, &count); }},
      {"Link::loadStoreSlot", [&] { return link->loadStoreSlot(0x20, 0, 1, buffer, 8); }},
      {"Link::unloadStoreSlot", [&] { return link->unloadStoreSlot(0x20, 0, 1, buffer, 32, &n); }},
      {"Link::getFactoryData", [&] { return link->getFactoryData(0x20, 0, buffer, 32, &n); }},
  };
  ExpectAll(cases, aErrTimeout);
}
