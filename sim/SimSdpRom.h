// A stand-in for the Serial Download Protocol of an i.MX boot ROM, without a
// line: commands and data from the host go in (HID output reports, or bytes
// of a serial line), the ROM's answers come out through a sink. It answers
// READ_REGISTER (the unique-id fuse words, and memory it was given),
// WRITE_FILE with its data into RAM, ERROR_STATUS and JUMP_ADDRESS; a jump
// into code it was given starts that code (the owner is told).
//
// Answers: over HID input report 3 (four bytes of security state) and report
// 4 (64 bytes, the response word or register data first); over the serial
// line the same bytes without report ids (4 + 4).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct SimSdpRomConfig {
  uint32_t uniqueId[2] = {0x1C2D3E4F, 0x0A0B0C0D};  // fuse words at 0x401F4410 (low) and 0x401F4420 (high)
  // Faults.
  bool noStatus = false;         // ERROR_STATUS gets no answer
  bool dataPhaseReport = false;  // an error report after the first data of a WRITE_FILE, which is then dropped
  bool noCompletion = false;     // WRITE_FILE takes its data but sends no completion word
};

// Reads one fault option ("no-status", "data-phase-report", "no-completion");
// false with *why on anything else.
bool SimSdpRom_ParseFault(const std::string& text, SimSdpRomConfig* config, std::string* why);

class SimSdpRom {
 public:
  enum : uint32_t {
    kSecurityOpen = 0x56787856,  // security state sent before every answer
    kWriteComplete = 0x88888888,
    kStatusOk = 0xF0F0F0F0,
    kRefused = 0x33CC33CC,       // an address outside RAM, a jump into nothing, an unknown command
    kUniqueIdLow = 0x401F4410,
    kUniqueIdHigh = 0x401F4420,
  };
  // One answer: an HID report (report id first) or serial bytes.
  typedef std::function<void(const std::vector<uint8_t>& bytes)> Sink;

  explicit SimSdpRom(const SimSdpRomConfig& config = SimSdpRomConfig());

  // One output report of the host (report id first).
  void hidReport(const uint8_t* report, size_t length, const Sink& sink);
  // Bytes of the serial line, split anyhow.
  void serialBytes(const uint8_t* bytes, size_t length, const Sink& sink);
  // Called (outside the ROM's lock) with the address of a jump into code the
  // ROM was given.
  void setJumpHandler(std::function<void(uint32_t address)> handler);
  // Power-on state: RAM and every transfer in progress forgotten.
  void reset();

  // Observations for tests.
  std::vector<std::vector<uint8_t>> commands() const;  // the 16-byte commands received, in order
  std::vector<uint8_t> memory(uint32_t address, size_t length) const;  // 0 where nothing was written
  uint64_t dataBytes() const;  // WRITE_FILE data bytes taken in
  int64_t jumpedTo() const;    // -1 before a jump into code

 private:
  void command(const uint8_t* c, bool hid, const Sink& sink, std::function<void()>* after);
  void data(const uint8_t* bytes, size_t length, bool hid, const Sink& sink);
  void answer(bool hid, const Sink& sink, const std::vector<uint8_t>& payload, bool withResponse);
  bool inRam(uint32_t address, uint64_t length) const;
  bool loaded(uint32_t address) const;

  SimSdpRomConfig config_;
  mutable std::mutex lock_;
  std::function<void(uint32_t)> onJump_;
  struct Write {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<Write> writes_;
  std::vector<std::vector<uint8_t>> commands_;
  std::vector<uint8_t> pending_;  // serial: bytes of a command not yet complete
  uint32_t dataLeft_ = 0;         // data bytes the current WRITE_FILE still expects
  bool dropping_ = false;         // the current WRITE_FILE was aborted: its data is dropped
  uint64_t dataBytes_ = 0;
  int64_t jumpedTo_ = -1;
};
