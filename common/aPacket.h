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

aPacket* aPacket_Create(void);
// A packet holding length bytes of data (at most aPACKET_MAX_DATA); null for
// a null data pointer, even with length 0.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
aPacket* aPacket_Copy(const aPacket* packet);
aErr aPacket_Destroy(aPacket** packet);
aErr aPacket_Reset(aPacket* packet);
// Feeds the next wire byte (address, length, data...) to the assembler.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
bool aPacket_IsComplete(const aPacket* packet);
// Writes address, length and data; *outLength (optional) receives dataSize + 2.
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferLength, size_t* outLength);
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* out);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out);
bool aPacket_IsValid(const aPacket* packet);

aAPI_END
#ifdef __cplusplus
}
#endif
