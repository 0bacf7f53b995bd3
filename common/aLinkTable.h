// The process-wide table of links: maps link ids to link records, reuses an
// open link for the same device and transport with a use count, and creates
// links per transport.
//
// Every function may be called from any thread, several at once. A link id
// is the caller's to give back with aLink_Destroy, once per creation that
// returned it (each counts as one user).
#pragma once
#include "aExport.h"
#include <stdint.h>
#include "aErr.h"
#include "aLinkSpec.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

// Direct links. Each returns the link id, 0 on failure. A second call for the
// same serial number and transport returns the same id with one user more.
// A USB link is handed out only after a completed handshake. *cause (when
// given) receives aErrNone on success and on failure why: the stream's error
// (aStream.h: refused, timed out, unreachable, in use, permission...),
// aErrBusy for a device that a link server already shares, aErrParam for bad
// arguments, aErrMemory when memory runs out, aErrConnection for a link
// that did not come up.
//
// Blocks while the device is opened, the link's threads start and the
// device answers the handshake (up to about 2 s for each of the last two).
uint32_t aLink_CreateUSB(uint32_t serialNumber, aErr* cause aDEFAULT_ARG(nullptr));
// ipAddress in network byte order, port in host order. Blocks while
// connecting, at most aSOCKET_CONNECT_TIMEOUT_MS. The serial number
// names the table entry only: this call does not ask the device for its
// serial number, so whatever answers at the address is connected to. The
// object layer (Link::connect, Link.h) checks it and refuses a device
// with another serial number; a C program can read it with a system request.
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port, aErr* cause aDEFAULT_ARG(nullptr));
// baudRate one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400
// (another, or a null port name, is aErrParam). Does not wait for the device.
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate,
                            aErr* cause aDEFAULT_ARG(nullptr));
// A client link to the link server at ipAddress (network byte order) and
// port. ref 0 makes a new connection, a link of its own; ref = an existing
// link's id adds a user to that link and returns ref (0, and
// aErrConnection, when there is none). Does not wait for the server.
uint32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, uint32_t ref, aErr* cause aDEFAULT_ARG(nullptr));
// Sharing a direct link through a link server is the object layer's
// (Link.h); its server is not part of the C interface.
// A link on a stream the caller made; the link owns the stream from then on
// (also when creation fails). Does not wait for the device. The link id,
// or 0 for a null stream or when the link cannot be started.
uint32_t aLink_Create(aStream* stream);
// One user less; the last one stops the link (blocking until its threads
// have ended, after the queued packets went out) and releases everything,
// its stream included. *id becomes 0 in every case. aErrParam for a null
// id or one that names no link; aErrUnknown when its record was gone.
aErr aLink_Destroy(uint32_t* id);
// Stops the link, makes a new stream to the same device (for a client link:
// to the same server) and starts again. The attempts end after
// aLINK_RESET_LIMIT_MS (plus the one under way), or at once when stopped
// (aErrCancel): an address that does not answer holds nobody for long.
// Blocks for as long. aErrParam for an unknown id or a link of another
// transport than USB, TCP/IP or link server; the stream's code (aStream.h)
// when no new stream could be made; else as aLink_Start.
#define aLINK_RESET_LIMIT_MS 10000
aErr aLink_Reset(uint32_t id);

// Type of the link's table entry; INVALID when there is none.
linkType aLink_GetType(uint32_t id);
// Number of users of the link; 0 when there is none.
int aLink_GetUseCount(uint32_t id);

aAPI_END
#ifdef __cplusplus
}
#endif
