/*
 * serveDevice starts a simulated device on the chosen transport and attaches a SimNode to it.
 * start then opens a direct link and publishes it through a link server on loopback, keeping the
 * first client link. stop destroys that client link. The free helpers build raw request packets: a
 * get whose tag comes back in the reply, and the chunked packets of a name set.
 */
#include "ShareSimFixture.h"

#include <arpa/inet.h>

#include "aLinkTable.h"
#include "aServer.h"

SimModule::Config ShareSim::Module() {
  SimModule::Config c;
  c.serialNumber = 0x40F5849A;
  c.address = 4;
  c.model = 0x13;
  c.streamPeriodMs = 5;
  return c;
}

ShareSim::ShareSim() {}

ShareSim::~ShareSim() {
  stop();
  if (node) node->detach();
}

bool ShareSim::serveDevice(std::string* why, const SimModule::Config& module, SimTransport transport) {
  SimDevice::Config dc;
  dc.address = module.address;
  dc.serialNumber = module.serialNumber;
  dc.model = module.model;
  sim.reset(new SimLink(transport, dc));
  node.reset(new SimNode(module));
  if (!sim->serve(why)) return false;
  SimNode::Hooks hooks;
  // Only the TCP listener gives the node hooks to drop the link or refuse connections. On the
  // other transports the hooks stay empty.
  if (SimTcpListener* tcp = sim->tcp.get()) {
    hooks.dropLink = [tcp] { tcp->dropConnection(); };
    hooks.refuseConnections = [tcp] { tcp->refuseConnections(); };
  }
  node->attach(sim->device, hooks);
  return true;
}

bool ShareSim::start(std::string* why, const SimModule::Config& module) {
  if (!serveDevice(why, module)) return false;
  deviceId_ = sim->connect();
  if (!deviceId_) {
    *why = "no device link";
    return false;
  }
  // The device link now belongs to the client link made here.
  sim->id = 0;
  address_ = htonl(INADDR_LOOPBACK);
  clientId = aLink_CreateServer(deviceId_, &port_, &address_, true);
  if (!clientId) {
    // No client link owns the device link yet, so it is destroyed here.
    aLink_Destroy(&deviceId_);
    *why = "aLink_CreateServer failed";
    return false;
  }
  return true;
}

void ShareSim::stop() {
  if (clientId) aLink_Destroy(&clientId);
}

// Only the tag's low five bits are kept: tag 37 is sent as 0x20|5 = 0x25.
std::vector<uint8_t> TaggedGet(uint8_t tag) { return {30, 0x40 | 1, uint8_t(0x20 | (tag & 0x1F))}; }

int ReplyTag(const aPacket* p) {
  // A match needs four or more bytes, a first byte of 30 and low six bits of 1 in the second. The
  // tag is the low five bits of the third.
  if (!p || p->dataSize < 4 || p->data[0] != 30 || (p->data[1] & 0x3F) != 1) return -1;
  return p->data[2] & 0x1F;
}

std::vector<std::vector<uint8_t>> NameSetPackets(const std::string& text, uint8_t index) {
  std::vector<std::vector<uint8_t>> packets;
  size_t offset = 0;
  uint8_t sequence = 0;
  do {
    // Chunks hold at most 24 bytes: 50 characters give 24, 24 and 2 with sequences 0, 1 and 2, and
    // the first two carry 0x80. An empty text still gives one packet, with no text and sequence 0.
    size_t n = std::min<size_t>(24, text.size() - offset);
    bool more = offset + n < text.size();
    std::vector<uint8_t> p = {3, 0x80 | 32, uint8_t(0x20 | index)};
    p.insert(p.end(), text.begin() + long(offset), text.begin() + long(offset + n));
    p.push_back(uint8_t((more ? 0x80 : 0) | sequence));
    packets.push_back(p);
    offset += n;
    // The sequence wraps after 0x7F back to 0.
    sequence = uint8_t((sequence + 1) & 0x7F);
    if (!more) break;
  } while (true);
  return packets;
}
