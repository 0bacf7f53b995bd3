// Fuzz target: what an i.MX boot ROM answers to the Serial Download Protocol
// client. The first input byte picks the transport whose answer format is
// parsed (even: USB HID, odd: serial line); the rest is a script of answers,
// each a length byte and that many bytes, handed out one per read. The
// client runs a fingerprint read, a loader write and a jump against it: it
// ends with one of its result codes, takes a response word only from a
// complete answer, and never reads past what it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

namespace {

class ScriptedRom : public SDPLoader_Interface {
 public:
  ScriptedRom(bool hid, const uint8_t* data, size_t size) : hid_(hid), data_(data), size_(size) {}
  bool init() override { return true; }
  long writeData(const std::vector<uint8_t>& packet) override { return long(packet.size()) - (hid_ ? 0 : 1); }
  long readData(std::vector<uint8_t>& buffer, uint32_t) override {
    if (at_ >= size_) return 0;
    size_t n = data_[at_++];
    if (n > size_ - at_) n = size_ - at_;
    buffer.insert(buffer.end(), data_ + at_, data_ + at_ + n);
    at_ += n;
    return long(n);
  }
  bool getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) override {
    uint32_t got = 0;
    bool ok = hid_ ? hidParser_.getDataFromBuffer(buffer, offset, got) : serialParser_.getDataFromBuffer(buffer, offset, got);
    if (ok) {
      // Only a complete answer yields a word, and it is the one at its place.
      size_t at = hid_ ? 6 : 4;
      if (hid_ ? buffer.size() != 70 : buffer.size() < 8) abort();
      uint32_t expected = uint32_t(buffer[at]) | uint32_t(buffer[at + 1]) << 8 | uint32_t(buffer[at + 2]) << 16 |
                          uint32_t(buffer[at + 3]) << 24;
      if (got != expected) abort();
    }
    value |= got;
    return ok;
  }

 private:
  bool hid_;
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  HID_SDPLoader hidParser_;
  Serial_SDPLoader serialParser_{"/nonexistent"};
};

bool sKnown(int code) { return code >= 0 && code <= 8 && code != 5; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool hid = (data[0] & 1) == 0;
  SDPLoader sdp;
  sdp.setLoader(new ScriptedRom(hid, data + 1, size - 1));
  if (sdp.init() != 0) abort();
  uint64_t id = 0;
  if (!sKnown(sdp.getFingerprint(id))) abort();
  std::vector<uint8_t> image(2100, 0x5A);
  int code = sdp.writeLoader(image, 0x20000400);
  if (!sKnown(code)) abort();
  if (code != 0 && sdp.LastError().empty()) abort();
  sdp.startLoader(0x20000400);
  return 0;
}
