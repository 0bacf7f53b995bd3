/*
 * Simulates a serial in-system-programming boot loader, with its flash and RAM, behind a
 * pseudo-terminal. run() reads the master side, optionally delays input by the speed the host set
 * on the slave, and hands the bytes to receive(). Under the mutex, receive() drives a state
 * machine: autobaud on '?', the "Synchronized" handshake, the crystal frequency, then commands. W
 * and R move to data states that exchange UU-encoded lines with a checksum every 20 lines, and C
 * programs flash from RAM. Answers are gathered into a string and passed to the sink only after
 * the lock is released; the sink paces them at the locked speed, and SimLpcIsp_ParseFault sets
 * config flags that inject faults.
 */
#include "SimLpcIsp.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <termios.h>

#include "SimFaults.h"

namespace {

// Return codes of the boot loader.
enum : unsigned {
  // Each code goes to the host as its decimal number followed by CRLF (see sCode).
  kSuccess = 0,
  kInvalidCommand = 1,
  kSrcAddrError = 2,
  kDstAddrError = 3,
  kSrcAddrNotMapped = 4,
  kDstAddrNotMapped = 5,
  kCountError = 6,
  kInvalidSector = 7,
  kSectorNotPrepared = 9,
  kBusy = 11,
  kParamError = 12,
  kAddrError = 13,
  kAddrNotMapped = 14,
  kCmdLocked = 15,
  kInvalidCode = 16,
  kInvalidBaudRate = 17,
  kInvalidStopBit = 18,
  kCodeReadProtection = 19,
};

// Sixteen sectors of 4 KiB below 0x10000, then fourteen of 32 KiB up to 0x80000 (16 + 0x70000 /
// 0x8000), numbered as sSector does.
const uint32_t kSectors = 30;
const uint32_t kUnlockCode = 23130;
// A checksum follows every 20 data lines, and each line holds at most 45 bytes, which is 60 UU
// characters after the length character.
const uint32_t kLinesPerChecksum = 20;
const uint32_t kBytesPerLine = 45;
// The ISP's own variables live at the bottom of RAM; with code read
// protection the host may not write below this address.
const uint32_t kProtectedRamEnd = 0x10000200;

// Worked cases: 0x3000 is sector 3; 0x12345 is 16 + 0x2345 / 0x8000 = 16; 0x7FFFF is 29. Anything
// from 0x80000 up maps to kSectors, outside every valid sector.
uint32_t sSector(uint32_t address) {
  if (address < 0x10000) return address / 0x1000;
  if (address < 0x80000) return 16 + (address - 0x10000) / 0x8000;
  return kSectors;
}

std::string sCode(unsigned code) { return std::to_string(code) + "\r\n"; }

// Strict decimal number (what the boot loader accepts as an argument).
bool sNumber(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

// Zero is sent as '`' rather than a space, so a line never ends in blanks.
char sUUChar(unsigned v) { return v == 0 ? '`' : char(v + 32); }

// The first character is the byte count. Each three bytes become four six-bit characters, and the
// last group is padded with zeros: four bytes give "$" plus eight characters.
std::string sUUEncode(const uint8_t* bytes, size_t n) {
  std::string line(1, sUUChar(unsigned(n)));
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (i + k < n ? bytes[i + k] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) line += sUUChar((group >> shift) & 0x3F);
  }
  return line;
}

// Decodes one line; false when it is not a well-formed UU line.
bool sUUDecode(const std::string& line, std::vector<uint8_t>* out) {
  out->clear();
  if (line.empty()) return false;
  auto value = [](char c, unsigned* v) {
    if (c < 32 || c > 96) return false;
    *v = unsigned(c - 32) & 0x3F;
    return true;
  };
  unsigned n = 0;
  if (!value(line[0], &n)) return false;
  size_t groups = (n + 2) / 3;
  if (line.size() != 1 + groups * 4) return false;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned v = 0;
      if (!value(line[1 + g * 4 + k], &v)) return false;
      group = (group << 6) | v;
    }
    for (int k = 0; k < 3 && out->size() < n; ++k) out->push_back(uint8_t(group >> (16 - 8 * k)));
  }
  return true;
}

std::vector<std::string> sWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Any other speed gives 0, meaning unknown, which turns off both the speed check in receive() and
// pacing.
uint32_t sSpeedToBaud(speed_t s) {
  switch (s) {
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

bool sValidBaud(uint32_t baud) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t r : kRates)
    if (r == baud) return true;
  return false;
}

typedef std::chrono::steady_clock Clock;

}  // namespace

// Flag faults refuse a value, and value faults need one. chatter also sets noSync so the chip
// never synchronizes while it chatters. chatter-after=N stores N as silentAfterLines and turns
// chatter on, so the chip falls silent after N data lines and then chatters. stuck-byte takes up
// to five hex digits naming a flash offset.
bool SimLpcIsp_ParseFault(const std::string& text, SimLpcIspConfig* config, std::string* why) {
  std::string name, value;
  SimFaults_Split(text, &name, &value);
  uint32_t n = 0;
  if (name == "no-sync" && value.empty()) {
    config->noSync = true;
  } else if (name == "bad-sum-once" && value.empty()) {
    config->badSumOnce = true;
  } else if (name == "crp" && value.empty()) {
    config->crp = true;
  } else if (name == "chatter" && value.empty()) {
    config->noSync = true;
    config->chatter = true;
  } else if (name == "bad-id" && value.empty()) {
    config->badId = true;
  } else if (name == "stuck-byte" && !value.empty() && value.size() <= 5 &&
             value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
             strtoul(value.c_str(), nullptr, 16) < SimLpcIsp::kFlashSize) {
    config->stuckByte = int64_t(strtoul(value.c_str(), nullptr, 16));
  } else if ((name == "refuse-copy" || name == "silent-after" || name == "chatter-after") && sNumber(value, &n) &&
             n > 0) {
    (name == "refuse-copy" ? config->refuseCopyAt : config->silentAfterLines) = n;
    if (name == "chatter-after") config->chatter = true;
  } else {
    *why = "unknown boot loader fault " + text +
           " (no-sync, bad-sum-once, crp, refuse-copy=N, silent-after=N, stuck-byte=HEXADDRESS, chatter,"
           " chatter-after=N, bad-id)";
    return false;
  }
  return true;
}

SimLpcIsp::SimLpcIsp(const SimLpcIspConfig& config)
    : config_(config), flash_(kFlashSize, 0xFF), ram_(kRamSize) {
  // Power-on RAM holds leftovers, never a neat pattern of 0xFF.
  uint32_t x = 0x2545F491;
  // A xorshift sequence from a fixed seed, so every run starts with the same RAM contents.
  for (uint8_t& b : ram_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
}

SimLpcIsp::~SimLpcIsp() { stop(); }

std::vector<uint8_t> SimLpcIsp::flash() const {
  // Copies under the lock, so callers get a consistent snapshot while run() goes on.
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_;
}

std::vector<uint8_t> SimLpcIsp::ram() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ram_;
}

// Bytes past the end of flash are dropped. No sector preparation is needed, as this loads flash
// from outside the protocol.
void SimLpcIsp::setFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < bytes.size() && address + i < kFlashSize; ++i) flash_[address + i] = bytes[i];
}

// Returns to autobaud and forgets the unlock, the prepared sectors, the echo setting and the
// speed. Flash, RAM, the command log, the captured bytes and the copy and data-line counters are
// kept.
void SimLpcIsp::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::kAutobaud;
  echo_ = true;
  unlocked_ = false;
  prepared_ = 0;
  lockedBaud_ = 0;
  line_.clear();
  startedAt_ = -1;
}

int64_t SimLpcIsp::startedAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startedAt_;
}

uint32_t SimLpcIsp::lockedBaud() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lockedBaud_;
}

bool SimLpcIsp::echo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return echo_;
}

std::vector<std::string> SimLpcIsp::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::string SimLpcIsp::hostBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured_;
}

uint32_t SimLpcIsp::garbledBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return garbled_;
}

// True while the chip answers nothing: when it is silent, or when it is autobauding under the
// no-sync fault.
bool SimLpcIsp::chattering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kSilent || (state_ == State::kAutobaud && config_.noSync);
}

// Called under the mutex by sendReadBlock, for a range R already checked. The first
// kBootVectorBytes read as a fixed pattern, not flash. Other addresses below kFlashSize come from
// flash, and the rest from RAM at kRamBase.
uint8_t SimLpcIsp::memoryByte(uint32_t address) const {
  if (address < kBootVectorBytes) return uint8_t(0xB0 + address);  // the boot ROM's own vectors
  if (address < kFlashSize) return flash_[address];
  return ram_[address - kRamBase];
}

// All state changes under the lock, but sink is called after it is released. The sink calls
// lockedBaud(), which takes the same non-recursive mutex, and it may sleep for pacing.
void SimLpcIsp::receive(const uint8_t* bytes, size_t length, uint32_t lineBaud,
                        const std::function<void(const std::string&)>& sink) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Captured before the state check, so bytes the chip ignores are logged too.
    if (config_.capture) captured_.append(reinterpret_cast<const char*>(bytes), length);
    for (size_t i = 0; i < length; ++i) {
      uint8_t b = bytes[i];
      if (state_ == State::kRunning || state_ == State::kSilent) continue;
      if (state_ == State::kAutobaud) {
        // The chip measures the speed of the '?' and locks on to it.
        if (b == '?' && !config_.noSync) {
          lockedBaud_ = lineBaud;
          out += "Synchronized\r\n";
          state_ = State::kSyncWord;
          line_.clear();
        }
        continue;
      }
      // After sync, a byte received while the host's line speed differs from the locked one is
      // counted as garbled and lost. When either speed is unknown (0), nothing is checked.
      if (lineBaud && lockedBaud_ && lineBaud != lockedBaud_) {
        ++garbled_;
        continue;
      }
      // The echo goes out before the answer, as the line's own bytes precede its result.
      if (echo_) out += char(b);
      if (b == '\n') {
        std::string line = line_;
        line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lineReceived(line, out);
      } else if (line_.size() < 512) {
        line_ += char(b);
      }
    }
  }
  if (!out.empty()) sink(out);
}

// A wrong sync word or crystal value sends the chip back to autobaud without an answer, so the
// host has to start over with '?'.
void SimLpcIsp::lineReceived(const std::string& line, std::string& out) {
  switch (state_) {
    case State::kSyncWord:
      if (line == "Synchronized") {
        out += "OK\r\n";
        state_ = State::kCrystal;
      } else {
        state_ = State::kAutobaud;
      }
      break;
    case State::kCrystal: {
      uint32_t khz = 0;
      if (sNumber(line, &khz) && khz > 0) {
        out += "OK\r\n";
        state_ = State::kCommand;
      } else {
        state_ = State::kAutobaud;
      }
      break;
    }
    case State::kCommand:
      command(line, out);
      break;
    case State::kWriteData:
      writeDataLine(line, out);
      break;
    case State::kReadData:
      readAnswer(line, out);
      break;
    default:
      break;
  }
}

// An empty line answers invalid command and is not logged. Any other line is logged before its
// arguments are checked. Arguments are strict decimals, except for G's mode letter.
void SimLpcIsp::command(const std::string& line, std::string& out) {
  std::vector<std::string> w = sWords(line);
  if (w.empty()) {
    out += sCode(kInvalidCommand);
    return;
  }
  commands_.push_back(line);
  std::vector<uint32_t> arg;
  for (size_t i = 1; i < w.size(); ++i) {
    uint32_t v = 0;
    // The go command's last argument is the mode letter.
    if (w[0] == "G" && i == 2) break;
    if (!sNumber(w[i], &v)) {
      out += sCode(kParamError);
      return;
    }
    arg.push_back(v);
  }
  const std::string& c = w[0];
  // want(n) requires exactly n numbers and no extra words; for G the mode letter is one more word.
  auto want = [&](size_t n) {
    if (arg.size() == n && w.size() == n + 1 + (c == "G" ? 1 : 0)) return true;
    out += sCode(kParamError);
    return false;
  };
  auto sectorRange = [&](uint32_t first, uint32_t last) {
    if (first >= kSectors || last >= kSectors || last < first) {
      out += sCode(kInvalidSector);
      return false;
    }
    return true;
  };
  // Sets bits first to last: first 2 and last 4 give 0x1F & ~0x3 = 0x1C. The 64-bit shift keeps
  // last + 1 = 32 defined.
  auto mask = [](uint32_t first, uint32_t last) {
    return uint32_t(((uint64_t(1) << (last + 1)) - 1) & ~((uint64_t(1) << first) - 1));
  };
  // The 64-bit sum keeps address + count from wrapping past the end of RAM.
  auto inRam = [](uint32_t address, uint32_t count) {
    return address >= kRamBase && uint64_t(address) + count <= uint64_t(kRamBase) + kRamSize;
  };

  if (c == "U") {
    if (!want(1)) return;
    if (arg[0] != kUnlockCode) {
      out += sCode(kInvalidCode);
      return;
    }
    unlocked_ = true;
    out += sCode(kSuccess);
  } else if (c == "A") {
    if (!want(1)) return;
    if (arg[0] > 1) {
      out += sCode(kParamError);
      return;
    }
    out += sCode(kSuccess);
    // The answer follows the echo setting of the line it answers; only later lines are affected.
    echo_ = arg[0] == 1;
  } else if (c == "B") {
    if (!want(2)) return;
    if (!sValidBaud(arg[0])) {
      out += sCode(kInvalidBaudRate);
      return;
    }
    if (arg[1] != 1 && arg[1] != 2) {
      out += sCode(kInvalidStopBit);
      return;
    }
    out += sCode(kSuccess);  // sent at the old speed, then the chip switches
    // From now on, bytes at the old speed count as garbled.
    lockedBaud_ = arg[0];
  } else if (c == "P") {
    if (!want(2) || !sectorRange(arg[0], arg[1])) return;
    // Preparation accumulates. Erase and copy consume the bits they use, so each needs a fresh P.
    prepared_ |= mask(arg[0], arg[1]);
    out += sCode(kSuccess);
  } else if (c == "E") {
    if (!want(2)) return;
    if (!unlocked_) {
      out += sCode(kCmdLocked);
      return;
    }
    if (!sectorRange(arg[0], arg[1])) return;
    uint32_t m = mask(arg[0], arg[1]);
    if ((prepared_ & m) != m) {
      out += sCode(kSectorNotPrepared);
      return;
    }
    // Under protection sector 0 goes only together with all the others.
    if (config_.crp && arg[0] == 0 && arg[1] != kSectors - 1) {
      out += sCode(kCodeReadProtection);
      return;
    }
    // Every flash byte whose sector is in the mask is set to 0xFF.
    for (uint32_t a = 0; a < kFlashSize; ++a)
      if (m & (1u << sSector(a))) flash_[a] = 0xFF;
    prepared_ &= ~m;
    out += sCode(kSuccess);
  } else if (c == "W" || c == "R") {
    if (!want(2)) return;
    uint32_t address = arg[0], count = arg[1];
    if (c == "R" && config_.crp) {
      out += sCode(kCodeReadProtection);
      return;
    }
    if (address % 4) {
      out += sCode(kAddrError);
      return;
    }
    if (count % 4 || count == 0) {
      out += sCode(kCountError);
      return;
    }
    // W may only target RAM; R can also read flash from address 0.
    bool mapped = inRam(address, count) || (c == "R" && uint64_t(address) + count <= kFlashSize);
    if (!mapped) {
      out += sCode(kAddrNotMapped);
      return;
    }
    if (c == "W" && config_.crp && address < kProtectedRamEnd) {
      out += sCode(kCodeReadProtection);
      return;
    }
    out += sCode(kSuccess);
    xferAddress_ = address;
    xferCount_ = count;
    // Both transfer kinds start at offset 0 with a clean checksum.
    xferDone_ = xferCheckpoint_ = 0;
    xferLines_ = xferSum_ = 0;
    awaitingChecksum_ = false;
    if (c == "W") {
      state_ = State::kWriteData;
    } else {
      state_ = State::kReadData;
      // R sends its first block right after the success code, without waiting for the host.
      sendReadBlock(out);
    }
  } else if (c == "C") {
    if (!want(3)) return;
    uint32_t dst = arg[0], src = arg[1], count = arg[2];
    if (!unlocked_) {
      out += sCode(kCmdLocked);
      return;
    }
    if (src % 4) {
      out += sCode(kSrcAddrError);
      return;
    }
    if (dst % 256) {
      out += sCode(kDstAddrError);
      return;
    }
    if (count != 256 && count != 512 && count != 1024 && count != 4096) {
      out += sCode(kCountError);
      return;
    }
    if (!inRam(src, count)) {
      out += sCode(kSrcAddrNotMapped);
      return;
    }
    if (uint64_t(dst) + count > kFlashSize) {
      out += sCode(kDstAddrNotMapped);
      return;
    }
    // The sectors the copy touches: dst 0xF00 with count 4096 spans sectors 0 and 1.
    uint32_t m = mask(sSector(dst), sSector(dst + count - 1));
    if ((prepared_ & m) != m) {
      out += sCode(kSectorNotPrepared);
      return;
    }
    if (config_.crp && sSector(dst) == 0) {
      out += sCode(kCodeReadProtection);
      return;
    }
    // copies_ counts the attempts that get this far. Only the copy numbered refuseCopyAt answers
    // busy; the ones after it work again.
    if (++copies_ == config_.refuseCopyAt) {
      out += sCode(kBusy);
      return;
    }
    // Programming can only clear bits: it writes into erased flash.
    for (uint32_t i = 0; i < count; ++i)
      if (int64_t(dst + i) != config_.stuckByte) flash_[dst + i] &= ram_[src - kRamBase + i];
    // Bytes at the stuck-byte offset keep their old value. The copy uses up the preparation of the
    // sectors it wrote.
    prepared_ &= ~m;
    out += sCode(kSuccess);
  } else if (c == "G") {
    if (arg.size() != 1 || w.size() != 3 || (w[2] != "T" && w[2] != "A")) {
      out += sCode(kParamError);
      return;
    }
    if (!unlocked_) {
      out += sCode(kCmdLocked);
      return;
    }
    if (w[2] == "A" || arg[0] >= kFlashSize) {  // the Cortex-M3 runs Thumb code from flash only
      out += sCode(kAddrError);
      return;
    }
    out += sCode(kSuccess);
    // After this, every byte is ignored until reset(); startedAt_ records the address that was
    // run.
    startedAt_ = arg[0];
    state_ = State::kRunning;
  } else if (c == "J") {
    if (!want(0)) return;
    // J, K and N answer the success code followed by one decimal value per line.
    out += sCode(kSuccess) + std::to_string(config_.partId) + "\r\n";
  } else if (c == "K") {
    if (!want(0)) return;
    out += sCode(kSuccess) + std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) + "\r\n";
  } else if (c == "N") {
    if (!want(0)) return;
    out += sCode(kSuccess);
    if (config_.badId) {
      // The bad-id fault sends a line that is not a number.
      out += "serial?\r\n";
      return;
    }
    for (uint32_t word : config_.serial) out += std::to_string(word) + "\r\n";
  } else {
    out += sCode(kInvalidCommand);
  }
}

// A write goes in rounds: up to 20 data lines, or fewer when the transfer ends, then one checksum
// line. For example, 100 bytes arrive as lines of 45, 45 and 10 bytes; after the third, xferDone_
// equals xferCount_ and the checksum is awaited. A good sum moves the checkpoint. A bad one rolls
// xferDone_ back to the checkpoint and answers RESEND, and the resent lines overwrite the same
// RAM.
void SimLpcIsp::writeDataLine(const std::string& line, std::string& out) {
  if (awaitingChecksum_) {
    uint32_t sum = 0;
    bool good = sNumber(line, &sum) && sum == xferSum_;
    // bad-sum-once fails the first checksum of the chip's life, whatever the host sends.
    if (config_.badSumOnce && !badSumUsed_) {
      badSumUsed_ = true;
      good = false;
    }
    awaitingChecksum_ = false;
    xferLines_ = xferSum_ = 0;
    if (good) {
      xferCheckpoint_ = xferDone_;
      out += "OK\r\n";
      if (xferDone_ == xferCount_) state_ = State::kCommand;
    } else {
      xferDone_ = xferCheckpoint_;
      out += "RESEND\r\n";
    }
    return;
  }
  // dataLines_ counts data lines across all transfers and is not cleared by reset(), so
  // silent-after=N counts from power-on.
  ++dataLines_;
  if (config_.silentAfterLines && dataLines_ >= config_.silentAfterLines) {
    state_ = State::kSilent;
    return;
  }
  std::vector<uint8_t> bytes;
  // A damaged line counts as a line whose bytes are lost: the checksum then
  // fails and the host sends the lines again.
  if (sUUDecode(line, &bytes) && bytes.size() <= kBytesPerLine && xferDone_ + bytes.size() <= xferCount_) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      ram_[xferAddress_ - kRamBase + xferDone_ + i] = bytes[i];
      xferSum_ += bytes[i];
    }
    xferDone_ += uint32_t(bytes.size());
  } else {
    xferSum_ += 0x80000000u;  // cannot match any checksum the host sends
  }
  // The checksum is due after 20 lines or once every byte has arrived; a damaged line still counts
  // toward the 20.
  if (++xferLines_ == kLinesPerChecksum || xferDone_ == xferCount_) awaitingChecksum_ = true;
}

// Sends the block that starts at the checkpoint, so a RESEND repeats it exactly. An R of 1000
// bytes sends 20 lines of 45 bytes (900 bytes) and their sum, then, after OK, lines of 45, 45 and
// 10 bytes and their sum. xferDone_ marks the block's end; only the host's OK moves the
// checkpoint.
void SimLpcIsp::sendReadBlock(std::string& out) {
  uint32_t sum = 0;
  uint32_t at = xferCheckpoint_;
  for (uint32_t lines = 0; lines < kLinesPerChecksum && at < xferCount_; ++lines) {
    uint8_t bytes[kBytesPerLine];
    uint32_t n = xferCount_ - at < kBytesPerLine ? xferCount_ - at : kBytesPerLine;
    for (uint32_t i = 0; i < n; ++i) {
      bytes[i] = memoryByte(xferAddress_ + at + i);
      sum += bytes[i];
    }
    out += sUUEncode(bytes, n) + "\r\n";
    at += n;
  }
  xferDone_ = at;
  out += std::to_string(sum) + "\r\n";
}

// "RESEND" repeats the block from the checkpoint. After "OK" the next block follows, or the
// transfer ends once all bytes are acknowledged.
void SimLpcIsp::readAnswer(const std::string& line, std::string& out) {
  if (line == "OK") {
    xferCheckpoint_ = xferDone_;
    if (xferDone_ == xferCount_) {
      state_ = State::kCommand;
      return;
    }
  } else if (line != "RESEND") {
    // Anything else ends the transfer.
    state_ = State::kCommand;
    return;
  }
  sendReadBlock(out);
}

// A second call to start while running does nothing.
bool SimLpcIsp::start() {
  if (running_) return true;
  if (!SimPty_Open(&pty_)) return false;
  // Without its wake-up the reader could never be stopped.
  if (!wakeup_.open()) {
    SimPty_Close(&pty_);
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

// The reader thread is joined before the wake-up and the pty it reads are closed.
void SimLpcIsp::stop() {
  if (!running_) return;
  running_ = false;
  wakeup_.ring();
  thread_.join();
  wakeup_.close();
  SimPty_Close(&pty_);
}

void SimLpcIsp::run() {
  uint8_t buffer[4096];
  Clock::time_point rxFree = Clock::now(), txFree = Clock::now();
  // Ten bits per byte (start, eight data, stop): 100 bytes at 115200 baud take 1000 / 115200 s,
  // about 8.7 ms. Baud 0 gives no delay.
  auto byteTime = [](uint32_t baud, size_t n) {
    return std::chrono::nanoseconds(baud ? uint64_t(n) * 10 * 1000000000 / baud : 0);
  };
  // Paced waits are short and many: the default timer slack (50 us) would
  // add up to a slower line than the one simulated.
  if (config_.pace) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int fd = pty_.master;
  // Long waits at slow speeds still notice a stop.
  auto sleepUntil = [this](Clock::time_point t) {
    while (running_ && Clock::now() < t)
      std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), std::chrono::milliseconds(50)));
  };
  auto sink = [&](const std::string& out) {
    uint32_t baud = config_.pace ? lockedBaud() : 0;
    // Without pacing, or before a speed is locked, the answer is written at once.
    if (!baud) {
      bytesOut_ += out.size();
      // The host is not reading: a real line would lose what does not fit.
      SimPty_Write(fd, out.data(), out.size());
      return;
    }
    // On a line the bytes of a long answer arrive one after another: the
    // host sees the return code long before the data lines that follow it.
    // So the answer goes out in slices of about a millisecond of line time,
    // each once its last byte would have arrived. The slices follow each
    // other without a gap: a late wake-up does not slow the line down.
    const size_t slice = std::max<size_t>(1, baud / 10000);
    // txFree carries over between answers, so an answer that follows another waits until the first
    // has finished on the line. baud / 10000 bytes is about a millisecond of line time: 11 bytes
    // at 115200 baud, and at least 1 byte at 9600.
    txFree = std::max(txFree, Clock::now());
    for (size_t at = 0; at < out.size() && running_; at += slice) {
      size_t n = std::min(slice, out.size() - at);
      txFree += byteTime(baud, n);
      sleepUntil(txFree);
      bytesOut_ += n;
      SimPty_Write(fd, out.data() + at, n);
    }
  };
  // A chip that chatters sends an empty line every 100 ms while it answers
  // nothing, for at most 30 s, so a client that waits for a line that never
  // comes still ends a test.
  const auto kChatterEvery = std::chrono::milliseconds(100);
  const unsigned kChatterLines = 300;
  unsigned chattered = 0;
  Clock::time_point nextChatter = Clock::now() + kChatterEvery;
  while (running_) {
    int timeout = -1;
    // The chip chatters only while it answers nothing and fewer than 300 lines have been sent.
    if (config_.chatter && chattered < kChatterLines && chattering()) {
      Clock::time_point now = Clock::now();
      if (now >= nextChatter) {
        sink("\r\n");
        ++chattered;
        nextChatter = now + kChatterEvery;
      }
      // The poll time-out runs to the next empty line, plus 1 ms so the wake-up does not come just
      // before it is due.
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(nextChatter - now).count()) + 1;
    } else {
      // Restarted while not chattering, so the first empty line comes 100 ms after the chip falls
      // silent.
      nextChatter = Clock::now() + kChatterEvery;
    }
    ssize_t got = SimPty_Read(pty_.master, wakeup_, buffer, sizeof buffer, timeout);
    // A read error ends the loop. 0 means a time-out or the wake-up, after which running_ is
    // checked again.
    if (got < 0) break;
    if (got == 0) continue;
    bytesIn_ += uint64_t(got);
    termios t;
    // The speed is the output speed the host set on the slave side; unknown speeds give 0.
    uint32_t lineBaud = (pty_.slave >= 0 && tcgetattr(pty_.slave, &t) == 0) ? sSpeedToBaud(cfgetospeed(&t)) : 0;
    if (config_.pace && lineBaud) {
      // rxFree accumulates, so bursts written faster than the line speed are held back until their
      // bytes would have arrived.
      rxFree = std::max(rxFree, Clock::now()) + byteTime(lineBaud, size_t(got));
      sleepUntil(rxFree);
    }
    receive(buffer, size_t(got), lineBaud, sink);
  }
}
