// A simulated device served on one transport and a link to it, for the link
// engine tests: TCP on loopback, a pseudo-terminal with COBS framing, or the
// emulated USB bus.
#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimPtyPort.h"
#include "SimTcpListener.h"
#include "SimUsbBus.h"
#include "SimUsbPort.h"
#include "aLink.h"
#include "aLinkTable.h"

enum class SimTransport { kTcp, kPty, kUsb };
const char* SimTransportName(SimTransport transport);
// Lets a parameterised test list its transport by name instead of raw bytes.
inline void PrintTo(SimTransport transport, std::ostream* os) { *os << SimTransportName(transport); }

// Owns a packet returned by the link functions.
struct PacketPtr {
  aPacket* p = nullptr;
  PacketPtr() = default;
  explicit PacketPtr(aPacket* packet) : p(packet) {}
  ~PacketPtr() {
    if (p) aPacket_Destroy(&p);
  }
  PacketPtr(const PacketPtr&) = delete;
  PacketPtr& operator=(const PacketPtr&) = delete;
  PacketPtr& operator=(aPacket* packet) {
    if (p) aPacket_Destroy(&p);
    p = packet;
    return *this;
  }
  aPacket* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class SimLink {
 public:
  explicit SimLink(SimTransport transport, const SimDevice::Config& config = SimDevice::Config());
  ~SimLink();
  SimLink(const SimLink&) = delete;
  SimLink& operator=(const SimLink&) = delete;

  // Serves the device; false (with a reason) when the transport is missing.
  bool serve(std::string* why);
  // A link to the served device through the library's link table; 0 on failure.
  uint32_t connect();
  void destroyLink();

  SimDevice device;
  SimTransport transport;
  uint32_t id = 0;
  std::unique_ptr<SimUsbBus> bus;  // declared first: it goes last
  std::unique_ptr<SimTcpListener> tcp;
  std::unique_ptr<SimPtyPort> pty;
  std::unique_ptr<SimUsbPort> usb;
};

// Queues a packet to the link.
aErr PutPacket(uint32_t id, uint8_t address, const std::vector<uint8_t>& data);
// Waits until the link reports status, at most timeoutMs.
bool WaitForStatus(uint32_t id, uint32_t status, uint32_t timeoutMs);
// Selects a packet whose data starts with the bytes in ref (a std::vector<uint8_t>*).
bool DataPrefixFilter(const aPacket* packet, void* ref);
// Selects a packet from one address whose data starts with prefix; ref is an AddressPrefix*.
struct AddressPrefix {
  uint8_t address;
  std::vector<uint8_t> prefix;
};
bool AddressPrefixFilter(const aPacket* packet, void* ref);
// Sends a request to a device address and returns the data of the first
// packet from that address starting with prefix; empty when none came in time.
std::vector<uint8_t> AskDevice(uint32_t id, uint8_t address, const std::vector<uint8_t>& request,
                               const std::vector<uint8_t>& prefix, uint32_t timeoutMs = 1000);
// Packet lengths of the link's receive and send FIFOs.
size_t ReceiveQueueLength(uint32_t id);
size_t SendQueueLength(uint32_t id);
// Waits until a caller is asleep waiting for a packet on the link's receive
// queue, at most timeoutMs; false when none got there in time.
bool WaitForReplyWaiter(uint32_t id, uint32_t timeoutMs);
// User and system CPU time this process has taken so far, in seconds.
double ProcessCpuSeconds();
