/*
 * Simulates a boot ROM's serial download protocol. It takes 16-byte commands whose type byte is
 * repeated, with a big-endian address at offset 2 and a count at offset 7. WRITE_FILE loads data
 * into the RAM ranges and records it as a list of writes; READ_REGISTER reads those bytes back or
 * the configured unique id; JUMP_ADDRESS to a loaded address calls the jump handler. Input arrives
 * either as HID reports (id 1 command, id 2 data) or as a serial byte stream. Both paths share the
 * state guarded by lock_ and answer through a sink. The config flags add faults.
 */
#include "SimSdpRom.h"

#include <algorithm>

namespace {

const size_t kCommandBytes = 16;
const size_t kReportPayload = 64;

// For example, the bytes 20 00 00 00 give 0x20000000.
uint32_t sBig(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// For example, 0x12345678 is appended as 78 56 34 12.
void sPutLittle(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// Where the ROM lets code be loaded: the tightly coupled memories and the
// on-chip RAM.
struct Range {
  uint32_t begin, end;
};
// Each range is half-open: begin is inside it and end is not.
const Range kRam[] = {{0x00000000, 0x00080000}, {0x20000000, 0x20080000}, {0x20200000, 0x20300000}};

// These are the command types the switch in command() handles. The serial parser uses them to find
// where a command starts.
bool sKnownType(uint8_t type) { return type == 0x01 || type == 0x04 || type == 0x05 || type == 0x0B; }

}  // namespace

// Each call sets one flag, and flags set by earlier calls stay set. An unknown name leaves config
// unchanged.
bool SimSdpRom_ParseFault(const std::string& text, SimSdpRomConfig* config, std::string* why) {
  if (text == "no-status") {
    config->noStatus = true;
  } else if (text == "data-phase-report") {
    config->dataPhaseReport = true;
  } else if (text == "no-completion") {
    config->noCompletion = true;
  } else {
    *why = "unknown i.MX boot ROM fault " + text + " (no-status, data-phase-report, no-completion)";
    return false;
  }
  return true;
}

SimSdpRom::SimSdpRom(const SimSdpRomConfig& config) : config_(config) {}

void SimSdpRom::setJumpHandler(std::function<void(uint32_t)> handler) {
  std::lock_guard<std::mutex> guard(lock_);
  onJump_ = std::move(handler);
}

// commands_, dataBytes_ and the jump handler survive a reset.
void SimSdpRom::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  pending_.clear();
  dataLeft_ = 0;
  dropping_ = false;
  jumpedTo_ = -1;
}

// The whole span must fit inside one range, and 64-bit arithmetic keeps the end from wrapping. For
// example, 0x2007FFF0 with length 0x10 fits, while length 0x11 does not.
bool SimSdpRom::inRam(uint32_t address, uint64_t length) const {
  for (const Range& r : kRam)
    if (address >= r.begin && uint64_t(address) + length <= r.end) return true;
  return false;
}

// The address counts as loaded when any write covers it.
bool SimSdpRom::loaded(uint32_t address) const {
  for (const Write& w : writes_)
    if (address >= w.address && uint64_t(address) < uint64_t(w.address) + w.bytes.size()) return true;
  return false;
}

// Over HID, the security word goes in a report with id 3, then the payload goes in reports with id
// 4 of 64 bytes each, zero-padded. For example, 100 bytes become 64 + 36. The do-while sends one
// report even for an empty payload. Over serial, the word and the payload go out in one sink call.
void SimSdpRom::answer(bool hid, const Sink& sink, const std::vector<uint8_t>& payload, bool withResponse) {
  std::vector<uint8_t> security;
  if (hid) security.push_back(3);
  sPutLittle(&security, kSecurityOpen);
  if (!hid) {
    if (withResponse) security.insert(security.end(), payload.begin(), payload.end());
    sink(security);
    return;
  }
  sink(security);
  if (!withResponse) return;
  size_t at = 0;
  do {
    std::vector<uint8_t> report(1 + kReportPayload, 0);
    report[0] = 4;
    size_t n = std::min(kReportPayload, payload.size() - at);
    std::copy(payload.begin() + long(at), payload.begin() + long(at + n), report.begin() + 1);
    sink(report);
    at += n;
  } while (at < payload.size());
}

void SimSdpRom::command(const uint8_t* c, bool hid, const Sink& sink, std::function<void()>* after) {
  // Every command is recorded, including refused ones.
  commands_.emplace_back(c, c + kCommandBytes);
  const uint8_t type = c[0];
  const uint32_t address = sBig(c + 2);
  const uint32_t count = sBig(c + 7);
  std::vector<uint8_t> word;
  if (type != c[1]) {
    sPutLittle(&word, kRefused);
    answer(hid, sink, word, true);
    return;
  }
  switch (type) {
    case 0x01: {  // READ_REGISTER
      // A read is capped at 1024 bytes and built in 4-byte words, then cut to n. For example, a
      // count of 6 builds 8 bytes and keeps 6. A count of 0 answers one zero word.
      const uint32_t n = std::min<uint32_t>(count, 1024);
      std::vector<uint8_t> out;
      for (uint32_t i = 0; i < n; i += 4) {
        uint32_t a = address + i, v = 0;
        if (a == kUniqueIdLow) {
          v = config_.uniqueId[0];
        } else if (a == kUniqueIdHigh) {
          v = config_.uniqueId[1];
        } else {
          std::vector<uint8_t> m(4, 0);
          // Later writes override earlier overlapping ones, and bytes never written read as 0.
          for (const Write& w : writes_)
            for (uint32_t k = 0; k < 4; ++k)
              if (a + k >= w.address && uint64_t(a + k) < uint64_t(w.address) + w.bytes.size())
                m[k] = w.bytes[a + k - w.address];
          v = uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24;
        }
        sPutLittle(&out, v);
      }
      out.resize(n);
      if (out.empty()) sPutLittle(&out, 0);
      answer(hid, sink, out, true);
      return;
    }
    case 0x04:  // WRITE_FILE
      if (count == 0 || !inRam(address, count)) {
        sPutLittle(&word, kRefused);
        answer(hid, sink, word, true);
        return;
      }
      // Each WRITE_FILE opens a new entry, which data() then fills.
      writes_.push_back(Write{address, {}});
      dataLeft_ = count;
      dropping_ = false;
      return;  // nothing until the data is in
    case 0x05:  // ERROR_STATUS
      // With noStatus set, the status command gets no answer at all.
      if (config_.noStatus) return;
      sPutLittle(&word, kStatusOk);
      answer(hid, sink, word, true);
      return;
    case 0x0B:  // JUMP_ADDRESS
      if (!loaded(address)) {
        sPutLittle(&word, kRefused);
        answer(hid, sink, word, true);
        return;
      }
      // A successful jump answers only the security word. The handler is passed out through *after
      // so that it runs after lock_ is released.
      answer(hid, sink, word, false);
      jumpedTo_ = address;
      if (onJump_) {
        std::function<void(uint32_t)> jump = onJump_;
        *after = [jump, address] { jump(address); };
      }
      return;
    default:
      sPutLittle(&word, kRefused);
      answer(hid, sink, word, true);
      return;
  }
}

void SimSdpRom::data(const uint8_t* bytes, size_t length, bool hid, const Sink& sink) {
  // Bytes beyond the announced count are ignored. dataLeft_ counts down even while bytes are being
  // dropped.
  const size_t n = std::min<size_t>(length, dataLeft_);
  dataLeft_ -= uint32_t(n);
  if (!dropping_) {
    writes_.back().bytes.insert(writes_.back().bytes.end(), bytes, bytes + n);
    dataBytes_ += n;
    // With dataPhaseReport set, only the first chunk is stored; then the refusal is sent and later
    // chunks are dropped.
    if (config_.dataPhaseReport) {
      // The ROM complains in the middle of the transfer and drops the rest.
      dropping_ = true;
      std::vector<uint8_t> word;
      sPutLittle(&word, kRefused);
      answer(hid, sink, word, true);
      return;
    }
  }
  // The completion word is sent only once all announced bytes have arrived and none were dropped.
  if (dataLeft_ == 0 && !dropping_ && !config_.noCompletion) {
    std::vector<uint8_t> word;
    sPutLittle(&word, kWriteComplete);
    answer(hid, sink, word, true);
  }
}

void SimSdpRom::hidReport(const uint8_t* report, size_t length, const Sink& sink) {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (length == 0) return;
    // A command report shorter than 1 + 16 bytes is ignored, and a data report is ignored when no
    // write is pending.
    if (report[0] == 1 && length >= 1 + kCommandBytes) {
      // A command ends a transfer that did not get all its data.
      dataLeft_ = 0;
      command(report + 1, true, sink, &after);
    } else if (report[0] == 2 && dataLeft_ > 0) {
      data(report + 1, length - 1, true, sink);
    }
  }
  // Runs the jump handler outside the lock.
  if (after) after();
}

void SimSdpRom::serialBytes(const uint8_t* bytes, size_t length, const Sink& sink) {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> guard(lock_);
    size_t at = 0;
    while (at < length) {
      // While a write is pending, bytes are taken as data first. Bytes after the last data byte in
      // the same buffer are then parsed as commands.
      if (dataLeft_ > 0) {
        size_t n = std::min<size_t>(length - at, dataLeft_);
        data(bytes + at, n, false, sink);
        at += n;
        continue;
      }
      pending_.push_back(bytes[at++]);
      // Line noise (another boot loader's probe, say) is skipped a byte at a
      // time until a command header lines up.
      while (!pending_.empty() && !sKnownType(pending_[0])) pending_.erase(pending_.begin());
      // The second byte must repeat the first. For example, 05 04 drops the 05 and keeps 04 as a
      // possible start.
      if (pending_.size() >= 2 && pending_[1] != pending_[0]) {
        pending_.erase(pending_.begin());
        continue;
      }
      // Sixteen bytes make a command. After a jump, the rest of the buffer is discarded.
      if (pending_.size() == kCommandBytes) {
        std::function<void()> jump;
        command(pending_.data(), false, sink, &jump);
        pending_.clear();
        if (jump) {
          // The ROM is gone once it jumped: the rest is not its to read.
          after = jump;
          break;
        }
      }
    }
  }
  if (after) after();
}

std::vector<std::vector<uint8_t>> SimSdpRom::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

// Bytes never written read as 0, and later writes win where writes overlap.
std::vector<uint8_t> SimSdpRom::memory(uint32_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(length, 0);
  for (const Write& w : writes_)
    for (size_t i = 0; i < length; ++i) {
      uint64_t a = uint64_t(address) + i;
      if (a >= w.address && a < uint64_t(w.address) + w.bytes.size()) out[i] = w.bytes[size_t(a - w.address)];
    }
  return out;
}

uint64_t SimSdpRom::dataBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dataBytes_;
}

int64_t SimSdpRom::jumpedTo() const {
  std::lock_guard<std::mutex> guard(lock_);
  return jumpedTo_;
}
