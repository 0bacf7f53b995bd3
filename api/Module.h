// One device module as the application sees it: a module address and the
// link that reaches it. A link module is reached directly; modules on its
// internal bus are reached through it by address and share its connection.
//
// A first program (headers installed as <vantorium/...>, link with
// -lvantorium or pkg-config's "vantorium"):
//
//   Module module(2, 0);                       // address until learnt; any model
//   aErr err = module.connect(USB, 0x40F5849A);
//   SystemClass system;
//   system.init(&module, 0);
//   uint32_t packed = 0;
//   if (err == aErrNone) err = system.getVersion(&packed);
//
// Every operation returns an aErr (aErrNone, 0, on success; aErr.h turns a
// code into text) rather than throwing. A Module, its Link and its entities are used
// from one thread at a time; stream callbacks run on a thread of the Link's
// own (Link.h).
//
// Link sharing: by default (aEtherConfig's enabled set) a direct connection
// (USB, TCP/IP, serial) is published through a link server that the library
// starts in this process, on loopback, and the module talks to its device as
// the server's first client; other programs can then share the device
// (link-share --find lists such servers). To keep the device to this program
// and start no server, switch sharing off before connecting:
//
//   aEtherConfig config;
//   config.enabled = false;   // no link server
//   config.fallback = false;  // and no second search on another transport
//   module.setConfig(config);
#pragma once
#include "aExport.h"
#include <cstdint>

#include "Link.h"
#include "aErr.h"
#include "aLinkSpec.h"

aAPI_BEGIN
namespace Torvelin {
namespace Vantorium {

class Module {
 public:
  // moduleAddress: the module address requests go to (even, non-zero). With
  // networkingMode on (the first form) it is only a starting value: after
  // each connection the device is asked for its own address, which replaces
  // it (2 is as good a start as any). With networkingMode off it is kept as
  // given: that is how a module behind a routing device is named
  // (connectThroughLinkModule). model: the model code that discovery
  // without a serial number picks a device by; 0 takes any model.
  Module(uint8_t moduleAddress, uint8_t model);
  Module(uint8_t moduleAddress, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The address requests go to, learnt or as given. No blocking.
  uint8_t getModuleAddress() const;
  void setModuleAddress(uint8_t address);
  // The Module's own Link (it stays the Module's: never delete it).
  Link* getLink();
  void setNetworkingMode(bool networkingMode);

  // Finds the device with this serial number (0 is refused with aErrParam)
  // and connects: USB enumerates the bus; TCPIP sends the UDP discovery
  // request (multicast to 232.2.2.2 port 9888, on every interface but
  // loopback, or on the configuration's address when that is not loopback)
  // and collects answers until two seconds pass without one; the
  // AETHER types look for link servers. When that finds nothing or the
  // connection fails, and the configuration's fallback is set (the
  // default), USB and TCPIP try once more as AETHER (and AETHER as USB).
  // Blocks for the discovery (up to about 10 s for TCPIP) and the
  // connection (Link::connect says how long). aErrNotFound when no device
  // answered; else Link::connect's codes, or aErrTimeout when the device
  // did not tell its address.
  aErr connect(linkType type, uint32_t serialNumber);
  // As connect, serial number 0 included (the first device of the model).
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  // Connects to the device a link specifier names, without discovery: for
  // TCPIP the address and port in spec.t.ip (aLinkSpec.h); a device that
  // reports another serial number than spec.serialNumber (when not 0) is
  // refused with aErrNotFound. aErrBusy while connected; else as connect.
  aErr connectFromSpec(linkSpec spec);
  // A module on linkModule's internal bus, reached through its connection
  // with the address this module was constructed with. Returns at once
  // (nothing is asked of the module). aErrParam for a null linkModule;
  // aErrInitialization when linkModule is not connected; aErrNone at once
  // when this module already is.
  aErr connectThroughLinkModule(Module* linkModule);
  // Connects again to the device last connected to; as Link::connect.
  aErr reconnect();
  bool isConnected();
  // The link engine's kLinkState... value of the connection (aLink.h).
  uint32_t getStatus();
  // Ends the connection (Link::disconnect). aErrNone.
  aErr disconnect();

  // The link's specifier and sharing configuration (Link.h), with its codes.
  aErr getLinkSpecifier(linkSpec* spec);
  aErr getConfig(aEtherConfig* config);
  aErr setConfig(aEtherConfig config);
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Module-wide queries: one raw request each, whose reply is awaited up to
  // 1 s. All give aErrConnection when not connected, aErrParam for a null
  // output, aErrTimeout when no reply came, and aErrUnknown for a reply
  // that does not repeat the request or has another length.

  // The firmware's build number. aErrSize for a reply of another length.
  aErr getBuild(uint32_t* build);
  // Whether the module has this value of this entity: aErrNone, or the
  // module's code (aErrInvalidEntity, aErrInvalidOption...). flags asks
  // about the get form (0x40), the set form (0x80) or either (0);
  // aErrParam for other bits or both, unsent.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  // How many entities of a class the module has, how many sub-entities one
  // has, and its group.
  aErr classQuantity(uint8_t command, uint8_t* count);
  aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
  aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);
  // An echo test of length bytes (at most 27). aErrParam for more, or null
  // data with a length; aErrIO when the echo differs.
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
aAPI_END
