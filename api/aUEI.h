// UEI requests and replies: the packet form of one get, set or call on one
// value of one entity of a module, the record the object layer builds them
// from and decodes them into, the command codes of the entity classes, and the
// helpers that recognise UEI, byte-transfer and stream packets.
#pragma once
#include "aExport.h"
#include <cstddef>
#include <cstdint>

#include "aPacket.h"
#include "aUEIPacket.h"

aAPI_BEGIN

// Option byte: option code in bits 0-5, set and get flags above it.
#define ueiOPTION_MASK 0x3F
#define ueiOPTION_SET 0x80
// Specifier byte: entity index in bits 0-4, request, stream and error flags above it.
#define ueiSPECIFIER_INDEX_MASK 0x1F
#define ueiSPECIFIER_REQUEST 0x20
#define ueiSPECIFIER_ERROR 0x80
// Bytes of value one byte-transfer packet carries at most.
#define ueiBYTES_CHUNK 24

// Entity classes (data byte 0 of a request).
enum : uint8_t {
  cmdSYSTEM = 3,
  cmdSLOT = 4,
  cmdI2C = 8,
  cmdDEBUG = 23,
  cmdINFO = 0x49,
  cmdSTORE = 0x5C,
  cmdSTREAM = 0x5D,
  cmdFACTORY = 0x5E,
  cmdUPGRADE = 0x5F,
};

// The value type of a record; the first four numbers are the value widths.
enum ueiType : uint32_t {
  UEI_VOID = 0,
  UEI_BYTE = 1,
  UEI_SHORT = 2,
  UEI_INT = 4,
  UEI_BYTES = 5,
};

union ueiValue {
  uint8_t byteValue;
  uint16_t shortValue;
  uint32_t intValue;
  uint8_t* bytes;  // the caller's buffer; advances during a byte reception
};

// One request as sent or one reply as expected and then received.
struct uei {
  uint8_t module = 0;     // module address
  uint8_t command = 0;    // entity class
  uint8_t option = 0;     // option byte, flags included
  uint8_t specifier = 0;  // specifier byte as sent; bare index expected in a reply
  ueiValue value{};
  uint8_t sequence = 0;   // byte reception: the sequence number expected next
  uint8_t more = 0;       // byte reception: continue flag of the last packet stored
  size_t length = 0;      // bytes to send, or capacity of the receive buffer
  size_t* received = nullptr;  // byte reception: bytes stored so far
  ueiType type = UEI_VOID;
};

// Values travel big-endian. These read and write 2 or 4 bytes at p (which
// must hold them); they cannot fail, do not block, and any thread may call
// them on memory it does not share.
uint16_t aUEI_RetrieveShort(const uint8_t* p);
void aUEI_StoreShort(uint8_t* p, uint16_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* p);
void aUEI_StoreInt(uint8_t* p, uint32_t value);
// Converts count big-endian 32-bit elements to host order in place; nothing
// for a null buffer.
void aUEI_ModifyIntBuffer(uint32_t* buffer, size_t count);

aAPI_END
