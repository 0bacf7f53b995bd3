/*
 * Creates IPv4 UDP sockets for one multicast group and port: a sender addresses every datagram to
 * the group, and a receiver is bound to the group and joins it on one interface. Create sets up
 * everything in one pass. At the first step that fails, it traces the step and errno, closes the
 * socket, frees the record and returns null. Send works only on a sender and Receive only on a
 * receiver; both return -2 for a null handle and -3 for the wrong role.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "aTrace.h"

// Heap record behind the opaque handle: the group address that Send targets, the socket (-1 until
// opened) and the role fixed at creation.
struct aMulticast {
  sockaddr_in group{};
  int fd = -1;
  bool sender = false;
};

static const uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, network byte order

// Shared failure path for Create; it closes the socket only once one exists, because fd starts at
// -1.
static aMulticast* sFail(aMulticast* m, const char* step) {
  aTrace(kTraceMulticast, "%s failed with error code %d \n", step, errno);
  if (m->fd >= 0) close(m->fd);
  delete m;
  return nullptr;
}

aMulticast* aMulticast_Create(uint32_t interface, uint32_t group, uint16_t port, bool sender) {
  aMulticast* m = new (std::nothrow) aMulticast();
  if (!m) return nullptr;
  // Zero selects loopback as the interface for both the group membership and outgoing multicast.
  if (interface == 0) interface = kLoopback;
  m->sender = sender;
  m->group.sin_family = AF_INET;
  m->group.sin_addr.s_addr = group;
  m->group.sin_port = htons(port);
  m->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m->fd < 0) return sFail(m, "socket()");
  int off = 0;
  if (setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
    return sFail(m, "setsockopt(SO_REUSEADDR)");
  if (!sender) {
    // Bound to the group, not to every address: the socket takes the
    // group's datagrams only, never unicast from anywhere. With
    // IP_MULTICAST_ALL off only its own membership (on the interface given,
    // loopback for a local server) counts, not groups other sockets of the
    // host joined on other interfaces.
    sockaddr_in bindTo{};
    bindTo.sin_family = AF_INET;
    bindTo.sin_addr.s_addr = group;
    bindTo.sin_port = htons(port);
    if (bind(m->fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0)
      return sFail(m, "bind()");
    int all = 0;
    if (setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0)
      return sFail(m, "setsockopt(IP_MULTICAST_ALL)");
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = interface;
    if (setsockopt(m->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
      return sFail(m, "setsockopt(IP_ADD_MEMBERSHIP)");
  }
  in_addr via{};
  via.s_addr = interface;
  // A TTL of 1 keeps datagrams on the directly attached network, and loop on lets receivers on the
  // same host get them.
  unsigned char ttl = 1, loop = 1;
  // With a one-second receive time-out, Receive returns -1 when nothing arrives in that time
  // instead of blocking.
  timeval timeout{1, 0};
  if (setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
    return sFail(m, "setsockopt(IP_MULTICAST_IF)");
  if (setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return sFail(m, "setsockopt(IP_MULTICAST_TTL)");
  if (setsockopt(m->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return sFail(m, "setsockopt(SO_RCVTIMEO)");
  if (setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return sFail(m, "setsockopt(IP_MULTICAST_LOOP)");
  return m;
}

int aMulticast_Send(aMulticast* m, const void* data, unsigned length) {
  if (!m) return -2;
  if (!m->sender) return -3;
  ssize_t n = sendto(m->fd, data, length, 0, reinterpret_cast<sockaddr*>(&m->group), sizeof m->group);
  return n < 0 ? -1 : int(n);
}

int aMulticast_Receive(aMulticast* m, void* buffer, int size) {
  if (!m) return -2;
  if (m->sender) return -3;
  if (!buffer || size < 0) return -1;
  ssize_t n = recv(m->fd, buffer, size_t(size), 0);
  return n < 0 ? -1 : int(n);
}

int aMulticast_Destroy(aMulticast** m) {
  if (!m || !*m) return -2;
  close((*m)->fd);
  delete *m;
  *m = nullptr;
  return 0;
}

int aMulticast_GetFd(aMulticast* m) { return m ? m->fd : -1; }
