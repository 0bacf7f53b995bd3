// COBS framing with a CRC-8 for links over serial lines: every packet
// (address, length, data) gets a CRC-8/MAXIM byte, is COBS-encoded so that it
// holds no zero byte, and is ended by one 0x00 delimiter. The receiving side
// delivers only packets that arrive intact.
#pragma once
#include <cstddef>
#include <cstdint>
#include "aStream.h"

#define aCOBS_CHECK 0xC0B5
// Unencoded frame: address, length, up to 28 data bytes and the CRC.
#define aCOBS_MAX_DECODED 31
#define aCOBS_MAX_ENCODED 32

// Wraps a byte transport (its callbacks and record) in a stream that frames
// whole written packets and delivers the bytes of intact received packets.
// The record stays the caller's when this fails.
aErr aStream_CreateCobsEncoding(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                                aStreamDeleteProc deleteProc, void* ref, aStream** out,
                                aStreamWaitProc waitProc = nullptr);

// Encoded length; dst needs length + 1 + length / 254 bytes.
size_t cobs_encode(const uint8_t* src, size_t length, uint8_t* dst);
// Encodes within buffer, which must have room for length + 1 + length / 254 bytes.
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);
// Decoded length; 0 when the input is not valid COBS (a code byte pointing
// past the end, or a zero byte inside). dst needs length bytes.
size_t cobs_decode(const uint8_t* src, size_t length, uint8_t* dst);
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);

// CRC-8/MAXIM (reflected polynomial 0x8C, initial value 0, no final XOR).
uint8_t crc8_update(uint8_t crc, uint8_t byte);
uint8_t crc8_create(const uint8_t* data, size_t length);
bool crc8_check(const uint8_t* data, size_t length, uint8_t expected);
