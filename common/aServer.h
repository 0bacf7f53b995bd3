// The link server: shares one device link (USB, TCP or serial) with any
// number of clients over ZeroMQ. Clients connect a DEALER socket to the
// server's ROUTER frontend and send one packet per message (address, length,
// data); requests go to the device one at a time and each reply goes back to
// the client that asked. Stream packets go to every client that enabled
// streaming. The server answers link-server discovery with its specifier once
// its model is known.
//
// Threads: a broker (client requests, byte-transfer pooling, stream fan-out),
// a sync worker (requests to the device one at a time, each reply straight
// back to its client; the only reader of the device link's receive queue
// while the server runs) and a discovery responder. The frontend socket is
// shared by the broker and the sync worker through aSharedSocket; every other
// ZeroMQ socket belongs to one thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "aErr.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aServerDefs.h"

struct aServer;

// How long a client of the object layer waits for a reply (longer for a
// store slot open and for a byte value above aSERVER_LARGE_PAYLOAD bytes),
// and so how long the server waits for the device's answer: that long plus
// a margin for the trip through the server, so that no answer a client still
// waits for is dropped. A request not answered by then gets no reply, and a
// late answer is dropped. Waiting holds up only a later request of the same
// address and command; every other request goes to the device at once, so a
// module that never answers costs only the clients that ask it.
#define aSERVER_CLIENT_WAIT_MS 1000
#define aSERVER_SLOT_OPEN_WAIT_MS 3000
#define aSERVER_LARGE_REPLY_WAIT_MS 4000
#define aSERVER_LARGE_PAYLOAD 1000
#define aSERVER_REPLY_MARGIN_MS 1000
#define aSERVER_REPLY_WAIT_MS (aSERVER_CLIENT_WAIT_MS + aSERVER_REPLY_MARGIN_MS)

// The device link's state is looked at on every request and at least this
// often; a change is told to every client (aServerDefs.h).
#define aSERVER_DEVICE_CHECK_MS 250

// Requests one client may have waiting for the device, and all clients
// together; a request beyond either is dropped (its client times out).
// Clients take turns at the device, one request each.
#define aSERVER_CLIENT_QUEUE_MAX 64
#define aSERVER_QUEUE_MAX 4096

// Publishes the direct link deviceId through a new link server
// and returns the id of the caller's own client link to it, 0 on failure.
// *address is the server's interface (0 or 127.0.0.1: loopback) and receives
// the address it listens on; *port receives its port. The client link holds
// the device link's use: destroying the client's last user stops the server
// and closes the device.
uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* address, bool localOnly);
// What a server's first client asks the device through it, over a fresh
// link: each takes whatever packet arrives next.
aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address);
aErr _aLink_GetModel(uint32_t id, uint8_t address, uint8_t* model);

// A server for the device link with this id; interface is an IPv4 address in
// network byte order (0: 127.0.0.1). None when no link has that id or its type
// is not USB, TCPIP or SERIAL. Nothing runs until aServer_Start.
aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interface, bool localOnly);
// aErrResource when a socket, a thread or the discovery responder cannot be set up.
aErr aServer_Start(aServer* server);
// Stops everything, frees the server and sets *server to null.
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* address);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// Discovery is answered only once the model is non-zero.
aErr aServer_SetModel(aServer* server, uint8_t model);
// Drops whatever the device link has received and nobody asked for, so that a
// late reply never stands for the answer to a later request.
aErr aServer_FlushFIFO(aServer* server);
// The specifier the server advertises (type AETHER_*, its address and port).
aErr aServer_GetSpec(aServer* server, linkSpec* spec);

// What the server holds for its clients: byte transfers under way and
// clients that receive streams (either may be null).
aErr aServer_GetClientState(aServer* server, uint32_t* pools, uint32_t* streamClients);
// Requests taken from clients that wait for their turn at the device.
aErr aServer_GetQueueLength(aServer* server, uint32_t* queued);

// One frame from a client: a packet of 2 to 30 bytes, to an address other
// than 0, whose length byte matches the bytes that follow. aErrPacket (and *packet untouched) otherwise.
aErr aServer_ParseClientFrame(const uint8_t* frame, size_t size, aPacket* packet);
