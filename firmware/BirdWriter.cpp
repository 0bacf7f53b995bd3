/*
 * Builds a .bird image that BirdFile can read. The Add methods append blocks in call order, each a
 * type byte (type in the low five bits, flags in the top three) with a payload; loader and
 * firmware payloads start with a big-endian address word. SetLpcVectorChecksum and
 * ScrambleFirmware rewrite stored payloads in place, so their effect depends on when they are
 * called relative to each other and to later Add calls. Body serializes the count, the blocks and
 * a CRC-32 over them, Wrap adds the header and compresses, and WriteFile writes what Image
 * returns.
 */
#include "BirdWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "AtomicFile.h"
#include "BirdFile.h"

// Appends big-endian, the order BirdFile's GetInt reads.
static void _put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The address word makes the payload four bytes longer than the code, which is the layout the
// reader expects for loader and firmware blocks.
static std::vector<uint8_t> _address_payload(uint32_t address, const std::vector<uint8_t>& code) {
  std::vector<uint8_t> p;
  p.reserve(code.size() + 4);
  _put_be32(p, address);
  p.insert(p.end(), code.begin(), code.end());
  return p;
}

// Type 1 with flags 2 gives 0x41; flag values above 7 lose their upper bits.
static uint8_t _type_byte(unsigned type, uint8_t flags) {
  return static_cast<uint8_t>((type & BIRD_FILE_TYPE_MASK) | ((flags & 7u) << 5));
}

void BirdWriter::AddLoader(uint32_t address, const std::vector<uint8_t>& code, uint8_t flags) {
  blocks.push_back({_type_byte(BirdFile::BLOCK_LOADER, flags), _address_payload(address, code)});
}

void BirdWriter::AddFirmware(uint32_t address, const std::vector<uint8_t>& code, uint8_t flags) {
  blocks.push_back({_type_byte(BirdFile::BLOCK_FIRMWARE, flags), _address_payload(address, code)});
}

// Writes four space-padded 16-byte fields: build in decimal, version, serial as eight uppercase
// hex digits, and model. Build (at most ten digits) and serial (eight) always fit; when version or
// model is rejected, nothing is appended.
bool BirdWriter::AddInfo(unsigned build, const std::string& version, unsigned serial, const std::string& model) {
  // The reader keeps at most 15 characters of a field.
  const size_t limit = BIRD_INFO_FIELD_SIZE - 1;
  char serialText[9];
  snprintf(serialText, sizeof serialText, "%08X", serial);
  std::string fields[4] = {std::to_string(build), version, serialText, model};
  if (version.size() > limit || model.size() > limit) return false;
  if (version.find(' ') != std::string::npos) return false;  // the reader stops at a space
  std::vector<uint8_t> payload;
  for (const std::string& f : fields) {
    std::string padded = f;
    padded.resize(BIRD_INFO_FIELD_SIZE, ' ');
    payload.insert(payload.end(), padded.begin(), padded.end());
  }
  blocks.push_back({_type_byte(BirdFile::BLOCK_INFO, 0), payload});
  return true;
}

void BirdWriter::AddSerialOffsets(uint32_t serialAddress, uint32_t descriptorAddress) {
  std::vector<uint8_t> p;
  _put_be32(p, serialAddress);
  _put_be32(p, descriptorAddress);
  blocks.push_back({_type_byte(BirdFile::BLOCK_SERIAL_OFFSETS, 0), p});
}

void BirdWriter::AddLoaderStart(uint32_t address) {
  std::vector<uint8_t> p;
  _put_be32(p, address);
  blocks.push_back({_type_byte(BirdFile::BLOCK_LOADER_START, 0), p});
}

void BirdWriter::AddRaw(uint8_t typeByte, const std::vector<uint8_t>& payload) {
  blocks.push_back({typeByte, payload});
}

// Words 0 to 6 are summed little-endian and word 7 is set to the negation, so all eight words add
// to zero modulo 2^32; a sum of 5 gives 0xFFFFFFFB. With fewer than 32 bytes, code is left
// unchanged.
bool BirdWriter::PatchLpcVectorChecksum(std::vector<uint8_t>& code) {
  if (code.size() < 32) return false;
  uint32_t sum = 0;
  for (size_t w = 0; w < 7; ++w)
    sum += uint32_t(code[4 * w]) | uint32_t(code[4 * w + 1]) << 8 | uint32_t(code[4 * w + 2]) << 16 |
           uint32_t(code[4 * w + 3]) << 24;
  const uint32_t word = 0u - sum;
  for (int i = 0; i < 4; ++i) code[28 + i] = static_cast<uint8_t>(word >> (8 * i));
  return true;
}

// Patches only the first firmware block whose address word is zero and that holds 32 code bytes,
// and returns false when there is none. It works on payload bytes as they stand, so calling it
// after ScrambleFirmware sums scrambled words.
bool BirdWriter::SetLpcVectorChecksum() {
  for (Block& b : blocks) {
    if ((b.typeByte & BIRD_FILE_TYPE_MASK) != BirdFile::BLOCK_FIRMWARE || b.payload.size() < 4 + 32) continue;
    if (b.payload[0] || b.payload[1] || b.payload[2] || b.payload[3]) continue;  // not at address 0
    std::vector<uint8_t> code(b.payload.begin() + 4, b.payload.begin() + 4 + 32);
    PatchLpcVectorChecksum(code);
    std::copy(code.begin(), code.end(), b.payload.begin() + 4);
    return true;
  }
  return false;
}

// Each code byte becomes the plain byte XOR the key byte XOR the previous plain byte, with the key
// expanded big-endian and the chain restarted for each block. The address word in payload bytes 0
// to 3 stays readable.
void BirdWriter::ScrambleFirmware(const uint32_t key[4]) {
  uint8_t k[16];
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) k[4 * w + i] = static_cast<uint8_t>(key[w] >> (24 - 8 * i));
  for (Block& b : blocks) {
    if ((b.typeByte & BIRD_FILE_TYPE_MASK) != BirdFile::BLOCK_FIRMWARE || b.payload.size() <= 4) continue;
    // The reader recovers plain[i] = cipher[i] ^ k ^ plain[i-1].
    uint8_t prev = 0;
    for (size_t i = 4, ki = 0; i < b.payload.size(); ++i, ki = (ki + 1) % 16) {
      uint8_t plain = b.payload[i];
      b.payload[i] = static_cast<uint8_t>(plain ^ k[ki] ^ prev);
      prev = plain;
    }
  }
}

// crc32 takes a uInt length, so large buffers are fed in chunks of at most 2^30 bytes; the CRC
// over the pieces equals the CRC of a single pass.
uint32_t BirdWriter::BodyChecksum(const uint8_t* body, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    uInt chunk = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    crc = crc32(crc, body, chunk);
    body += chunk;
    length -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// The checksum covers the count and all blocks but not itself; the reader's ScanBlocks finds it as
// the four bytes left after the reported number of blocks.
std::vector<uint8_t> BirdWriter::Body() const {
  std::vector<uint8_t> body;
  _put_be32(body, static_cast<uint32_t>(blocks.size()));
  for (const Block& b : blocks) {
    body.push_back(b.typeByte);
    _put_be32(body, static_cast<uint32_t>(b.payload.size()));
    body.insert(body.end(), b.payload.begin(), b.payload.end());
  }
  _put_be32(body, BodyChecksum(body.data(), body.size()));
  return body;
}

// compressBound sizes the buffer for the worst case, and the vector is then cut to what compress2
// produced; a compression failure returns an empty vector. The reader requires both version bytes
// to be non-zero, so 0x0101 loads but 0x0100 would not.
std::vector<uint8_t> BirdWriter::Wrap(const std::vector<uint8_t>& body, uint16_t formatVersion) {
  uLongf size = compressBound(body.size());
  std::vector<uint8_t> out(BIRD_FILE_HEADER_SIZE + size);
  out[0] = 'b';
  out[1] = 'i';
  out[2] = 'r';
  out[3] = 'd';
  out[4] = static_cast<uint8_t>(formatVersion >> 8);
  out[5] = static_cast<uint8_t>(formatVersion);
  if (compress2(out.data() + BIRD_FILE_HEADER_SIZE, &size, body.data(), body.size(), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  out.resize(BIRD_FILE_HEADER_SIZE + size);
  return out;
}

aErr BirdWriter::WriteFile(const std::string& path) const {
  std::vector<uint8_t> image = Image();
  // An empty image, which Wrap returns when compression fails, is reported as aErrMemory.
  if (image.empty()) return aErrMemory;
  return WriteFileAtomically(path, image.data(), image.size());
}

// The output is deterministic: the same length and seed always give the same bytes, each taken
// from bits 16 to 23 of the running state.
std::vector<uint8_t> BirdWriter::Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> p(length);
  uint32_t x = 0x9E3779B9u ^ seed;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(x >> 16);
  }
  return p;
}
