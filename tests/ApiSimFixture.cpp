/*
 * Sets up a simulated device on TCP loopback and connects a real Module to it, either through a
 * SimNode that models a whole module and its bus or through a test-supplied script that answers
 * each packet. Both start paths create the SimLink first, serve it, then connect the Module with
 * the spec built from the link's port, so spec, mark and sentSince need a started fixture. The
 * destructor tears the pieces down in the reverse order.
 */
#include "ApiSimFixture.h"

#include <arpa/inet.h>

using Torvelin::Vantorium::aEtherConfig;
using Torvelin::Vantorium::Module;

SimModule::Config ApiSim::DefaultModule() {
  SimModule::Config c;
  c.serialNumber = 0x40F5849A;
  c.address = 4;
  c.model = 0x13;
  c.streamPeriodMs = 5;
  return c;
}

aEtherConfig DirectConfig() {
  aEtherConfig c;
  c.enabled = false;
  c.fallback = false;
  c.localOnly = true;
  return c;
}

ApiSim::ApiSim() {}

ApiSim::~ApiSim() {
  module.reset();
  // sim and node may still be empty when a start failed early.
  if (sim) sim->destroyLink();
  if (node) node->detach();
}

linkSpec ApiSim::spec() const {
  linkSpec s{};
  s.type = TCPIP;
  // The serial in the spec matches the one the device will report, so the connection is made to
  // that device.
  s.serialNumber = sim->device.config().serialNumber;
  s.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  s.t.ip.ipPort = sim->tcp->port();
  return s;
}

bool ApiSim::start(const SimModule::Config& link, const std::vector<SimModule::Config>& bus, std::string* why) {
  SimDevice::Config dc;
  dc.address = link.address;
  dc.serialNumber = link.serialNumber;
  dc.model = link.model;
  sim.reset(new SimLink(SimTransport::kTcp, dc));
  node.reset(new SimNode(link));
  for (const SimModule::Config& b : bus)
    if (!node->addBusModule(b)) {
      *why = "bad bus module";
      return false;
    }
  if (!sim->serve(why)) return false;
  SimNode::Hooks hooks;
  SimTcpListener* tcp = sim->tcp.get();
  // The node reaches the TCP listener only through these hooks, which let it drop the current
  // connection or refuse new ones.
  hooks.dropLink = [tcp] { tcp->dropConnection(); };
  hooks.refuseConnections = [tcp] { tcp->refuseConnections(); };
  node->attach(sim->device, hooks);
  module.reset(new Module(2, uint8_t(0)));
  module->setConfig(DirectConfig());
  aErr err = module->connectFromSpec(spec());
  if (err != aErrNone) {
    *why = "connectFromSpec failed with " + std::to_string(err);
    return false;
  }
  return true;
}

bool ApiSim::startScripted(Script script, std::string* why) {
  SimDevice::Config dc = SimDevice::Config();
  sim.reset(new SimLink(SimTransport::kTcp, dc));
  if (!sim->serve(why)) return false;
  uint32_t serial = dc.serialNumber;
  sim->device.setHandler([script, serial](SimDevice& device, const SimPacket& packet) {
    // A TCP connection asks the device for its serial number before anything else.
    if (packet.data == Bytes{cmdSYSTEM, 0x49, 0x20}) {
      // The serial goes out most significant byte first: 0x40F5849A becomes 40 F5 84 9A after the
      // 9, 0 header.
      device.sendFromModule({cmdSYSTEM, 9, 0, uint8_t(serial >> 24), uint8_t(serial >> 16), uint8_t(serial >> 8),
                             uint8_t(serial)});
      return true;
    }
    for (const Bytes& r : script(packet)) device.sendFromModule(r);
    // Every packet counts as handled, even when the script returns no replies.
    return true;
  });
  module.reset(new Module(2, uint8_t(0)));
  module->setConfig(DirectConfig());
  aErr err = module->connectFromSpec(spec());
  if (err != aErrNone) {
    *why = "connectFromSpec failed with " + std::to_string(err);
    return false;
  }
  return true;
}

std::vector<SimPacket> ApiSim::sentSince(size_t mark) {
  std::vector<SimPacket> all = sim->device.received();
  if (mark >= all.size()) return {};
  // Example: with five packets received and mark 3, the last two come back; a mark of 5 or more
  // gives none.
  return std::vector<SimPacket>(all.begin() + long(mark), all.end());
}
