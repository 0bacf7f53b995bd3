// What kind of packet a packet is: UEI payload or link-level command,
// byte-transfer packet (sequence number and continue flag in its trailing
// byte), or a value the module streams unasked. The link server sorts client
// requests and device replies by these, the object layer builds on them.
#pragma once
#include "aExport.h"
#include <stdint.h>

#include "aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

// Option byte: get flag; specifier byte: stream flag (the other flags are in aUEI.h).
#define ueiOPTION_GET 0x40
#define ueiSPECIFIER_STREAM 0x40
// Trailing byte of a byte-transfer packet.
#define ueiBYTES_CONTINUE 0x80
#define ueiBYTES_SEQUENCE_MASK 0x7F

// The functions below only read the packet's length and data bytes: they
// cannot fail, do not block, and any thread may call them on a packet no
// other thread changes. A null packet is false (or 0) in every one.

// Trailing byte of a byte-transfer packet: sequence number and continue flag;
// 0 / false for a null or empty packet.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
bool aUEI_getBytesContinue(const aPacket* packet);
bool aUEI_getBytesFullPacket(const aPacket* packet);

// Link-level and module-wide commands carry no UEI; everything else does.
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
// An I2C transfer or its reply (command 8): raw bytes [8, index, bus
// address, count, speed or status, data], though the command is an
// entity's. Its bytes must not be read as a UEI's: a bus address with bit 6
// set sits where the stream flag does, and its last byte (a status or a data
// byte) where a byte transfer keeps its continue flag and sequence.
bool aUEI_isI2CTransfer(const aPacket* packet);
// Bytes that read as a UEI's (stream values and byte transfers are made of
// these): UEI traffic that is not an I2C transfer.
bool aUEI_carriesUEI(const aPacket* packet);
// A value the module sends unasked (reply form, stream flag in the
// specifier); never an I2C transfer.
bool aUEI_isStreamPacket(const aPacket* packet);

aAPI_END
#ifdef __cplusplus
}
#endif
