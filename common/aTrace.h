// The library's own trace lines, gated by a process-wide switch and a level
// mask. Nothing in the tool turns it on; tests and developers can.
#pragma once
#include <cstdint>

extern bool aVantoriumDebuggingEnable;
extern uint32_t aVantoriumDebuggingLevel;

enum : uint32_t {
  kTraceLink = 0x01,
  kTracePacket = 0x02,
  kTraceServer = 0x04,
  kTraceMulticast = 0x08,
  kTraceDiscovery = 0x10,
  kTraceClientStream = 0x20,
  kTraceModule = 0x40,
  kTraceBeacon = 0x200,
  kTraceUSB = 0x400,
};

// Writes one trace line to standard output when the switch is on and the
// level bit is set.
void aTrace(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
