// The firmware descriptor: a small record that generated firmware carries
// inside its code so that a simulated device knows, after an update, which
// version, build and name it now runs, and where the per-device serial number
// was patched in. birdtool writes it (--descriptor), the simulated devices
// look for it in their flash after a reboot.
//
// Layout, 56 bytes, numbers little-endian like every value inside firmware:
//   0  8  magic "VTFWDESC"
//   8  4  version, packed as devices report it (aVersion_Pack)
//  12  4  build number
//  16  4  device address of the 32-bit serial number word (0: none)
//  20  4  device address of the serial-number string, UTF-16LE (0: none)
//  24 32  name, ASCII, padded with zero bytes
// The record may sit anywhere in a firmware block's code; the first one found
// counts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FirmwareDescriptor {
  static constexpr size_t kSize = 56;
  static constexpr size_t kNameSize = 32;
  uint32_t version = 0;
  uint32_t build = 0;
  uint32_t serialAddress = 0;
  uint32_t serialStringAddress = 0;
  std::string name;  // at most kNameSize bytes

  // The 56 bytes; the name is cut to 32 bytes.
  std::vector<uint8_t> Encode() const;
  // Looks for the first record in bytes; false when there is none.
  static bool Find(const uint8_t* bytes, size_t length, FirmwareDescriptor* out, size_t* offset = nullptr);
};
