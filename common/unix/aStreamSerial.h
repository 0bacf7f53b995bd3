// Serial port transport record shared by the plain and the packetized serial
// stream constructors.
#pragma once
#include <cstdint>
#include "aStream.h"

struct aSerialPort;

// Opens and configures the port; the callbacks below then work on it.
aErr aSerialPort_Open(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
                      aSerialPort** out);
aErr aSerialPort_Get(uint8_t* byte, void* ref);
aErr aSerialPort_Put(const uint8_t* byte, void* ref);
aErr aSerialPort_Write(const uint8_t* data, size_t length, void* ref);
aErr aSerialPort_Wait(uint32_t timeoutMs, void* ref);
// Restores the settings found at opening, closes and frees the port.
aErr aSerialPort_Delete(void* ref);
