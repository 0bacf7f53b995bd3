#include "SimDiscoveryResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

std::array<uint8_t, 16> SimDiscovery_Reply(const SimDiscoveryIdentity& id) {
  std::array<uint8_t, 16> r{};
  r[1] = id.module;
  r[2] = uint8_t(id.tcpPort);
  r[3] = uint8_t(id.tcpPort >> 8);
  for (int i = 0; i < 4; ++i) r[4 + i] = uint8_t(id.serialNumber >> (8 * i));
  r[12] = id.model;
  return r;
}

bool SimDiscovery_IsRequest(const uint8_t* bytes, size_t length) {
  if (!bytes || length != 16 || bytes[0] != 0x01) return false;
  for (size_t i = 1; i < length; ++i)
    if (bytes[i]) return false;
  return true;
}

SimDiscoveryResponder::~SimDiscoveryResponder() { stop(); }

bool SimDiscoveryResponder::start(const SimDiscoveryIdentity& identity, uint32_t interfaceAddress) {
  stop();
  identity_ = identity;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Several simulated devices share the port, as several devices on one
  // network do; each gets its copy of the request.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kSimDiscoveryRequestPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq group{};
  inet_pton(AF_INET, SIM_DISCOVERY_GROUP, &group.imr_multiaddr);
  group.imr_interface.s_addr = interfaceAddress;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group.imr_interface, sizeof group.imr_interface) != 0 ||
      !wakeup_.open()) {
    close(fd);
    return false;
  }
  // Replies leave from the given address, which the host takes for the
  // device's own: on an interface with several addresses the kernel would
  // otherwise pick its first.
  int replyFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = interfaceAddress;
  if (replyFd < 0 || bind(replyFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    if (replyFd >= 0) close(replyFd);
    close(fd);
    wakeup_.close();
    return false;
  }
  fd_ = fd;
  replyFd_ = replyFd;
  thread_ = std::thread([this] { run(); });
  return true;
}

void SimDiscoveryResponder::stop() {
  if (thread_.joinable()) {
    wakeup_.ring();
    thread_.join();
  }
  for (int* fd : {&fd_, &replyFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  wakeup_.close();
}

void SimDiscoveryResponder::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup_.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    uint8_t buffer[64];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 || !SimDiscovery_IsRequest(buffer, size_t(n))) continue;
    std::array<uint8_t, 16> reply = SimDiscovery_Reply(identity_);
    from.sin_port = htons(kSimDiscoveryReplyPort);
    // Counted before it leaves, so whoever has the reply in hand never reads
    // a count that does not include it yet; taken back if it did not leave.
    ++answered_;
    if (sendto(replyFd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) != 16)
      --answered_;
  }
}
