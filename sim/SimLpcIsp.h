// A stand-in for the serial ISP boot loader in the ROM of an LPC17xx
// microcontroller, served on a pseudo-terminal: autobaud synchronisation,
// echo, unlock, prepare/erase, write to RAM and read memory with UU-encoded
// lines and checksums, copy RAM to flash with the chip's sector table and
// rules, go, part id, boot code version and device serial number, each
// answered with the boot loader's numeric return codes. Its 512 KB flash and
// 32 KB RAM can be read (and preloaded) by tests.
//
// The line speed the host had set when it sent "?" is the speed the chip has
// locked on to; bytes that arrive while the host's port runs at another speed
// are garbled (dropped), as on a real line. With pacing on, every byte in
// either direction costs ten bit times at that speed.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimPty.h"
#include "SimWakeup.h"

struct SimLpcIspConfig {
  uint32_t serial[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x13572468};
  uint32_t partId = 0x26013F37;  // LPC1768
  uint8_t bootMajor = 8, bootMinor = 4;
  bool pace = false;             // deliver bytes no faster than the locked-on speed
  // Faults.
  bool noSync = false;           // never answer "?"
  bool badSumOnce = false;       // the first checksum of a write is answered RESEND
  bool crp = false;              // code read protection (level 1) is set
  uint32_t refuseCopyAt = 0;     // the n-th copy to flash (from 1) answers BUSY; 0: never
  uint32_t silentAfterLines = 0;  // after this many data lines the chip answers nothing; 0: never
  int64_t stuckByte = -1;        // this flash byte cannot be programmed (stays erased); -1: none
  bool chatter = false;          // while it answers nothing, the line brings CR LF every 100 ms
  bool badId = false;            // the serial number words are not numbers
  bool capture = false;          // keep every byte the host sent (hostBytes())
};

// Reads one fault option of the boot loader ("no-sync", "bad-sum-once", "crp",
// "refuse-copy=N", "silent-after=N", "stuck-byte=HEXADDRESS", "chatter" (no-sync
// with CR LF every 100 ms), "chatter-after=N" (silent-after=N with CR LF every
// 100 ms), "bad-id"); false with *why on anything else.
bool SimLpcIsp_ParseFault(const std::string& text, SimLpcIspConfig* config, std::string* why);

class SimLpcIsp {
 public:
  enum : uint32_t {
    kFlashSize = 512 * 1024,
    kRamBase = 0x10000000,
    kRamSize = 32 * 1024,
    kBootVectorBytes = 64,  // read back from the boot ROM, not flash, while in ISP
  };

  explicit SimLpcIsp(const SimLpcIspConfig& config = SimLpcIspConfig());
  ~SimLpcIsp();
  SimLpcIsp(const SimLpcIsp&) = delete;
  SimLpcIsp& operator=(const SimLpcIsp&) = delete;

  // Opens the pseudo-terminal and serves it on a thread of its own.
  bool start();
  void stop();
  const std::string& path() const { return pty_.path; }

  // The protocol engine, without a line: bytes from the host in, the chip's
  // answers out through the sink. lineBaud is the host's line speed (0: the
  // speed does not matter). Used by the pty thread and the fuzz target.
  void receive(const uint8_t* bytes, size_t length, uint32_t lineBaud,
               const std::function<void(const std::string&)>& sink);

  std::vector<uint8_t> flash() const;
  std::vector<uint8_t> ram() const;
  void setFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  // Back to the state after a reset into ISP: not synchronised, echo on,
  // locked, nothing prepared; flash kept, RAM keeps its contents.
  void reset();
  // Address of the last "G" command, or -1 when the chip has not been started.
  int64_t startedAt() const;
  uint32_t lockedBaud() const;
  bool echo() const;
  // Bytes that crossed the line in each direction (what a paced line costs).
  uint64_t bytesFromHost() const { return bytesIn_; }
  uint64_t bytesToHost() const { return bytesOut_; }
  // Command lines received, in order (data lines and checksums excluded).
  std::vector<std::string> commands() const;
  uint32_t garbledBytes() const;
  // Everything the host sent since the start (with capture on).
  std::string hostBytes() const;

 private:
  enum class State { kAutobaud, kSyncWord, kCrystal, kCommand, kWriteData, kReadData, kRunning, kSilent };

  void lineReceived(const std::string& line, std::string& out);
  void command(const std::string& line, std::string& out);
  void writeDataLine(const std::string& line, std::string& out);
  void readAnswer(const std::string& line, std::string& out);
  void sendReadBlock(std::string& out);
  uint8_t memoryByte(uint32_t address) const;
  void run();
  bool chattering() const;

  SimLpcIspConfig config_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  State state_ = State::kAutobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  uint32_t prepared_ = 0;  // one bit per sector 0..29
  uint32_t lockedBaud_ = 0;
  std::string line_;
  std::vector<std::string> commands_;
  std::string captured_;
  int64_t startedAt_ = -1;
  uint32_t copies_ = 0;
  uint32_t dataLines_ = 0;
  uint32_t garbled_ = 0;
  bool badSumUsed_ = false;
  // A write or read in progress: the whole range, the part confirmed by the
  // last checksum and the part since.
  uint32_t xferAddress_ = 0, xferCount_ = 0, xferDone_ = 0, xferCheckpoint_ = 0;
  uint32_t xferLines_ = 0, xferSum_ = 0;
  bool awaitingChecksum_ = false;

  std::atomic<uint64_t> bytesIn_{0}, bytesOut_{0};
  SimPty pty_;
  SimWakeup wakeup_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};
