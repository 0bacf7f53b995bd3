// Discovery: turns a transport into the link specifiers of the devices found
// on it, one per device, each complete enough for a link to connect.
//
// USB: every device of the family on the bus (vendor id, product id with bit
// 15 clear, an eight-digit hexadecimal serial-number string). TCPIP: every
// device that answers the UDP discovery request (a datagram to the group
// 232.2.2.2, port 9888; replies on port 9889, collected until two seconds
// pass without one). AETHER and the AETHER_* types: the link servers that
// share devices (a Module's link-sharing configuration starts one, Link.h),
// on this machine by probing the loopback multicast discovery ports, on a
// network interface by beacons. Any other type finds nothing.
//
// UDP discovery, multicast and beacons send on the network: tests and demos
// run them only inside a network namespace of their own.
//
// Every function may be called from any thread, several at once; callbacks
// run on the calling thread. The enumerations block for as long as their
// transport's search (each comment gives it); the other functions do not
// block.
#pragma once
#include "aExport.h"
#include <stddef.h>
#include <stdint.h>

#include "aLinkSpec.h"

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

struct libusb_device;

// Called once per device found with a specifier that is valid only during the
// call. Set *counted to true when the device counts as found; return true to
// go on enumerating, false to stop.
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* counted, void* ref);

// The loopback address as stored (network byte order): means every interface.
#define aDISCOVERY_ALL_INTERFACES 0x0100007Fu

// UDP discovery wire constants.
#define aDISCOVERY_GROUP "232.2.2.2"
#define aDISCOVERY_REQUEST_PORT 9888
#define aDISCOVERY_REPLY_PORT 9889
#define aDISCOVERY_REQUEST_SIZE 16
#define aDISCOVERY_REPLY_SIZE 16
// Replies are collected until this long passes without one...
#define aDISCOVERY_SILENCE_MS 2000
// ...but never for longer than this in all, whatever keeps arriving.
#define aDISCOVERY_MAX_LISTEN_MS 10000

// Reads one UDP discovery reply of `length` bytes (at most
// aDISCOVERY_REPLY_SIZE are looked at) received from `fromAddress` (IPv4,
// network byte order) into a TCPIP specifier: serial number (bytes 4-7,
// little-endian), module address (byte 1, also the router), TCP port (bytes
// 2-3, little-endian) and model (byte 12; 0xFF when the reply is too short to
// hold it). The device is reached at the address the reply came from. False,
// with *spec untouched, for a reply shorter than its first eight bytes.
bool aDiscovery_ParseReply(const uint8_t* reply, size_t length, uint32_t fromAddress, linkSpec* spec);

// Enumerates the devices reachable over the transport; networkInterface is an
// IPv4 address in network byte order selecting the interface for TCPIP
// (aDISCOVERY_ALL_INTERFACES or 0: all of them). Returns how many devices the
// callback counted (at most 255). Never fails with a code: devices that cannot
// be read and sockets that cannot be set up are passed over. Blocks: USB
// while the bus is listed and each device's serial number read (well under
// a second per device), TCPIP until aDISCOVERY_SILENCE_MS pass without a
// reply (at most aDISCOVERY_MAX_LISTEN_MS), the link-server types as
// aDiscovery_Enumerate_aEtherModules.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface);

// The specifier of the device with this serial number, or null when none
// answers (after the whole enumeration) or memory runs out. It belongs to
// the caller: release it with aLinkSpec_Destroy. Blocks as
// aDiscovery_EnumerateModules, less when the device is found early.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// The specifier of the first device found whose serial number is not 0, or
// null; the caller's, as above. Blocks as aDiscovery_FindModule.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Link servers: on this machine (networkInterface 0 or 127.0.0.1) every
// server holding one of the loopback discovery ports is asked for its
// specifier, about a second per server; on a network interface the servers'
// beacons are collected for about two seconds. Same callback convention.
uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface);

// Writes the IPv4 addresses (network byte order) of this machine's
// interfaces as the beacon library lists them, at most max, into the
// caller's array; returns how many. 0 for a null array or max below 1.
int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int max);
// Writes the dotted form of address (network byte order) into a zero-filled
// text; its length, or 0 when size is below 16.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size);

// Whether a USB device is one of the family: its vendor id and a product id
// with bit 15 clear.
bool is_vantorium_device(struct libusb_device* device);

aAPI_END
#ifdef __cplusplus
}
#endif
