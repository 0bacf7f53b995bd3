// Client of the serial ISP boot loader in the ROM of NXP LPC17xx chips: ASCII
// commands ending in CR LF, numeric return codes, data as UU-encoded lines
// with a decimal checksum after every 20 lines. One operation per command.
//
// Every wait on the chip is bounded: a reply that does not come within its
// time ends the operation with aErrTimeout, and LastError() then says what
// was awaited. The reply is read exactly as the boot loader sends it (its
// echo only while echo is on), and a return code is read as a whole number.
#pragma once
#include <cstdint>
#include <string>

#include "aErr.h"
#include "aStream.h"

class NXPSerialClass {
 public:
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, reported in kHz during synchronisation
  enum : unsigned {
    MAX_BYTES_PER_LINE = 45,
    LINES_PER_CHECKSUM = 20,
    MAX_READ_RETRY = 3,
    MAX_ERROR = 20,
    TERMINATION_SIZE = 2,
  };
  static const unsigned WRITE_ADDRESS = 0x10001000;  // RAM staging buffer for flash programming
  static const char* const ERROR_TEXT[MAX_ERROR + 1];
  static const unsigned BAUD_RATES[8];

  NXPSerialClass();
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  aErr Connect(const char* port, unsigned baud);
  aErr Disconnect();
  // Autobaud synchronisation. A chip that is already synchronised (it is
  // still in command mode from an earlier session) is recognised, and its
  // echo setting learnt, by the answer to an empty command.
  aErr Sync();
  aErr Unlock();
  aErr SetEcho(bool on);
  aErr Prepare(unsigned first, unsigned last);
  aErr Erase(unsigned first, unsigned last);
  aErr Write(unsigned ramAddress, unsigned count, const unsigned char* data);
  aErr CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count);
  aErr ExecuteFrom(unsigned address);
  aErr GetDeviceID();
  aErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
  aErr GetPartNumber(long* part);
  // Asks the chip to change speed and, once it agreed, follows it locally.
  aErr SetBaudRate(unsigned baud);
  aErr Read(unsigned address, unsigned count, unsigned char* data);

  static const char* GetErrorText(const char* reply);
  // The rate Connect uses for a requested baud: the first supported rate
  // not below it, 9600 above the fastest.
  static unsigned SupportedRate(unsigned baud);
  static unsigned CopyLength(unsigned count);
  static unsigned SectorFromAddress(unsigned address);
  // (bytes + 2) characters of 9 bit times, plus 1 ms; 1 when baud is 0.
  static unsigned WaitTimeMs(unsigned bytes, unsigned baud);
  // One UU-encoded line (without CR LF) of up to 45 bytes.
  static std::string uuencode(const unsigned char* data, unsigned count);
  // Decodes one line (without CR LF) into at most room bytes: the count of
  // bytes stored, or -1 when the line is malformed or does not fit.
  static int uudecode(const char* line, size_t length, unsigned char* out, unsigned room);
  static unsigned sum(const unsigned char* data, unsigned count);
  // A return-code line (CR LF removed): true when it is a decimal number,
  // which is stored in *code.
  static bool ParseReturnCode(const std::string& line, unsigned* code);

  const uint32_t* DeviceID() const { return deviceID; }
  bool Echo() const { return echo; }
  unsigned Baud() const { return baud; }
  // What the last failed operation was waiting for or was told, in one line.
  const std::string& LastError() const { return lastError; }

 private:
  aErr fail(aErr err, const char* format, ...) __attribute__((format(printf, 3, 4)));
  aErr send(const std::string& text);
  aErr readByte(uint8_t* byte, unsigned waitMs);
  aErr readLine(std::string& line, unsigned waitMs, size_t limit = 256, std::string* received = nullptr);
  aErr consumeEcho(const std::string& text);
  // Sends a command, consumes its echo and reads its return code.
  aErr command(const std::string& text, unsigned waitMs = kReplyMs, unsigned* code = nullptr);
  aErr readNumberLine(const char* what, unsigned long* value);

  // Time allowed for a whole reply line (or echo) to arrive.
  static const unsigned kReplyMs = 1000;

  aStream* stream = nullptr;
  bool echo = true;
  unsigned baud = 0;
  uint32_t deviceID[4] = {0, 0, 0, 0};
  std::string port;
  std::string lastError;
};
