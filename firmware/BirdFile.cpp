/*
 * Reads a .bird firmware image into memory so callers can inspect and patch it. Load checks the
 * six-byte header and inflates the rest with zlib into the owned body buffer. ScanBlocks then
 * splits the body into BirdBlock records whose data pointers point into that buffer, and
 * FindSerialNumberOffsets takes the serial and descriptor addresses from the first serial-offsets
 * block. Every later query or patch walks the blocks vector, so the body must stay alive for as
 * long as the blocks are used; moving the object hands both over together.
 */
#include "BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "FirmwareTrace.h"
#include "aFile.h"

// Images are a few megabytes; these bounds keep a hostile file from making
// the reader allocate without limit.
static const size_t kMaxBodySize = 256u * 1024 * 1024;

// Big-endian 32-bit read, the byte order of every count, length, address and offset in the body;
// bytes 00 00 01 02 give 258.
static uint32_t GetInt(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Big-endian 16-bit read, used for the format version in header bytes 4 and 5.
static uint16_t GetShort(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Little-endian reads and writes are used only for words inside firmware code (serial number and
// vector words), unlike the big-endian framing of the body.
static uint32_t _get_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

static void _put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Formats a failure reason into *why only when the caller asked for one; a null why makes this a
// no-op, and text longer than 1023 characters is cut by vsnprintf.
__attribute__((format(printf, 2, 3))) static void _set_why(std::string* why, const char* format, ...) {
  if (!why) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  *why = buf;
}

// A null path becomes an empty one, which fails at the aFile_Exists check and throws; Load's
// reason is lost because no why is passed.
BirdFile::BirdFile(const char* p) : path(p ? p : "") {
  if (!Load(nullptr)) throw std::runtime_error("Failed to load bird data");
}

// Every field is taken with exchange so the source ends as a default object. The body's heap
// buffer is not copied, so the data pointers inside the moved blocks stay valid. The self-check
// keeps a self-move from emptying the object.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this == &other) return *this;
  path = std::exchange(other.path, std::string());
  signature = std::exchange(other.signature, 0);
  version = std::exchange(other.version, 0);
  checksum = std::exchange(other.checksum, 0);
  blockCount = std::exchange(other.blockCount, 0);
  blocks = std::exchange(other.blocks, std::vector<BirdBlock>());
  hasSerialBlock = std::exchange(other.hasSerialBlock, false);
  serialNumberOffset = std::exchange(other.serialNumberOffset, 0);
  descriptorOffset = std::exchange(other.descriptorOffset, 0);
  body = std::move(other.body);
  bodySize = std::exchange(other.bodySize, 0);
  reportedBlocks = std::exchange(other.reportedBlocks, 0);
  scanWarning = std::exchange(other.scanWarning, std::string());
  return *this;
}

bool BirdFile::TryLoad(const char* p, BirdFile& out, std::string* why) {
  // Resetting out first frees any image it held; resetting again on failure leaves it empty rather
  // than holding a path, header or partial body from the failed load.
  out = BirdFile();
  out.path = p ? p : "";
  if (out.Load(why)) return true;
  out = BirdFile();
  return false;
}

// "bird" and a format version with two non-zero bytes.
static bool _header_ok(const unsigned char* header, size_t size) {
  return size >= BIRD_FILE_HEADER_SIZE && memcmp(header, BIRD_FILE_SIGNATURE, 4) == 0 && header[4] != 0 &&
         header[5] != 0;
}

bool BirdFile::VerifyFile(const char* p) {
  // Only the header is read, so a file with a good header but a broken body passes here and fails
  // later in Load.
  aFile* file = p ? aFile_Open(p, aFileModeReadOnly) : nullptr;
  if (!file) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Error - cannot open bird file: '%s'\n", p ? p : "");
    return false;
  }
  unsigned char header[BIRD_FILE_HEADER_SIZE];
  size_t count = 0;
  aErr err = aFile_Read(file, header, sizeof header, &count);
  aFile_Close(&file);
  if (err != aErrNone) return false;
  // A file shorter than six bytes reads fewer bytes, and _header_ok then rejects it on size.
  return _header_ok(header, count);
}

// The steps run cheapest first, and each failure returns before the next: existence, open, size,
// the size limit, then the full read. An oversized file is therefore refused before data is
// allocated.
bool BirdFile::Load(std::string* why) {
  const char* p = path.c_str();
  FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Loading File [%s]\n", p);
  if (!aFile_Exists(p)) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: BIRD file not found [%s]\n", p);
    _set_why(why, "BIRD file not found: %s", path.c_str());
    return false;
  }
  aFile* file = aFile_Open(p, aFileModeReadOnly);
  if (!file) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Error - cannot open bird file: '%s'\n", p);
    _set_why(why, "Cannot open BIRD file: %s", path.c_str());
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(file, &size);
  if (err != aErrNone) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                  static_cast<int>(err), p);
    _set_why(why, "Cannot get the size of BIRD file: %s", path.c_str());
    aFile_Close(&file);
    return false;
  }
  if (size > kMaxFileSize) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Error - %s is too large (%zu bytes)\n", p, size);
    _set_why(why, "BIRD file %s is too large (%lld bytes)", path.c_str(), static_cast<long long>(size));
    aFile_Close(&file);
    return false;
  }

  bool ok = false;
  // The whole file is read in one call; data is freed on return, which is fine because the blocks
  // point into body and not into it.
  std::vector<unsigned char> data(size);
  size_t count = 0;
  // An empty file skips the read; count stays 0, and it then fails the header check with "none" as
  // its bytes.
  err = size ? aFile_Read(file, data.data(), size, &count) : aErrNone;
  if (err != aErrNone) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), p);
    _set_why(why, "Cannot read BIRD file: %s", path.c_str());
  } else if (count < size) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                  p, count, size);
    _set_why(why, "Short read of BIRD file: %s", path.c_str());
  } else if (!_header_ok(data.data(), size)) {
    // Whatever follows a header that is not an image's is not decompressed:
    // the header is what is wrong with the file, whichever command reads it.
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Invalid header in %s\n", p);
    // Shows up to the first six bytes as space-separated hex.
    std::string bytes;
    for (size_t i = 0; i < size && i < BIRD_FILE_HEADER_SIZE; ++i) {
      char hex[4];
      snprintf(hex, sizeof hex, i ? " %02X" : "%02X", data[i]);
      bytes += hex;
    }
    _set_why(why, "Invalid BIRD file header in %s (first bytes: %s)", path.c_str(),
             bytes.empty() ? "none" : bytes.c_str());
  } else if (size <= BIRD_FILE_HEADER_SIZE) {
    // Nothing to decompress.
    _set_why(why, "BIRD file %s is too short (%lld bytes)", path.c_str(), static_cast<long long>(size));
  } else {
    // Signature and version come from the header that was already checked.
    signature = GetInt(data.data());
    version = GetShort(data.data() + 4);
    // ScanBlocks' result is not checked: a count or size mismatch leaves its text in scanWarning
    // and the image still loads. Offsets are looked up only after the scan has filled blocks.
    if (DecompressData(data.data() + BIRD_FILE_HEADER_SIZE, size - BIRD_FILE_HEADER_SIZE, why)) {
      ScanBlocks(body.get(), bodySize);
      FindSerialNumberOffsets();
      ok = true;
    }
  }
  aFile_Close(&file);
  return ok;
}

bool BirdFile::DecompressData(const unsigned char* data, unsigned long length, std::string* why) {
  // A body may be at most eight times its compressed size.
  size_t capacity = length > kMaxBodySize / 8 ? kMaxBodySize : static_cast<size_t>(length) * 8;
  // At least one byte is allocated, so body is not null when capacity is zero.
  body.reset(new unsigned char[capacity ? capacity : 1]);
  bodySize = static_cast<uint32_t>(capacity);
  uLongf produced = capacity;
  int r = uncompress(body.get(), &produced, data, length);
  if (r != Z_OK) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Error (%d) decompressing bird file.\n", r);
    _set_why(why, "Bad compressed body in BIRD file %s (zlib error %d)", path.c_str(), r);
    body.reset();
    bodySize = 0;
    return false;
  }
  // bodySize becomes the number of bytes actually produced, which is what ScanBlocks parses.
  bodySize = static_cast<uint32_t>(produced);
  return true;
}

// The body is a 32-bit block count, then for each block a type byte, a 32-bit length and that many
// payload bytes, then a 32-bit checksum. Example of 16 bytes: count 1, a block with length 3,
// three bytes, then the checksum. pos goes from 4 to 12, the loop stops with four bytes left, the
// checksum is read, and pos ends at 16, equal to size, so there is no warning.
bool BirdFile::ScanBlocks(const unsigned char* data, unsigned size) {
  blockCount = 0;
  reportedBlocks = 0;
  blocks.clear();
  scanWarning.clear();
  char msg[160];
  // Fewer than four bytes cannot hold the count, so blocks stay empty and only the warning is set.
  if (size < 4) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                  static_cast<int>(size));
    snprintf(msg, sizeof msg, "body of %u bytes is too short for a block count", size);
    scanWarning = msg;
    return false;
  }
  uint32_t reported = GetInt(data);
  reportedBlocks = reported;
  FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
  FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Bird file objects:\n");
  FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: \t\tType Flags Length\n");

  size_t pos = 4;
  // Blocks end once the reported count is reached; whatever follows the
  // checksum is then extra data rather than a block read out of trailer bytes.
  while (size - pos > 4 && blockCount < reported) {
    // Each pass has at least five bytes left, so the type byte and the length at pos to pos+4 lie
    // inside the body.
    uint8_t typeByte = data[pos];
    uint32_t length = GetInt(data + pos + 1);
    size_t payload = pos + BIRD_BLOCK_HEADER_SIZE;
    // Comparing against the bytes remaining, instead of adding length to pos, cannot overflow on a
    // huge length; after the break the mismatch checks below report the leftover.
    if (length > size - payload) break;  // runs past the end of the body
    BirdBlock block;
    // The low five bits are the type and the top three the flags: 0x41 gives type 1 (firmware)
    // with flags 2.
    block.type = typeByte & BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((typeByte & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = length;
    // data points at the payload inside body, address word included; const is cast away so the
    // patching methods can write through it.
    block.data = const_cast<unsigned char*>(data + payload);
    // Only loader and firmware blocks of four or more bytes get a big-endian device address; other
    // blocks keep 0.
    if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && length >= BIRD_ADDRESS_SIZE)
      block.address = GetInt(block.data);
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE:\t\t %02X   %02X   %d\n",
                  block.type, block.flags, static_cast<int>(length));
    if (block.type == BLOCK_INFO && length >= BIRD_INFO_SIZE)
      for (unsigned i = 0; i < 4; ++i)
        FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE:\t\t \t[%16.16s]\n",
                      reinterpret_cast<const char*>(block.data + i * BIRD_INFO_FIELD_SIZE));
    pos = payload + length;
    blockCount++;
    blocks.push_back(block);
  }
  // A checksum is taken only when four bytes remain; here it is stored, not compared.
  if (size - pos >= 4) {
    checksum = GetInt(data + pos);
    pos += 4;
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE:\t\t File checksum %08X\n", checksum);
  }
  bool ok = true;
  // Leftover bytes, or a body that ends before the reported blocks, give a size warning; remaining
  // is never negative because pos never passes size.
  if (pos != size) {
    long long remaining = static_cast<long long>(size) - static_cast<long long>(pos);
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                  static_cast<int>(remaining));
    snprintf(msg, sizeof msg, "data size mismatch (%lld bytes remaining)", remaining);
    scanWarning = msg;
    ok = false;
  }
  // Both warnings can be present, joined by a semicolon; either one makes the result false.
  if (blockCount != reported) {
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                  static_cast<int>(blockCount), static_cast<int>(reported));
    snprintf(msg, sizeof msg, "block count mismatch (%u parsed, %u reported)", blockCount, reported);
    if (!scanWarning.empty()) scanWarning += "; ";
    scanWarning += msg;
    ok = false;
  }
  return ok;
}

// Only the first serial-offsets block of eight or more bytes is used; its two big-endian words are
// the device addresses that ReplaceSerialNumber patches. Without one, hasSerialBlock is false and
// the offsets keep their values, which are 0 in a freshly loaded object.
bool BirdFile::FindSerialNumberOffsets() {
  hasSerialBlock = false;
  if (blockCount == 0) return false;
  for (const BirdBlock& b : blocks) {
    // A block too short for both addresses is ignored.
    if (b.type != BLOCK_SERIAL_OFFSETS || b.length < BIRD_SERIAL_OFFSETS_SIZE) continue;
    serialNumberOffset = GetInt(b.data);
    descriptorOffset = GetInt(b.data + 4);
    hasSerialBlock = true;
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                  static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
    return true;
  }
  return false;
}

// Returns copies of the matching records in file order; their data pointers still point into this
// object's body.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& b : blocks)
    if (b.type == type) found.push_back(b);
  return found;
}

// Only the first information block counts: if it is shorter than 64 bytes the result is null, even
// when a later one is long enough.
const BirdBlock* BirdFile::infoBlock() const {
  for (const BirdBlock& b : blocks)
    if (b.type == BLOCK_INFO) return b.length >= BIRD_INFO_SIZE ? &b : nullptr;
  return nullptr;
}

// Field index (0 build, 1 version, 2 serial, 3 model) as text of at most 15
// characters, stopping at a NUL byte.
std::string BirdFile::infoField(unsigned index) const {
  const BirdBlock* info = infoBlock();
  if (!info) return std::string();
  char buf[BIRD_INFO_FIELD_SIZE];
  // Indices 0 to 3 keep the 16-byte copy inside the 64-byte block. Forcing the last byte to NUL
  // limits a field to 15 characters, and space padding is kept for the getters to cut.
  memcpy(buf, info->data + index * BIRD_INFO_FIELD_SIZE, sizeof buf);
  buf[BIRD_INFO_FIELD_SIZE - 1] = '\0';
  return std::string(buf);
}

// strtoul stops at the first non-digit, so "1234" followed by padding gives 1234; text without
// leading digits gives 0.
unsigned BirdFile::GetBuild() const {
  std::string field = infoField(0);
  return field.empty() ? 0 : static_cast<unsigned>(strtoul(field.c_str(), nullptr, 10));
}

// Everything from the first space on is dropped, which removes the padding: "2.1.0" followed by
// spaces becomes "2.1.0".
std::string BirdFile::GetVersion() const {
  std::string field = infoField(1);
  size_t space = field.find(' ');
  return space == std::string::npos ? field : field.substr(0, space);
}

// Reads the first eight characters of field 2 as hexadecimal, without going through infoField;
// "0001E240" gives 123456, and text with no leading hex digit gives 0.
unsigned BirdFile::GetSerialNumber() const {
  const BirdBlock* info = infoBlock();
  if (!info) return 0;
  char buf[9];
  memcpy(buf, info->data + 2 * BIRD_INFO_FIELD_SIZE, 8);
  buf[8] = '\0';
  return static_cast<unsigned>(strtoul(buf, nullptr, 16));
}

std::string BirdFile::GetModel() const {
  const BirdBlock* info = infoBlock();
  if (!info) return std::string();
  const char* field = reinterpret_cast<const char*>(info->data + 3 * BIRD_INFO_FIELD_SIZE);
  // strnlen allows the full 16 bytes when no NUL occurs, one more character than infoField keeps.
  std::string model(field, strnlen(field, BIRD_INFO_FIELD_SIZE));
  while (!model.empty() && model.back() == ' ') model.pop_back();
  return model;
}

// A file without a usable information block reports serial 0, so it matches only 0.
bool BirdFile::ValidateSerialNumber(unsigned serial) const { return serial == GetSerialNumber(); }

// This is a prefix test: a stored model "XB-200" matches "XB" and "XB-200" but not "XB-2000". An
// empty model matches any image that has an information block.
bool BirdFile::ValidateModel(const char* model) const {
  if (!model || !infoBlock()) return false;
  std::string field = GetModel();
  size_t n = strlen(model);
  if (n > field.size() || field.compare(0, n, model) != 0) return false;
  FirmwareTrace(FirmwareTopic::kImage, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
  return true;
}

// Loader-start blocks shorter than four bytes are passed over, so a later valid one can still be
// found.
bool BirdFile::GetLoaderStart(uint32_t* address) const {
  for (const BirdBlock& b : blocks)
    if (b.type == BLOCK_LOADER_START && b.length >= BIRD_ADDRESS_SIZE) {
      if (address) *address = GetInt(b.data);
      return true;
    }
  return false;
}

bool BirdFile::ValidateTransferBlocks() const {
  for (const BirdBlock& b : blocks)
    if ((b.type == BLOCK_LOADER || b.type == BLOCK_FIRMWARE) && b.length < BIRD_ADDRESS_SIZE) return false;
  return true;
}

// A block's range runs from its address to its address plus its code bytes, computed in 64 bits so
// a block near the top of the address space does not wrap to zero.
bool BirdFile::CheckFirmwareOverlap(std::string* why) const {
  struct Range {
    uint64_t start, end;  // end is one past the last byte
    size_t index;
  };
  std::vector<Range> ranges;
  // Named as the transfer names them: "firmware block N", counted among the
  // firmware blocks from 1.
  size_t number = 0;
  for (const BirdBlock& b : blocks) {
    if (b.type != BLOCK_FIRMWARE) continue;
    ++number;
    // Blocks holding only an address word still advance number, so later blocks keep the numbers
    // the transfer uses.
    if (b.length <= BIRD_ADDRESS_SIZE) continue;
    ranges.push_back(Range{b.address, uint64_t(b.address) + b.length - BIRD_ADDRESS_SIZE, number});
  }
  // Equal starts are ordered by block number, so the lower-numbered block is the one reported
  // first.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& x, const Range& y) { return x.start != y.start ? x.start < y.start : x.index < y.index; });
  // Sorted by start, a block overlaps an earlier one exactly when it starts
  // before the furthest end seen so far.
  const Range* reach = nullptr;
  // Example: block 1 at 0x1000 with 0x100 code bytes ends at 0x1100; block 2 at 0x10F0 starts
  // below that, so it is reported as overlapping at 0x10F0. reach points into ranges, which is not
  // modified during this loop, so the pointer stays valid.
  for (const Range& r : ranges) {
    if (reach && r.start < reach->end) {
      if (why) {
        char text[160];
        snprintf(text, sizeof text,
                 "firmware blocks %zu (0x%08llX-0x%08llX) and %zu (0x%08llX-0x%08llX) overlap at 0x%08llX",
                 reach->index, (unsigned long long)reach->start, (unsigned long long)(reach->end - 1), r.index,
                 (unsigned long long)r.start, (unsigned long long)(r.end - 1), (unsigned long long)r.start);
        *why = text;
      }
      return false;
    }
    // Keeping the block with the furthest end, not just the previous one, catches a short block
    // lying entirely inside an earlier long one.
    if (!reach || r.end > reach->end) reach = &r;
  }
  // On success why is emptied, so no reason from an earlier call is left behind.
  if (why) why->clear();
  return true;
}

// The offsets are device addresses, and 0 means none. For a firmware block whose code range holds
// the address, the byte in data is the distance from the block's address plus the four-byte
// address word.
bool BirdFile::ReplaceSerialNumber(unsigned serial) {
  bool result = false;
  const uint64_t s = serialNumberOffset;
  const uint64_t d = descriptorOffset;
  for (BirdBlock& b : blocks) {
    if (b.type != BLOCK_FIRMWARE || b.length < BIRD_ADDRESS_SIZE) continue;
    const uint64_t a = b.address;
    const uint64_t end = a + b.length - BIRD_ADDRESS_SIZE;  // device address just past the code
    if (s != 0) {
      // The serial number is written as a little-endian word. Example: for a block at 0x8000 and
      // offset 0x8010, the write goes to data bytes 0x14 to 0x17.
      if (a <= s && s + 4 <= end) {
        unsigned char* at = b.data + (s - a) + BIRD_ADDRESS_SIZE;
        FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                      _get_le32(at), serial);
        _put_le32(at, serial);
      }
      result = true;
    }
    // The descriptor gets the serial as eight uppercase hex characters in every other byte of 16,
    // leaving the bytes between untouched. Serial 0x1E240 puts "0001E240" into bytes 0, 2, …, 14.
    if (d != 0 && a <= d && d + 16 <= end) {
      char text[9];
      snprintf(text, sizeof text, "%08X", serial);
      unsigned char* at = b.data + (d - a) + BIRD_ADDRESS_SIZE;
      for (int i = 0; i < 8; ++i) at[2 * i] = static_cast<unsigned char>(text[i]);
      result = true;
    }
  }
  return result;
}

// For every firmware block at address 0 with at least eight code words, word 7 becomes the
// negation of the sum of little-endian words 0 to 4 and 6. Those seven words then add to zero
// modulo 2^32; for example, a sum of 0x10 gives 0xFFFFFFF0. Word 5 stays out of the sum, and the
// result is true even when no block qualifies.
bool BirdFile::ReplaceVectorChecksum() {
  for (BirdBlock& b : blocks) {
    // Needs the address word and eight vector words.
    if (b.type != BLOCK_FIRMWARE || b.address != 0 || b.length < BIRD_ADDRESS_SIZE + 32) continue;
    unsigned char* v = b.data + BIRD_ADDRESS_SIZE;
    uint32_t sum = 0;
    for (int i : {0, 1, 2, 3, 4, 6}) sum += _get_le32(v + 4 * i);
    uint32_t value = 0u - sum;
    FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                  _get_le32(v + 28), value);
    _put_le32(v + 28, value);
  }
  return true;
}

// Expands the key words big-endian into 16 bytes (0x01020304 gives 01 02 03 04). Each code byte is
// then XORed with the next key byte and the previous decoded byte, reversing BirdWriter's
// ScrambleFirmware. The key index and the previous byte restart for each block, and the address
// word is left as it is.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
  unsigned char k[16];
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) k[4 * w + i] = static_cast<unsigned char>(key[w] >> (24 - 8 * i));
  for (BirdBlock& b : blocks) {
    if (b.type != BLOCK_FIRMWARE || b.length <= BIRD_ADDRESS_SIZE) continue;
    unsigned char prev = 0;
    unsigned ki = 0;
    unsigned char* code = b.data + BIRD_ADDRESS_SIZE;
    for (uint32_t i = 0; i < b.length - BIRD_ADDRESS_SIZE; ++i) {
      unsigned char plain = static_cast<unsigned char>(code[i] ^ k[ki] ^ prev);
      code[i] = plain;
      prev = plain;
      ki = (ki + 1) % 16;
    }
  }
  return true;
}

// Searches every firmware block's data, address word included, at every offset. All matches are
// traced rather than stopping at the first, and a null pattern or a zero count finds nothing.
// Positions count from the start of the block's data.
bool BirdFile::ValidateData(unsigned char* pattern, unsigned count) const {
  FirmwareTrace(FirmwareTopic::kImage, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  if (pattern && count) {
    for (const BirdBlock& b : blocks) {
      if (b.type != BLOCK_FIRMWARE || b.length < count) continue;
      for (uint32_t pos = 0; pos + count <= b.length; ++pos)
        if (memcmp(b.data + pos, pattern, count) == 0) {
          FirmwareTrace(FirmwareTopic::kImage, "Found data at %d\n", static_cast<int>(pos));
          found = true;
        }
    }
  }
  FirmwareTrace(FirmwareTopic::kImage, "\n");
  return found;
}

// Prints 50 bytes per row as hex. Each row's printable text appears at the start of the next row,
// or after the block's last byte, with non-printing bytes shown as spaces; the first row begins
// with an empty text column.
bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  std::string text;
  for (const BirdBlock& b : blocks) {
    if (b.type != type) continue;
    for (uint32_t i = 0; i < b.length; ++i) {
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
        text.clear();
      }
      unsigned char c = b.data[i];
      printf("%02X ", c);
      text += isprint(c) ? static_cast<char>(c) : ' ';
    }
    printf(" %s\n", text.c_str());
    text.clear();
  }
  printf("\n");
  return true;
}
