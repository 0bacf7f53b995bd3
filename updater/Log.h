// Developer trace of the updater: printf-style lines tagged by a package bit,
// written only when the package is switched on (-X). Package 0 always writes.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

enum : unsigned {
  DEBUG_Updater = 0x00000001,
  DEBUG_History = 0x00000002,
  DEBUG_Attributes = 0x00000004,
  DEBUG_BirdFile = 0x00000008,
  DEBUG_Network_Legacy = 0x00000010,
  DEBUG_ServerComm = 0x00000020,
  DEBUG_Network = 0x00000100,
  DEBUG_Network_SR = 0x00000200,
  DEBUG_Network_FIRM = 0x00000400,
  DEBUG_NXPSerial = 0x00001000,
  DEBUG_NXPSerial_E = 0x00002000,
  DEBUG_NXPSerial_SR = 0x00004000,
  DEBUG_APP = 0x00010000,
  DEBUG_iMXSerial = 0x10000000,
};

class Log {
 public:
  static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void vlog(unsigned package, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Also takes the trace of the firmware image code (BirdFile under
  // DEBUG_BirdFile, build lists under DEBUG_ServerComm).
  static void SetOutput(FILE* stream);
  static void ActivatePackage(unsigned bits);
  static void DeactivatePackage(unsigned bits);
  static bool IsActive(unsigned package);

 private:
  static uint32_t package_bitmask;
  static FILE* fh;
};
