/*
 * Connects the simulated device to the link library over one transport. serve starts the matching
 * simulated endpoint, and connect opens a library link to it and keeps its id. destroyLink, which
 * the destructor runs before stopping the endpoints, destroys it. The free helpers wrap link calls
 * for tests: packets from byte vectors, status polling, prefix filters for aLink_AwaitFirst, a
 * request/reply round trip, and queue state read through the test seam.
 */
#include "SimLinkFixture.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <chrono>
#include <thread>

#include "aLinkTestSeam.h"

const char* SimTransportName(SimTransport transport) {
  switch (transport) {
    case SimTransport::kTcp:
      return "Tcp";
    case SimTransport::kPty:
      return "Pty";
    case SimTransport::kUsb:
      return "Usb";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

SimLink::SimLink(SimTransport t, const SimDevice::Config& config) : device(config), transport(t) {}

SimLink::~SimLink() {
  // The link goes before its endpoint stops, so the library's last packets still have somewhere to
  // go.
  destroyLink();
  if (pty) pty->stop();
  if (tcp) tcp->stop();
  if (usb) usb->stop();
}

bool SimLink::serve(std::string* why) {
  switch (transport) {
    case SimTransport::kTcp:
      tcp.reset(new SimTcpListener(device));
      if (tcp->start()) return true;
      *why = "cannot listen on loopback";
      return false;
    case SimTransport::kPty:
      pty.reset(new SimPtyPort(device));
      if (pty->start()) return true;
      *why = "cannot open a pseudo-terminal";
      return false;
    case SimTransport::kUsb:
      // The USB port attaches to a bus, which must exist first.
      bus.reset(new SimUsbBus());
      usb.reset(new SimUsbPort(device, *bus));
      if (usb->start()) return true;
      *why = "the emulated USB bus is not available (run under umockdev-wrapper, as ctest does)";
      return false;
  }
  return false;
}

uint32_t SimLink::connect() {
  switch (transport) {
    case SimTransport::kTcp:
      // The loopback address is passed in network byte order, with the port the listener got.
      id = aLink_CreateTCPIP(device.config().serialNumber, htonl(INADDR_LOOPBACK), tcp->port());
      break;
    case SimTransport::kPty:
      id = aLink_CreateSerial(device.config().serialNumber, pty->path().c_str(), 115200);
      break;
    case SimTransport::kUsb:
      id = aLink_CreateUSB(device.config().serialNumber);
      break;
  }
  return id;
}

void SimLink::destroyLink() {
  // Every extra use is released through a copy, so id itself stays set for the loop's own check.
  // The final destroy goes through id.
  while (id && aLink_GetUseCount(id) > 1) {
    uint32_t copy = id;
    aLink_Destroy(&copy);
  }
  if (id) aLink_Destroy(&id);
}

aErr PutPacket(uint32_t id, uint8_t address, const std::vector<uint8_t>& data) {
  // An empty vector makes a bare packet whose address and curSize are set by hand. Longer data has
  // its length cut to eight bits: 256 bytes would be sent as length 0.
  PacketPtr p(data.empty() ? aPacket_Create() : aPacket_CreateWithData(address, uint8_t(data.size()), data.data()));
  if (!p) return aErrMemory;
  if (data.empty()) {
    p->address = address;
    p->curSize = 2;
  }
  return aLink_PutPacket(id, p.p);
}

bool WaitForStatus(uint32_t id, uint32_t status, uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (aLink_GetStatus(id) != status) {
    // The status is checked before the deadline, so a link already in that state returns true even
    // with timeout 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool DataPrefixFilter(const aPacket* packet, void* ref) {
  const std::vector<uint8_t>& prefix = *static_cast<const std::vector<uint8_t>*>(ref);
  // A packet shorter than the prefix fails, and an empty prefix matches every packet.
  if (packet->dataSize < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (packet->data[i] != prefix[i]) return false;
  return true;
}

bool AddressPrefixFilter(const aPacket* packet, void* ref) {
  AddressPrefix* m = static_cast<AddressPrefix*>(ref);
  // The address must match exactly before the data prefix is compared.
  return packet->address == m->address && DataPrefixFilter(packet, &m->prefix);
}

std::vector<uint8_t> AskDevice(uint32_t id, uint8_t address, const std::vector<uint8_t>& request,
                               const std::vector<uint8_t>& prefix, uint32_t timeoutMs) {
  if (PutPacket(id, address, request) != aErrNone) return {};
  AddressPrefix match{address, prefix};
  PacketPtr p(aLink_AwaitFirst(id, AddressPrefixFilter, &match, timeoutMs));
  // A failed put and a timeout both give an empty vector, which cannot be told apart from an empty
  // reply.
  return p ? std::vector<uint8_t>(p->data, p->data + p->dataSize) : std::vector<uint8_t>();
}

size_t ReceiveQueueLength(uint32_t id) {
  aLinkRef link = aLinkTestSeam_GetLink(id);
  // An unknown id reads as 0, the same as an empty queue.
  return link ? aPacketFifo_GetLength(aLinkTestSeam_ReceiveFifo(link.get())) : 0;
}

bool WaitForReplyWaiter(uint32_t id, uint32_t timeoutMs) {
  aLinkRef link = aLinkTestSeam_GetLink(id);
  if (!link) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls every 2 ms until the receive fifo reports at least one sleeper.
  while (aPacketFifo_GetSleepers(aLinkTestSeam_ReceiveFifo(link.get())) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

size_t SendQueueLength(uint32_t id) {
  aLinkRef link = aLinkTestSeam_GetLink(id);
  return link ? aPacketFifo_GetLength(aLinkTestSeam_SendFifo(link.get())) : 0;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User and system time are summed, seconds and microseconds apart: 1 s 700000 us plus 0 s 600000
  // us gives 1 + 1.3 = 2.3.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
