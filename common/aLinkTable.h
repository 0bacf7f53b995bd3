// The process-wide table of links: maps link ids to link records, reuses an
// open link for the same device and transport with a use count, and creates
// links per transport.
#pragma once
#include <stdint.h>
#include "aErr.h"
#include "aLinkSpec.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

// Direct links. Each returns the link id, 0 on failure. A second call for the
// same serial number and transport returns the same id with one user more.
// A USB link is handed out only after a completed handshake. On failure
// *cause (when given) receives why: the stream's error (aStream.h: refused,
// timed out, unreachable, in use, permission...), aErrBusy for a device that
// a link server already shares, aErrParam for bad arguments.
uint32_t aLink_CreateUSB(uint32_t serialNumber, aErr* cause aDEFAULT_ARG(nullptr));
// ipAddress in network byte order, port in host order.
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port, aErr* cause aDEFAULT_ARG(nullptr));
// baudRate one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate,
                            aErr* cause aDEFAULT_ARG(nullptr));
// A client link to the link server at ipAddress (network byte order) and
// port. ref 0 makes a new connection, a link of its own; ref = an existing
// link's id adds a user to that link and returns ref (0 when there is none).
uint32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, uint32_t ref, aErr* cause aDEFAULT_ARG(nullptr));
// Publishes the direct link deviceId through a new link server (aServer.h)
// and returns the id of the caller's own client link to it, 0 on failure.
// *address is the server's interface (0 or 127.0.0.1: loopback) and receives
// the address it listens on; *port receives its port. The client link holds
// the device link's use: destroying the client's last user stops the server
// and closes the device.
uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* address, bool localOnly);
// A link on a stream the caller made; the link owns the stream from then on
// (also when creation fails).
uint32_t aLink_Create(aStream* stream);
// One user less; the last one stops the link and releases everything. *id
// becomes 0 in every case.
aErr aLink_Destroy(uint32_t* id);
// Stops the link, makes a new stream to the same device (for a client link:
// to the same server) and starts again. The attempts end after
// aLINK_RESET_LIMIT_MS (plus the one under way), or at once when stopped
// (aErrCancel): an address that does not answer holds nobody for long.
#define aLINK_RESET_LIMIT_MS 10000
aErr aLink_Reset(uint32_t id);

// Type of the link's table entry; INVALID when there is none.
linkType aLink_GetType(uint32_t id);
// Number of users of the link; 0 when there is none.
int aLink_GetUseCount(uint32_t id);

// Link-level queries over a fresh link; they take whatever packet arrives next.
struct aServer;
aErr _aLink_ConfigureServerDetails(uint32_t clientId, struct aServer* server);
aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address);
aErr _aLink_GetModel(uint32_t id, uint8_t address, uint8_t* model);

#ifdef __cplusplus
}
#endif
