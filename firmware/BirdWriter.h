// Builds firmware image files (".bird"): the one writer of the format in the
// project, shared by the birdtool command, the simulated devices and tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "aErr.h"

class BirdWriter {
 public:
  struct Block {
    uint8_t typeByte;  // type in bits 0-4, flags in bits 5-7
    std::vector<uint8_t> payload;
  };

  // Loader and firmware payloads: the big-endian address, then the code.
  void AddLoader(uint32_t address, const std::vector<uint8_t>& code, uint8_t flags = 0);
  void AddFirmware(uint32_t address, const std::vector<uint8_t>& code, uint8_t flags = 0);
  // Four 16-byte fields padded with spaces. False (and nothing added) when a
  // text does not fit its field.
  bool AddInfo(unsigned build, const std::string& version, unsigned serial, const std::string& model);
  void AddSerialOffsets(uint32_t serialAddress, uint32_t descriptorAddress);
  void AddLoaderStart(uint32_t address);
  // Any block, as given (type byte and payload), for unusual images.
  void AddRaw(uint8_t typeByte, const std::vector<uint8_t>& payload);

  // An LPC17xx boot ROM starts user code only when the first eight vector
  // words (little-endian) sum to 0 mod 2^32. These set the eighth, at code
  // offset 0x1C, so that they do: SetLpcVectorChecksum in the firmware block
  // at address 0 (false when there is none with 32 code bytes), before
  // scrambling; PatchLpcVectorChecksum in code meant for address 0 (false
  // when it is shorter than 32 bytes).
  bool SetLpcVectorChecksum();
  static bool PatchLpcVectorChecksum(std::vector<uint8_t>& code);

  // Scrambles the code of every firmware block against a chip's four-word
  // key, the inverse of BirdFile::DecodeFirmwareBlocks.
  void ScrambleFirmware(const uint32_t key[4]);

  const std::vector<Block>& Blocks() const { return blocks; }

  // The decompressed body: block count, blocks, CRC-32 of everything before it.
  std::vector<uint8_t> Body() const;
  // A whole file: signature, format version, zlib-compressed body.
  std::vector<uint8_t> Image() const { return Wrap(Body()); }
  // Writes Image() to path (replacing the file in one step).
  aErr WriteFile(const std::string& path) const;

  // Header plus compressed body, for tests that craft bodies by hand.
  static std::vector<uint8_t> Wrap(const std::vector<uint8_t>& body, uint16_t formatVersion = 0x0101);
  // The checksum this writer stores: CRC-32 of the body before the checksum.
  static uint32_t BodyChecksum(const uint8_t* body, size_t length);
  // Deterministic filler bytes for generated loader and firmware code.
  static std::vector<uint8_t> Pattern(size_t length, uint8_t seed);

 private:
  std::vector<Block> blocks;
};
