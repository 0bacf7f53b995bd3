/*
 * Runs the device side of the upgrade protocol through three states: kRunning, kLoaderTransfer
 * after INIT, and kLoader after LOAD or enterLoader(). pending_ gathers DATA and acceptData bytes;
 * PREPARE sets cursor_ and clears the unit, SUM reports its byte sum, and WRITE copies exactly
 * that unit into the sparse flash_ map at cursor_ and advances it. Loader bytes are only counted
 * into loaderBytes_ when PREPARE or LOAD commits them, never stored. faults_ is a reference, so
 * fault settings changed by the owner apply to the next packet.
 */
#include "SimUpgrade.h"

#include <cstdio>

#include "aErr.h"

namespace {
enum : uint8_t {
  kOpInit = 0, kOpData = 1, kOpLoad = 2, kOpPrepare = 3, kOpSum = 4, kOpWrite = 5, kOpReboot = 6, kOpStatus = 7,
};
const uint8_t kCmd = 0x5F;

std::vector<uint8_t> sStatus(uint8_t status) { return {kCmd, kOpStatus, status}; }
}  // namespace

SimUpgrade::SimUpgrade(const Config& config, const SimFaults& faults) : config_(config), faults_(faults) {}

void SimUpgrade::abort() {
  // flash_, loaderBytes_ and sums_ survive a reset.
  state_ = kRunning;
  pending_.clear();
  cursor_ = 0;
}

void SimUpgrade::enterLoader() {
  state_ = kLoader;
  pending_.clear();
  cursor_ = 0;
  flash_.clear();
}

void SimUpgrade::commitLoader() {
  loaderBytes_ += pending_.size();
  pending_.clear();
}

bool SimUpgrade::acceptData(const uint8_t* bytes, size_t length) {
  // The limit is checked before anything is appended, so a refused block leaves the unit
  // unchanged.
  if (state_ == kRunning || pending_.size() + length > config_.maxPending) return false;
  pending_.insert(pending_.end(), bytes, bytes + length);
  return true;
}

SimUpgrade::Action SimUpgrade::handle(const std::vector<uint8_t>& d, std::vector<std::vector<uint8_t>>* replies) {
  // A packet without an operation byte gets no reply.
  if (d.size() < 2) return kNone;
  switch (d[1]) {
    case kOpInit: {
      // INIT is accepted in any state and restarts the loader transfer; the reply carries loadBase
      // big-endian, 0x10000000 as 10 00 00 00.
      state_ = kLoaderTransfer;
      pending_.clear();
      loaderBytes_ = 0;
      uint32_t b = config_.loadBase;
      replies->push_back({kCmd, kOpInit, uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)});
      return kNone;
    }
    case kOpPrepare: {
      if (d.size() < 7) {
        replies->push_back(sStatus(aErrPacket));
        return kNone;
      }
      if (state_ == kRunning) {
        replies->push_back(sStatus(aErrMode));
        return kNone;
      }
      // The previous loader block is counted before the unit is cleared.
      if (state_ == kLoaderTransfer) commitLoader();
      pending_.clear();
      // Big-endian address in bytes 3 to 6 (byte 2 is not read): 00 01 00 00 gives 0x00010000.
      cursor_ = uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
      // largestWrite goes out big-endian, 256 as 01 00.
      uint16_t s = faults_.prepareBlockSizeZero ? 0 : config_.largestWrite;
      replies->push_back({kCmd, kOpStatus, 0, uint8_t(s >> 8), uint8_t(s)});
      return kNone;
    }
    case kOpData: {
      size_t n = d.size() - 2;
      // At most 26 payload bytes per DATA; a refusal reports a count of 0.
      if (n > 26 || state_ == kRunning || pending_.size() + n > config_.maxPending) {
        replies->push_back({kCmd, kOpData, 0});
        return kNone;
      }
      if (faults_.dataCountMismatch) {
        // The bytes are lost on the way: nothing is kept, and the count says so.
        replies->push_back({kCmd, kOpData, uint8_t(n == 0 ? 1 : n - 1)});
        return kNone;
      }
      pending_.insert(pending_.end(), d.begin() + 2, d.end());
      replies->push_back({kCmd, kOpData, uint8_t(n)});
      return kNone;
    }
    case kOpSum: {
      // Every SUM counts, in any state, so badSumAt is a 1-based position among all SUMs.
      ++sums_;
      uint32_t sum = 0;
      for (uint8_t b : pending_) sum += b;
      // The sum wraps at 2^32; with badSumAt 3 and badSumCount 2, SUMs 3 and 4 come out one too
      // high, and badSumAt 0 turns this off.
      if (faults_.badSumAt && sums_ >= faults_.badSumAt && sums_ - faults_.badSumAt < faults_.badSumCount) sum += 1;
      uint8_t st = state_ == kRunning ? uint8_t(aErrMode) : 0;
      replies->push_back({kCmd, kOpStatus, st, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)});
      return kNone;
    }
    case kOpWrite: {
      if (d.size() < 4) {
        replies->push_back(sStatus(aErrPacket));
        return kNone;
      }
      // Big-endian length in bytes 2 and 3.
      uint32_t n = uint32_t(d[2]) << 8 | d[3];
      if (state_ != kLoader) {
        replies->push_back(sStatus(aErrMode));
      } else if (n != pending_.size() || n > config_.largestWrite || n == 0) {
        // A write must take exactly the unit just received and checked.
        replies->push_back(sStatus(aErrSize));
      } else {
        // Each byte is one map entry; a later write to the same address replaces it.
        for (uint32_t i = 0; i < n; ++i) flash_[cursor_ + i] = pending_[i];
        cursor_ += n;
        pending_.clear();
        replies->push_back(sStatus(0));
      }
      return kNone;
    }
    case kOpLoad:
      if (state_ != kLoaderTransfer) {
        // Not after INIT: refuse with an error reply (bit 7 on the operation).
        replies->push_back({kCmd, uint8_t(kOpLoad | 0x80), uint8_t(aErrMode)});
        return kNone;
      }
      // Without loader bytes the device's resident loader starts: an image
      // need not carry a loader of its own.
      commitLoader();
      // The loader erases the application area before it takes new firmware.
      flash_.clear();
      state_ = kLoader;
      return kStartLoader;
    case kOpReboot:
      // REBOOT while running gets no reply; otherwise pending data is dropped but flash is kept.
      if (state_ == kRunning) return kNone;
      state_ = kRunning;
      pending_.clear();
      return kReboot;
    // Unknown operations are ignored without a reply.
    default:
      return kNone;
  }
}

bool SimUpgrade::installed(uint32_t serialNumber, FirmwareDescriptor* out, std::string* problem) const {
  // Walk the written runs of flash and look for the descriptor in each.
  auto it = flash_.begin();
  // The map iterates in address order, so each run ends at the first gap: 0x100 to 0x1FF and then
  // 0x400 onward are two runs.
  while (it != flash_.end()) {
    uint32_t start = it->first;
    std::vector<uint8_t> run;
    uint32_t next = start;
    while (it != flash_.end() && it->first == next) {
      run.push_back(it->second);
      ++it;
      ++next;
    }
    // The first run holding a descriptor decides; later runs are not searched.
    if (!FirmwareDescriptor::Find(run.data(), run.size(), out)) continue;
    if (out->serialAddress) {
      std::vector<uint8_t> w = readFlash(out->serialAddress, 4);
      // Little-endian; bytes never written read as 0xFF.
      uint32_t got = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
      if (got != serialNumber) {
        char text[96];
        snprintf(text, sizeof text, "serial number %08X in firmware, device is %08X", got, serialNumber);
        *problem = text;
        return false;
      }
    }
    if (out->serialStringAddress) {
      char want[9];
      snprintf(want, sizeof want, "%08X", serialNumber);
      std::vector<uint8_t> s = readFlash(out->serialStringAddress, 16);
      // The string is compared one character per two bytes, only at even offsets: serial
      // 0x00A1B2C3 must appear as "00A1B2C3".
      for (int i = 0; i < 8; ++i) {
        if (s[2 * i] != uint8_t(want[i])) {
          *problem = std::string("serial-number string in firmware is not ") + want;
          return false;
        }
      }
    }
    return true;
  }
  *problem = "no firmware descriptor in flash";
  return false;
}

std::vector<uint8_t> SimUpgrade::readFlash(uint32_t address, size_t length) const {
  // Unwritten addresses read as erased flash; address plus offset wraps at 2^32.
  std::vector<uint8_t> out(length, 0xFF);
  for (size_t i = 0; i < length; ++i) {
    auto it = flash_.find(address + uint32_t(i));
    if (it != flash_.end()) out[i] = it->second;
  }
  return out;
}
