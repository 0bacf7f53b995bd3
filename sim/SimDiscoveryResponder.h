// The UDP discovery responder of a simulated network device: it listens for
// the 16-byte discovery request on the group 232.2.2.2, port 9888, and
// answers each with one 16-byte reply to port 9889 of the sender, telling its
// module address, TCP port, serial number and model. Run it only inside a
// network namespace made for the purpose (tests, demo): it joins a multicast
// group on a real interface.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "SimWakeup.h"

enum : uint16_t {
  kSimDiscoveryRequestPort = 9888,
  kSimDiscoveryReplyPort = 9889,
};
#define SIM_DISCOVERY_GROUP "232.2.2.2"

struct SimDiscoveryIdentity {
  uint8_t module = 4;
  uint16_t tcpPort = 0;
  uint32_t serialNumber = 0;
  uint8_t model = 0;
};

// The reply datagram: byte 1 module address, bytes 2-3 TCP port and 4-7
// serial number little-endian, byte 12 model, the rest zero.
std::array<uint8_t, 16> SimDiscovery_Reply(const SimDiscoveryIdentity& identity);
// A request is exactly 16 bytes, the first 0x01, the others zero.
bool SimDiscovery_IsRequest(const uint8_t* bytes, size_t length);

class SimDiscoveryResponder {
 public:
  SimDiscoveryResponder() = default;
  ~SimDiscoveryResponder();
  SimDiscoveryResponder(const SimDiscoveryResponder&) = delete;
  SimDiscoveryResponder& operator=(const SimDiscoveryResponder&) = delete;

  // Joins the group on the interface with this IPv4 address (network byte
  // order) and answers from that address, on a thread of its own. False (with nothing left
  // open) when the socket cannot be set up.
  bool start(const SimDiscoveryIdentity& identity, uint32_t interfaceAddress);
  void stop();
  uint32_t answered() const { return answered_; }

 private:
  void run();

  SimDiscoveryIdentity identity_;
  int fd_ = -1;
  int replyFd_ = -1;  // bound to the interface address the replies come from
  SimWakeup wakeup_;
  std::atomic<uint32_t> answered_{0};
  std::thread thread_;
};
