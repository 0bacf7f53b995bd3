// A UDP socket joined to an IPv4 multicast group on one interface, for
// receiving or for sending. Address reuse is off, so only one receiver can
// hold a group port: link-server discovery relies on that to tell a taken
// port (a server listens there) from a free one.
#pragma once
#include <cstdint>

struct aMulticast;

// interface and group in network byte order; an interface of 0 or 127.0.0.1
// is the loopback interface. A receiver binds to the group port; a sender
// sends to it. Null when any step fails.
aMulticast* aMulticast_Create(uint32_t interface, uint32_t group, uint16_t port, bool sender);
// Bytes sent; -2 for a null endpoint, -3 for a receiver, -1 on error.
int aMulticast_Send(aMulticast* endpoint, const void* data, unsigned length);
// Bytes received, waiting up to one second; -1 on time-out or error, -2 for a
// null endpoint, -3 for a sender.
int aMulticast_Receive(aMulticast* endpoint, void* buffer, int size);
// 0, or -2 for a null endpoint (or pointer).
int aMulticast_Destroy(aMulticast** endpoint);
// The socket, for waiting on it together with other input; -1 for null.
int aMulticast_GetFd(aMulticast* endpoint);
