// The link server's wire constants: what the server and the code that talks
// to it agree on, kept apart from the server so that the client stream and
// discovery, which sit below it, need not include it.
#pragma once

// The server tells its clients when its device link stops or starts running,
// in a message of one byte (no packet is that short): DOWN to every client it
// knows when the device goes and to any client that asks while it is gone
// (the request is dropped), UP to every client when it is back. A client link
// then stops running, as a direct link would, and runs again after UP.
#define aSERVER_NOTICE_DEVICE_DOWN 0x00
#define aSERVER_NOTICE_DEVICE_UP 0x01

// Loopback multicast discovery: request group and ports (see aDiscovery.h).
#define aSERVER_DISCOVERY_GROUP 0x070000E0u  // 224.0.0.7, network byte order
#define aSERVER_DISCOVERY_REQUEST_PORT 9850
#define aSERVER_DISCOVERY_REPLY_PORT 9950
#define aSERVER_DISCOVERY_PORTS 50
#define aSERVER_DISCOVERY_MAGIC 0xABCDDCBAu
// Beacon discovery: UDP port and the request payload.
#define aSERVER_BEACON_PORT 8585
#define aSERVER_BEACON_REQUEST "Vantorium2-Discovery"
