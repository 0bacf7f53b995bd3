// One device protocol packet: module address, length and up to 28 data bytes,
// plus the byte-by-byte assembler used by every receiver.
#pragma once
#include "aExport.h"
#include <stddef.h>
#include <stdint.h>
#include "aErr.h"

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

#define aPACKET_MAX_DATA 28
#define aPACKET_MAX_WIRE (aPACKET_MAX_DATA + 2)
#define aPACKET_CHECK 0xBEEF

typedef struct aPacket {
  uint16_t check;    // aPACKET_CHECK while alive
  uint8_t curSize;   // bytes accumulated so far (address + length + data)
  uint8_t address;   // module address
  uint8_t dataSize;  // valid data bytes, 0..28
  uint8_t data[aPACKET_MAX_DATA];
} aPacket;

// Packets are plain heap objects: no function here blocks or takes a lock,
// so a packet is used by one thread at a time (any thread). A packet that a
// function returns belongs to the caller, who releases it with
// aPacket_Destroy. A null pointer or a packet whose check is not
// aPACKET_CHECK is an invalid packet.

// An empty packet (all zero but its check); null when memory runs out.
aPacket* aPacket_Create(void);
// A complete packet holding length bytes of data (at most
// aPACKET_MAX_DATA); null for a null data pointer (even with length 0), a
// longer length, or when memory runs out.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
// A copy of a valid packet's address and data; null for an invalid packet
// or when memory runs out.
aPacket* aPacket_Copy(const aPacket* packet);
// Frees *packet and sets it to null. aErrParam when packet or *packet is null.
aErr aPacket_Destroy(aPacket** packet);
// Empties the packet for reassembly. aErrParam for an invalid packet.
aErr aPacket_Reset(aPacket* packet);
// Feeds the next wire byte (address, length, data...) to the assembler.
// aErrParam for an invalid packet; aErrPacket for a byte that cannot come
// next (address 0, a length above aPACKET_MAX_DATA, a byte after the
// length's last data byte); aErrOverrun past aPACKET_MAX_WIRE bytes.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
// True when the assembler has taken the address, the length and every data byte.
bool aPacket_IsComplete(const aPacket* packet);
// Writes address, length and data (the wire form); *outLength (optional)
// receives dataSize + 2. aErrParam for an invalid packet or a null buffer;
// aErrOverrun when bufferLength is below dataSize + 2 (nothing is written).
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferLength, size_t* outLength);
// Data byte 0 (the command), byte 1's option bits (0-5) and byte 2's index
// bits (0-4). aErrParam for a null out; aErrPacket for an invalid packet or
// one too short to hold the byte.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* out);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out);
// True for a non-null packet whose check is aPACKET_CHECK.
bool aPacket_IsValid(const aPacket* packet);

aAPI_END
#ifdef __cplusplus
}
#endif
