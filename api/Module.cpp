/*
 * Wraps one Link and the address of the module it talks to. Connecting goes through the Link, and
 * unless networking is off, the address is then replaced by the one the Link reports. The Link is
 * allocated without throwing, so it may be null, and every method checks it first. The query
 * methods send one packet to the module's address and match the reply on its leading bytes.
 */
#include "Module.h"

#include <cstring>
#include <new>

#include "aLink.h"
#include "aTime.h"
#include "aTrace.h"
#include "aUEI.h"

namespace Torvelin {
namespace Vantorium {

namespace {
// The address is asked up to four times, 5 ms apart, but only while the answer is a time-out.
const int kAddressTries = 4;
const uint64_t kAddressPauseMs = 5;
}  // namespace

Module::Module(uint8_t address, uint8_t modelNumber) : Module(address, true, modelNumber) {}

// With nothrow new, link is null when allocation fails; methods then return aErrInitialization,
// aErrNotReady, aErrConfiguration or aErrConnection, depending on the method.
Module::Module(uint8_t address, bool networking, uint8_t modelNumber)
    : link(new (std::nothrow) Link("Link")), moduleAddress(address), networkingMode(networking),
      model(modelNumber) {}

Module::~Module() { delete link; }

uint8_t Module::getModuleAddress() const { return moduleAddress; }
void Module::setModuleAddress(uint8_t address) { moduleAddress = address; }
Link* Module::getLink() { return link; }
void Module::setNetworkingMode(bool mode) { networkingMode = mode; }

// Does nothing with networking off. Any result other than a time-out ends the retries at once. For
// example, two time-outs and then address 6 set the address to 6 after about 10 ms of pauses. An
// address of 0, or the current one, leaves it unchanged.
aErr Module::_autoNetwork() {
  if (!networkingMode) return aErrNone;
  aErr err = aErrTimeout;
  uint8_t address = 0;
  int tries = 0;
  while (tries < kAddressTries) {
    ++tries;
    err = link->getModuleAddress(&address);
    if (err != aErrTimeout) break;
    aTime_MSSleep(kAddressPauseMs);
  }
  // The trace is written only when all four tries timed out.
  if (tries == kAddressTries && err == aErrTimeout) aTrace(kTraceModule, "BOO! Failed to autoNetwork\n");
  if (err == aErrNone && address != 0 && address != moduleAddress) moduleAddress = address;
  return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
  if (!link) return aErrInitialization;
  // connect refuses serial number zero; discoverAndConnect passes it on unchecked.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!link) return aErrInitialization;
  aErr err = link->discoverAndConnect(type, serialNumber, model);
  if (err != aErrNone) return err;
  return _autoNetwork();
}

aErr Module::connectFromSpec(linkSpec spec) {
  if (!link) return aErrInitialization;
  // An existing connection is aErrBusy here, whereas connectThroughLinkModule treats it as
  // success.
  if (link->isConnected()) return aErrBusy;
  aErr err = link->setLinkSpecifier(spec);
  if (err == aErrNone) err = link->connect();
  if (err != aErrNone) return err;
  err = _autoNetwork();
  aTrace(kTraceModule, "Post autoNetwork err: %d\n", int(err));
  return err;
}

// Copies the link module's specifier and configuration, then joins its connection.
aErr Module::connectThroughLinkModule(Module* linkModule) {
  if (!link) return aErrInitialization;
  if (!linkModule || !linkModule->link) return aErrParam;
  if (link->isConnected()) return aErrNone;
  linkSpec spec;
  aErr err = linkModule->link->getLinkSpecifier(&spec);
  if (err != aErrNone) return err;
  aEtherConfig config;
  linkModule->link->getConfig(&config);
  err = link->setConfig(config);
  if (err != aErrNone) return err;
  // A connection published through a link server is joined as one more of
  // its clients; otherwise the link table hands back the link module's own
  // connection for the same device.
  if (config.enabled && linkModule->link->isShared()) {
    spec.type = AETHER;
    spec.t.ip.ipAddress = config.address;
    spec.t.ip.ipPort = config.port;
  }
  err = link->setLinkSpecifier(spec);
  if (err == aErrNone) err = link->connectThroughLinkModule(*linkModule->link);
  // With networking off, a later reconnect keeps this address and does not ask the module for one.
  if (err == aErrNone) networkingMode = false;
  return err;
}

aErr Module::reconnect() {
  if (!link) return aErrInitialization;
  aErr err = link->connect();
  if (err != aErrNone) return err;
  return _autoNetwork();
}

bool Module::isConnected() { return link && link->isConnected(); }

// With no Link, the status reads as kLinkStateError.
uint32_t Module::getStatus() { return link ? link->getStatus() : uint32_t(kLinkStateError); }

aErr Module::disconnect() {
  if (!link) return aErrInitialization;
  return link->disconnect();
}

aErr Module::getLinkSpecifier(linkSpec* spec) {
  if (!link) return aErrNotReady;
  return link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aEtherConfig* config) {
  if (!link) return aErrNotReady;
  if (!config) return aErrParam;
  return link->getConfig(config);
}

aErr Module::setConfig(aEtherConfig config) {
  if (!link) return aErrNotReady;
  return link->setConfig(config);
}

aErr Module::enablePacketLog(const char* path) {
  if (!link) return aErrConfiguration;
  return link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
  if (!link) return aErrConfiguration;
  return link->disablePacketLog();
}

// One cmdINFO request; the reply (matched on its first byte) must repeat the
// first `repeat` bytes of the request and carry one answer byte after them.
aErr Module::infoQuery(const uint8_t* request, uint8_t length, uint8_t repeat, uint8_t* answer) {
  if (!link || !link->isConnected()) return aErrConnection;
  aErr err = link->sendPacket(moduleAddress, cmdINFO, length, request);
  if (err != aErrNone) return err;
  const uint8_t match[1] = {cmdINFO};
  uint8_t n = 1;
  uint8_t data[aPACKET_MAX_DATA];
  err = link->receivePacket(moduleAddress, match, &n, data);
  if (err != aErrNone) return err;
  // For example, in hasUEI the request is five bytes and four are echoed, so the reply must be six
  // bytes: cmdINFO, the four echoed bytes, then the answer. The flags byte is not echoed.
  if (n != repeat + 2 || memcmp(data + 1, request, repeat) != 0) return aErrUnknown;
  *answer = data[repeat + 1];
  return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
  if (!build) return aErrParam;
  if (!link || !link->isConnected()) return aErrConnection;
  const uint8_t request[1] = {0xFF};
  aErr err = link->sendPacket(moduleAddress, cmdINFO, 1, request);
  if (err != aErrNone) return err;
  const uint8_t match[2] = {cmdINFO, 0xFF};
  uint8_t n = 2;
  uint8_t data[aPACKET_MAX_DATA];
  err = link->receivePacket(moduleAddress, match, &n, data);
  if (err != aErrNone) return err;
  // The reply is cmdINFO, 0xFF, then a four-byte build number.
  if (n != 6) return aErrSize;
  *build = aUEI_RetrieveInt(data + 2);
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // The low six bits must be clear and the top two not both set, which leaves only 0x00, 0x40 and
  // 0x80.
  if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return aErrParam;
  const uint8_t request[5] = {1, command, option, index, flags};
  uint8_t answer = 0;
  aErr err = infoQuery(request, 5, 4, &answer);
  // The module's answer byte is itself returned as the result code.
  return err != aErrNone ? err : aErr(answer);
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
  if (!count) return aErrParam;
  const uint8_t request[2] = {4, command};
  return infoQuery(request, 2, 2, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
  if (!count) return aErrParam;
  const uint8_t request[3] = {5, command, index};
  return infoQuery(request, 3, 3, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
  if (!group) return aErrParam;
  const uint8_t request[3] = {6, command, index};
  return infoQuery(request, 3, 3, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  // The limit leaves room for the command byte. A good reply echoes every byte sent, right after
  // cmdDEBUG.
  if (length > aPACKET_MAX_DATA - 1 || (length && !data)) return aErrParam;
  if (!link || !link->isConnected()) return aErrConnection;
  aErr err = link->sendPacket(moduleAddress, cmdDEBUG, length, data);
  if (err != aErrNone) return err;
  const uint8_t match[1] = {cmdDEBUG};
  uint8_t n = 1;
  uint8_t reply[aPACKET_MAX_DATA];
  err = link->receivePacket(moduleAddress, match, &n, reply);
  if (err != aErrNone) return err;
  if (n != length + 1 || (length && memcmp(reply + 1, data, length) != 0)) return aErrIO;
  return aErrNone;
}

}  // namespace Vantorium
}  // namespace Torvelin
