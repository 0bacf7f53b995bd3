/*
 * Writes the descriptor into its fixed little-endian layout and scans raw code for it again. Both
 * functions share kMagic and the field offsets, so a layout change must touch both.
 */
#include "FirmwareDescriptor.h"

#include <cstring>

namespace {
const char kMagic[8] = {'V', 'T', 'F', 'W', 'D', 'E', 'S', 'C'};

void _put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t _get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

std::vector<uint8_t> FirmwareDescriptor::Encode() const {
  std::vector<uint8_t> out(kSize, 0);
  memcpy(out.data(), kMagic, sizeof kMagic);
  _put_le32(&out[8], version);
  _put_le32(&out[12], build);
  _put_le32(&out[16], serialAddress);
  _put_le32(&out[20], serialStringAddress);
  // The buffer starts zeroed, so a shorter name is zero-padded. A 32-byte name gets no terminator,
  // which is why Find caps its scan at kNameSize.
  memcpy(&out[24], name.data(), name.size() < kNameSize ? name.size() : kNameSize);
  return out;
}

bool FirmwareDescriptor::Find(const uint8_t* bytes, size_t length, FirmwareDescriptor* out, size_t* offset) {
  if (!bytes || !out || length < kSize) return false;
  // Tries every byte offset, aligned or not, and returns the first match. out is written only once
  // the magic matches.
  for (size_t i = 0; i + kSize <= length; ++i) {
    if (memcmp(bytes + i, kMagic, sizeof kMagic) != 0) continue;
    const uint8_t* p = bytes + i;
    out->version = _get_le32(p + 8);
    out->build = _get_le32(p + 12);
    out->serialAddress = _get_le32(p + 16);
    out->serialStringAddress = _get_le32(p + 20);
    size_t n = 0;
    while (n < kNameSize && p[24 + n] != 0) ++n;
    out->name.assign(reinterpret_cast<const char*>(p + 24), n);
    if (offset) *offset = i;
    return true;
  }
  return false;
}
