// One device module as the application sees it: a module address and the
// link that reaches it. A link module is reached directly; modules on its
// internal bus are reached through it by address and share its connection.
#pragma once
#include <cstdint>

#include "Link.h"
#include "aErr.h"
#include "aLinkSpec.h"

namespace Torvelin {
namespace Vantorium {

class Module {
 public:
  // The address is learnt from the device after each connection.
  Module(uint8_t moduleAddress, uint8_t model);
  Module(uint8_t moduleAddress, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  uint8_t getModuleAddress() const;
  void setModuleAddress(uint8_t address);
  Link* getLink();
  void setNetworkingMode(bool networkingMode);

  aErr connect(linkType type, uint32_t serialNumber);
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  aErr connectFromSpec(linkSpec spec);
  aErr connectThroughLinkModule(Module* linkModule);
  aErr reconnect();
  bool isConnected();
  uint32_t getStatus();
  aErr disconnect();

  aErr getLinkSpecifier(linkSpec* spec);
  aErr getConfig(aEtherConfig* config);
  aErr setConfig(aEtherConfig config);
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Module-wide queries.
  aErr getBuild(uint32_t* build);
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t command, uint8_t* count);
  aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
  aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);
  aErr debug(const uint8_t* data, uint8_t length);

 private:
  aErr _autoNetwork();
  aErr infoQuery(const uint8_t* request, uint8_t length, uint8_t repeat, uint8_t* answer);

  Link* link;
  uint8_t moduleAddress;
  bool networkingMode;
  uint8_t model;
};

}  // namespace Vantorium
}  // namespace Torvelin
