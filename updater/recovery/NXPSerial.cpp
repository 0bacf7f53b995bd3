/*
 * Drives a chip's serial boot loader through its line-based text commands over an aStream serial
 * port. Connect opens the port at a listed rate. Sync then brings the loader into command mode, or
 * recognises one already there, and learns whether it echoes; only after that do the commands
 * work. Each command goes out through command, which swallows the echo when echo is on and reads
 * back a decimal return code. Write and Read move data as uuencoded lines grouped in checksum
 * blocks that are answered OK or RESEND. Every failure passes through fail, which keeps its text
 * in lastError.
 */
#include "NXPSerial.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "aTime.h"

// Indexed by the loader's return code. The entry at MAX_ERROR is the text for any code that cannot
// be read or lies outside the table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// A rate's position in this table, not the rate itself, is what aStream_CreateSerial is given.
const unsigned NXPSerialClass::BAUD_RATES[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

namespace {

// Erasing the whole flash takes the chip a while; copies a little.
const unsigned kEraseMs = 5000;
const unsigned kCopyMs = 1000;
// A checksum answer comes after the chip has taken in up to 20 lines.
const unsigned kChecksumMs = 2000;
// The first answer to "?" and to the probe of an already synchronised chip.
// Like every answer (kReplyMs) it may reach this process late: through a
// USB serial adapter's latency timer, or from a simulated chip that shares a
// busy machine. The bound only says when a chip is taken as gone.
const unsigned kSyncMs = 1000;

// Bytes from the chip as they may be shown: printable, CR/LF as \r \n, the
// rest as \xNN.
std::string sPrintable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Builds the hex dump only when the package's logging is on, since every byte sent or received
// passes through here.
void sLogBytes(unsigned package, const char* title, const std::string& bytes) {
  if (!Log::IsActive(package)) return;
  std::string hex;
  for (unsigned char c : bytes) {
    char h[4];
    snprintf(h, sizeof h, "%s%02X", hex.empty() ? "" : " ", c);
    hex += h;
  }
  Log::log(package, "%s[%s] [%s]\n", title, hex.c_str(), sPrintable(bytes).c_str());
}

// Picks the smallest listed rate at or above baud: 100000 gives index 6 (115200), and 0 gives
// index 0 (2400).
unsigned sBaudIndex(unsigned baud) {
  for (unsigned i = 0; i < 8; ++i)
    if (NXPSerialClass::BAUD_RATES[i] >= baud) return i;
  return 2;  // beyond the fastest rate: 9600
}

// Zero is written as a backquote; any other six-bit value v is written as v + 32.
char sUUChar(unsigned v) { return v == 0 ? '`' : char(v + 32); }

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// Formats the message into lastError, cut at 511 characters, logs it and hands err back unchanged,
// so callers can return fail(...) directly.
aErr NXPSerialClass::fail(aErr err, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  lastError = text;
  Log::log(DEBUG_NXPSerial, "%s\n", text);
  return err;
}

aErr NXPSerialClass::Connect(const char* portName, unsigned requested) {
  // Any open stream is closed and the old error text cleared first, so connecting again replaces
  // the earlier connection.
  Disconnect();
  lastError.clear();
  if (!portName) return fail(aErrParam, "no serial port given");
  // Rates above 230400 fall back to 9600. Other rates round up to a listed rate, so 100000 opens
  // at 115200.
  unsigned index = requested > BAUD_RATES[7] ? 2 : sBaudIndex(requested);
  baud = BAUD_RATES[index];
  port = portName;
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portName, index, baud);
  aErr err = aStream_CreateSerial(portName, index, false, 0, 0, &stream);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portName, aError_GetErrorText(err));
    return fail(err, "cannot open the serial port %s: %s", portName, aError_GetErrorDescription(err));
  }
  return aErrNone;
}

unsigned NXPSerialClass::SupportedRate(unsigned requested) {
  return BAUD_RATES[requested > BAUD_RATES[7] ? 2 : sBaudIndex(requested)];
}

aErr NXPSerialClass::Disconnect() {
  if (stream) aStream_Destroy(&stream);
  stream = nullptr;
  return aErrNone;
}

// Bounds how long bytes take on the line. 100 bytes at 115200 give (900000 + 18000) / 115200 = 7,
// plus 1, so 8 ms. A zero rate gives 1 ms instead of a division by zero.
unsigned NXPSerialClass::WaitTimeMs(unsigned bytes, unsigned baudRate) {
  if (baudRate == 0) return 1;
  return unsigned((uint64_t(bytes) * 9000 + 18000) / baudRate + 1);
}

// Rounds a count up to a copy size that CopyToFlash accepts, so 300 becomes 512. Counts above 4096
// come back unchanged and are logged.
unsigned NXPSerialClass::CopyLength(unsigned count) {
  static const unsigned kSizes[] = {256, 512, 1024, 4096};
  for (unsigned s : kSizes)
    if (count <= s) return s;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", count);
  return count;
}

// Sectors are 4 KiB below 0x10000 (sectors 0 to 15) and 32 KiB up to 0x80000 (sectors 16 to 29).
// So 0x18000 gives 16 + 0x8000 / 0x8000 = 17, and every higher address maps to 30.
unsigned NXPSerialClass::SectorFromAddress(unsigned address) {
  if (address < 0x10000) return address / 0x1000;
  if (address < 0x80000) return 16 + (address - 0x10000) / 0x8000;
  return 30;
}

// strtol with base 0 also reads hexadecimal and octal text. A reply that is not a number, is
// negative or lies past the table gives the unknown-error text.
const char* NXPSerialClass::GetErrorText(const char* reply) {
  if (!reply) return ERROR_TEXT[MAX_ERROR];
  char* end = nullptr;
  long code = strtol(reply, &end, 0);
  if (end == reply || code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

bool NXPSerialClass::ParseReturnCode(const std::string& line, unsigned* code) {
  // Only one to nine decimal digits count as a return code, so the value always fits an unsigned:
  // at most 999999999.
  if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string::npos) return false;
  *code = unsigned(strtoul(line.c_str(), nullptr, 10));
  return true;
}

std::string NXPSerialClass::uuencode(const unsigned char* data, unsigned count) {
  // A line is the length character, then four characters for every three bytes, with the last
  // group padded with zeros. So 4 bytes give 1 + 2 × 4 = 9 characters. No line end is added.
  if (count > MAX_BYTES_PER_LINE) count = MAX_BYTES_PER_LINE;
  std::string line(1, sUUChar(count));
  for (unsigned i = 0; i < count; i += 3) {
    uint32_t group = 0;
    for (unsigned k = 0; k < 3; ++k) group = (group << 8) | (i + k < count ? data[i + k] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) line += sUUChar((group >> shift) & 0x3F);
  }
  return line;
}

int NXPSerialClass::uudecode(const char* line, size_t length, unsigned char* out, unsigned room) {
  if (!line || length == 0) return -1;
  auto value = [](char c, unsigned* v) {
    // Accepts characters 32 to 96; both a space and a backquote decode to zero.
    if (c < 32 || c > 96) return false;
    *v = unsigned(c - 32) & 0x3F;
    return true;
  };
  unsigned count = 0;
  // A line that announces more bytes than out can hold is refused before anything is written.
  if (!value(line[0], &count) || count > room) return -1;
  size_t groups = (count + 2) / 3;
  // The length must match the announced count exactly: 4 bytes need 1 + 4 × 2 = 9 characters.
  if (length != 1 + groups * 4) {
    Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    return -1;
  }
  unsigned stored = 0;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned v = 0;
      if (!value(line[1 + g * 4 + k], &v)) return -1;
      group = (group << 6) | v;
    }
    // Padding bytes in the last group are dropped, because stored stops at count.
    for (int k = 0; k < 3 && stored < count; ++k) out[stored++] = uint8_t(group >> (16 - 8 * k));
  }
  return int(stored);
}

// A plain sum of the bytes, sent and compared as the decimal checksum line of a block.
unsigned NXPSerialClass::sum(const unsigned char* data, unsigned count) {
  unsigned s = 0;
  for (unsigned i = 0; i < count; ++i) s += data[i];
  return s;
}

aErr NXPSerialClass::send(const std::string& text) {
  if (!stream) return fail(aErrConnection, "the serial port is not open");
  sLogBytes(DEBUG_NXPSerial_SR, "Sending:", text);
  aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return fail(err, "cannot write to %s: %s", port.c_str(), aError_GetErrorDescription(err));
  }
  return aErrNone;
}

// Polls the stream and, whenever nothing is ready, sleeps in aStream_WaitForInput for what is left
// of waitMs. Errors other than not-ready return at once. A zero wait still reads twice before
// giving aErrTimeout.
aErr NXPSerialClass::readByte(uint8_t* byte, unsigned waitMs) {
  if (!stream) return aErrConnection;
  uint64_t deadline = aTime_GetMonotonicMS() + waitMs;
  for (;;) {
    aErr err = aStream_Read(stream, byte, 1);
    if (err != aErrNotReady) return err;
    uint64_t now = aTime_GetMonotonicMS();
    if (now >= deadline) {
      // This thread may have been held off the processor past the deadline
      // right after the read above: a byte that came in meanwhile arrived in
      // time and is taken.
      err = aStream_Read(stream, byte, 1);
      return err == aErrNotReady ? aErrTimeout : err;
    }
    aStream_WaitForInput(stream, uint32_t(deadline - now));
  }
}

// A line ends with CR LF (a bare LF is taken too); a CR LF before anything
// else, left over from an earlier answer, is skipped. waitMs bounds the whole
// answer: bytes that keep coming (empty lines, noise) do not extend it, so a
// line that never completes ends in aErrTimeout. received, when given, gets
// every byte read, line ends included.
aErr NXPSerialClass::readLine(std::string& line, unsigned waitMs, size_t limit, std::string* received) {
  line.clear();
  std::string raw;
  const uint64_t deadline = aTime_GetMonotonicMS() + waitMs;
  for (;;) {
    uint8_t b = 0;
    const uint64_t now = aTime_GetMonotonicMS();
    // Each byte gets only what is left of the whole answer's time. Once that is spent it gets 0,
    // which still takes a byte that is already waiting.
    aErr err = readByte(&b, now < deadline ? unsigned(deadline - now) : 0);
    if (err != aErrNone) {
      sLogBytes(DEBUG_NXPSerial_SR, "GetLine() Received (non-term): ", raw);
      if (received) *received = raw;
      return err;
    }
    raw += char(b);
    if (b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      sLogBytes(DEBUG_NXPSerial_SR, "GetLine() Received: ", raw);
      if (received) *received = raw;
      return aErrNone;
    }
    // The check comes before the byte is kept, and the CR counts toward it. With limit 32, a
    // 31-character line ending CR LF fits, while 32 characters followed by CR give aErrSize.
    if (line.size() >= limit) {
      if (received) *received = raw;
      return aErrSize;
    }
    line += char(b);
  }
}

aErr NXPSerialClass::consumeEcho(const std::string& text) {
  std::string got;
  // The whole echo is due within the reply time plus twice its line time
  // (the text going out, then coming back from a chip or adapter that takes
  // it in before echoing it).
  const uint64_t deadline =
      aTime_GetMonotonicMS() + kReplyMs + 2 * uint64_t(WaitTimeMs(unsigned(text.size()), baud));
  // Compares byte by byte and stops at the first difference, so nothing after the first wrong byte
  // is read.
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t b = 0;
    const uint64_t now = aTime_GetMonotonicMS();
    aErr err = readByte(&b, now < deadline ? unsigned(deadline - now) : 0);
    if (err != aErrNone) {
      return fail(err == aErrTimeout ? aErrTimeout : err, "the boot loader did not echo [%s] (got [%s])",
                  sPrintable(text).c_str(), sPrintable(got).c_str());
    }
    got += char(b);
    if (b != uint8_t(text[i])) {
      return fail(aErrIO, "the boot loader's echo of [%s] was [%s]", sPrintable(text).c_str(),
                  sPrintable(got).c_str());
    }
  }
  Log::log(DEBUG_NXPSerial_E, "recv Echo:[%s]\n", sPrintable(got).c_str());
  return aErrNone;
}

// Sends text with CR LF, takes back its echo when echo is on, and reads one reply line under 32
// characters that must be a bare decimal code. codeOut gets the code even when it is not 0. Any
// code other than 0 fails with aErrParam and the code's text.
aErr NXPSerialClass::command(const std::string& text, unsigned waitMs, unsigned* codeOut) {
  const std::string line = text + "\r\n";
  aErr err = send(line);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text.c_str(), aError_GetErrorText(err));
    return err;
  }
  if (echo && (err = consumeEcho(line)) != aErrNone) return err;
  std::string reply;
  err = readLine(reply, waitMs, 32);
  if (err == aErrTimeout)
    return fail(aErrTimeout, "no answer from the boot loader to [%s] within %u ms", text.c_str(), waitMs);
  if (err != aErrNone)
    return fail(err, "cannot read the answer to [%s]: %s", text.c_str(), aError_GetErrorDescription(err));
  unsigned code = 0;
  if (!ParseReturnCode(reply, &code))
    return fail(aErrIO, "unexpected answer to [%s]: [%s]", text.c_str(), sPrintable(reply).c_str());
  if (codeOut) *codeOut = code;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(reply.c_str()));
    return fail(aErrParam, "the boot loader refused [%s]: %u %s", text.c_str(), code, GetErrorText(reply.c_str()));
  }
  return aErrNone;
}

aErr NXPSerialClass::Sync() {
  lastError.clear();
  aErr err = send("?");
  if (err != aErrNone) return err;
  // A chip still in command mode with echo on sends the "?" straight back;
  // that is answer enough, there is no line end to wait for.
  std::string line;
  std::string heard;  // everything that came back, to say what it was
  uint8_t first = 0;
  // Only the first byte is read on its own: a "?" there means an echoing loader that is already in
  // command mode.
  err = readByte(&first, kSyncMs);
  const bool echoed = err == aErrNone && first == '?';
  if (err == aErrNone) heard += char(first);
  if (err == aErrNone && !echoed) {
    std::string rest, received;
    err = readLine(rest, kReplyMs, 32, &received);
    heard += received;
    // A first byte that is CR or LF is a leftover line end and is dropped; any other first byte
    // starts the line.
    line = first == '\r' || first == '\n' ? rest : char(first) + rest;
  }
  // A fresh loader: answer with the same word and expect OK. Then send CRYSTAL_DEFAULT × 1000,
  // rounded, as decimal text (a value of 12 would go out as 12000) and expect OK again. Each of
  // these sent lines comes back echoed first.
  if (err == aErrNone && line == "Synchronized") {
    const std::string word = "Synchronized\r\n";
    if ((err = send(word)) != aErrNone) return err;
    if ((err = consumeEcho(word)) != aErrNone) return err;
    if ((err = readLine(line, kReplyMs, 32)) != aErrNone || line != "OK")
      return fail(err ? err : aErrIO, "the boot loader did not accept the synchronisation (answer [%s])",
                  sPrintable(line).c_str());
    char crystal[16];
    snprintf(crystal, sizeof crystal, "%d\r\n", int(std::lround(CRYSTAL_DEFAULT * 1000)));
    if ((err = send(crystal)) != aErrNone) return err;
    if ((err = consumeEcho(crystal)) != aErrNone) return err;
    if ((err = readLine(line, kReplyMs, 32)) != aErrNone || line != "OK")
      return fail(err ? err : aErrIO, "the boot loader did not accept the crystal frequency (answer [%s])",
                  sPrintable(line).c_str());
    // After this handshake, every command's reply is expected to start with the echo of the
    // command.
    echo = true;
    return aErrNone;
  }
  // No "Synchronized": a chip still in command mode from an earlier session
  // echoes the "?" (echo on) or says nothing (echo off). An empty command
  // line then brings its return code for the unknown command "?".
  if (err != aErrNone && err != aErrTimeout && err != aErrSize)
    return fail(err, "cannot read from %s: %s", port.c_str(), aError_GetErrorDescription(err));
  // Only a port error stops here; a timeout or an over-long line goes on to the probe. With echo
  // on, the empty line's own CR LF comes back as an empty line, which readLine skips, so the first
  // line read is the code.
  if ((err = send("\r\n")) != aErrNone) return err;
  // Up to three lines, each within kSyncMs, are checked, so that other leftovers ahead of the
  // return code do not end the probe. echo then follows whether the "?" came straight back.
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    if (readLine(reply, kSyncMs, 32) != aErrNone) break;
    unsigned code = 0;
    if (ParseReturnCode(reply, &code)) {
      echo = echoed || reply == "?";
      Log::log(DEBUG_NXPSerial, "Boot loader already synchronised (echo %s)\n", echo ? "on" : "off");
      return aErrNone;
    }
  }
  Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
           "Synchronized\\r\\n", sPrintable(line).c_str());
  // This case is nothing at all coming back, as opposed to something other than "Synchronized". At
  // most 24 bytes of what was heard are shown.
  if (heard.empty()) return fail(aErrTimeout, "no answer to \"?\" within %u ms", kSyncMs);
  const size_t kShown = 24;
  return fail(aErrTimeout, "the answer to \"?\" was [%s%s], not \"Synchronized\"",
              sPrintable(heard.substr(0, kShown)).c_str(), heard.size() > kShown ? "..." : "");
}

aErr NXPSerialClass::Unlock() { return command("U 23130"); }

// The flag changes only after the command succeeds, so the command itself is read under the old
// echo setting.
aErr NXPSerialClass::SetEcho(bool on) {
  aErr err = command(on ? "A 1" : "A 0");
  if (err == aErrNone) echo = on;
  return err;
}

aErr NXPSerialClass::Prepare(unsigned first, unsigned last) {
  // A reversed sector range is refused before anything is sent. Erase does the same and allows
  // kEraseMs for the answer.
  if (last < first) return fail(aErrParam, "sectors %u to %u: the last is before the first", first, last);
  return command("P " + std::to_string(first) + " " + std::to_string(last));
}

aErr NXPSerialClass::Erase(unsigned first, unsigned last) {
  if (last < first) return fail(aErrParam, "sectors %u to %u: the last is before the first", first, last);
  return command("E " + std::to_string(first) + " " + std::to_string(last), kEraseMs);
}

aErr NXPSerialClass::CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count) {
  // The flash address must be a multiple of 256, and the count must be one of the sizes CopyLength
  // gives.
  if (flashAddress % 256 || (count != 256 && count != 512 && count != 1024 && count != 4096))
    return fail(aErrParam, "cannot copy %u bytes to flash address 0x%08X", count, flashAddress);
  return command("C " + std::to_string(flashAddress) + " " + std::to_string(ramAddress) + " " + std::to_string(count),
                 kCopyMs);
}

aErr NXPSerialClass::ExecuteFrom(unsigned address) { return command("G " + std::to_string(address) + " T"); }

aErr NXPSerialClass::SetBaudRate(unsigned rate) {
  // The loader switches first, then the port is reopened at the new rate. Because Connect rounds
  // an unlisted rate up, a rate it cannot open is found only after the loader has switched. The
  // port name is copied because Connect reassigns port while still reading portName.
  aErr err = command("B " + std::to_string(rate) + " 1");
  if (err != aErrNone) return err;
  Disconnect();
  std::string name = port;
  err = Connect(name.c_str(), rate);
  if (err == aErrNone && baud != rate) return fail(aErrParam, "%u baud is not a rate of the boot loader", rate);
  return err;
}

// The whole line, under 31 characters, must be one number; base 0 takes hexadecimal and octal text
// too.
aErr NXPSerialClass::readNumberLine(const char* what, unsigned long* value) {
  std::string line;
  aErr err = readLine(line, kReplyMs, 31);
  if (err != aErrNone) return fail(err, "no %s from the boot loader", what);
  char* end = nullptr;
  errno = 0;
  *value = strtoul(line.c_str(), &end, 0);
  if (end == line.c_str() || *end || errno)
    return fail(aErrIO, "the boot loader's %s [%s] is not a number", what, sPrintable(line).c_str());
  return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
  aErr err = command("N");
  if (err != aErrNone) return err;
  // The words are collected first, so deviceID changes only when all four were read and each fits
  // 32 bits; unsigned long may be wider than that.
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    unsigned long v = 0;
    if ((err = readNumberLine("serial number word", &v)) != aErrNone) return err;
    if (v > 0xFFFFFFFFul) return fail(aErrIO, "a serial number word is wider than 32 bits");
    words[i] = uint32_t(v);
  }
  for (int i = 0; i < 4; ++i) deviceID[i] = words[i];
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
  aErr err = command("K");
  unsigned long a = 0, b = 0;
  if (err == aErrNone) err = readNumberLine("boot code version", &a);
  if (err == aErrNone) err = readNumberLine("boot code version", &b);
  if (err != aErrNone) return err;
  // Only the low 8 bits of each number are kept.
  if (major) *major = uint8_t(a);
  if (minor) *minor = uint8_t(b);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", int(a & 0xFF), int(b & 0xFF));
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part) {
  aErr err = command("J");
  unsigned long v = 0;
  if (err == aErrNone) err = readNumberLine("part identifier", &v);
  if (err != aErrNone) return err;
  if (part) *part = long(v);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", (long long)v);
  return aErrNone;
}

aErr NXPSerialClass::Write(unsigned ramAddress, unsigned count, const unsigned char* data) {
  if (count == 0 || count % 4 || !data)
    return fail(aErrParam, "cannot write %u bytes: the count must be a non-zero multiple of 4", count);
  aErr err = command("W " + std::to_string(ramAddress) + " " + std::to_string(count));
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", lastError.c_str());
    return err;
  }
  unsigned checkpoint = 0;
  // The retry budget covers the whole write, not each block: the MAX_READ_RETRY-th RESEND answer
  // ends it.
  unsigned retries = MAX_READ_RETRY;
  while (checkpoint < count) {
    // One checksum block: up to 20 lines and the sum of their bytes, sent
    // in one go.
    std::string block;
    unsigned at = checkpoint;
    // With 45 bytes a line, 1000 bytes go as one block of 20 lines (900 bytes) and one of 3 lines
    // (45, 45 and 10 bytes). Each block is followed by the decimal sum of just its own bytes.
    for (unsigned lines = 0; lines < LINES_PER_CHECKSUM && at < count; ++lines) {
      unsigned n = count - at < MAX_BYTES_PER_LINE ? count - at : MAX_BYTES_PER_LINE;
      block += uuencode(data + at, n) + "\r\n";
      at += n;
    }
    unsigned s = sum(data + checkpoint, at - checkpoint);
    Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", s, s);
    block += std::to_string(s) + "\r\n";
    // Lines and checksum go out in a single write, and the echo of all of it is taken back before
    // the answer is read.
    if ((err = send(block)) != aErrNone) return err;
    if (echo && (err = consumeEcho(block)) != aErrNone) return err;
    uint64_t t0 = aTime_GetMonotonicMS();
    std::string answer;
    err = readLine(answer, kChecksumMs, 32);
    Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n", int(aTime_GetMonotonicMS() - t0));
    if (err == aErrTimeout)
      return fail(aErrTimeout, "the boot loader stopped answering after %u of %u bytes (no checksum answer within %u ms)",
                  checkpoint, count, kChecksumMs);
    if (err != aErrNone) return fail(err, "cannot read the checksum answer: %s", aError_GetErrorDescription(err));
    // OK moves on to the next block. RESEND leaves checkpoint where it was, so the same block is
    // built and sent again.
    if (answer == "OK") {
      checkpoint = at;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", checkpoint, count,
               100.0 * checkpoint / count);
    } else if (answer == "RESEND") {
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return fail(aErrTimeout, "the boot loader asked %u times to send the data again", unsigned(MAX_READ_RETRY));
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", sPrintable(answer).c_str());
      return fail(aErrIO, "unexpected checksum answer [%s]", sPrintable(answer).c_str());
    }
  }
  return aErrNone;
}

// Works as the mirror of Write: the loader sends each block's lines and sum, and this side answers
// OK or RESEND.
aErr NXPSerialClass::Read(unsigned address, unsigned count, unsigned char* data) {
  if (count == 0 || count % 4 || !data)
    return fail(aErrParam, "cannot read %u bytes: the count must be a non-zero multiple of 4", count);
  aErr err = command("R " + std::to_string(address) + " " + std::to_string(count));
  if (err != aErrNone) return err;
  unsigned checkpoint = 0;
  unsigned retries = MAX_READ_RETRY;
  while (checkpoint < count) {
    // The chip sends up to 20 lines of 45 bytes (the last one shorter); each
    // line must bring exactly its share, or the block is asked for again.
    unsigned at = checkpoint;
    bool damaged = false;
    for (unsigned lines = 0; lines < LINES_PER_CHECKSUM && at < count; ++lines) {
      unsigned n = count - at < MAX_BYTES_PER_LINE ? count - at : MAX_BYTES_PER_LINE;
      std::string line;
      if ((err = readLine(line, kReplyMs, 128)) != aErrNone)
        return fail(err == aErrSize ? aErrIO : err, "the boot loader stopped sending after %u of %u bytes", at, count);
      // A damaged line does not stop the block. Its remaining lines are still read so the stream
      // stays in step, and then the whole block is asked for again.
      if (uudecode(line.data(), line.size(), data + at, n) != int(n)) damaged = true;
      at += n;
    }
    std::string line;
    if ((err = readLine(line, kReplyMs, 32)) != aErrNone)
      return fail(err == aErrSize ? aErrIO : err, "no checksum from the boot loader after %u of %u bytes", at, count);
    unsigned expected = 0;
    // The block is good only when every line decoded to its share and the loader's sum matches the
    // sum of the decoded bytes.
    bool good = !damaged && ParseReturnCode(line, &expected) && expected == sum(data + checkpoint, at - checkpoint);
    const std::string answer = good ? "OK\r\n" : "RESEND\r\n";
    // With echo on, this OK or RESEND comes back echoed, and the echo must be taken off the stream
    // before the next block.
    if ((err = send(answer)) != aErrNone) return err;
    if (echo && (err = consumeEcho(answer)) != aErrNone) return err;
    if (good) {
      checkpoint = at;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", checkpoint, count,
               100.0 * checkpoint / count);
    } else if (--retries == 0) {
      return fail(aErrTimeout, "the data read from the boot loader failed its checksum %u times",
                  unsigned(MAX_READ_RETRY));
    }
  }
  return aErrNone;
}
