// A firmware image file (".bird") read into memory: header, one zlib stream
// holding the blocks (loader, firmware, information, serial offsets, loader
// start) and a trailing checksum. Changes (serial number, vector checksum,
// descrambling) are made to the in-memory copy only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define BIRD_FILE_SIGNATURE "bird"
#define BIRD_FILE_VERSION "\x01\x01"
#define BIRD_FILE_TYPE_MASK 0x1F
#define BIRD_FILE_FLAG_MASK 0xE0

// Sizes of the fixed parts of the format.
enum : unsigned {
  BIRD_FILE_HEADER_SIZE = 6,   // signature and format version
  BIRD_BLOCK_HEADER_SIZE = 5,  // type byte and 32-bit length
  BIRD_INFO_FIELD_SIZE = 16,
  BIRD_INFO_SIZE = 64,
  BIRD_SERIAL_OFFSETS_SIZE = 8,
  BIRD_ADDRESS_SIZE = 4,
};

// One block; data points into the owning BirdFile's body (address word
// included) and is valid only while that BirdFile holds it.
struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;
  uint32_t address = 0;
  unsigned char* data = nullptr;
};

class BirdFile {
 public:
  enum BLOCK_TYPE {
    BLOCK_LOADER = 0,
    BLOCK_FIRMWARE = 1,
    BLOCK_SERIAL_OFFSETS = 2,
    BLOCK_INFO = 4,
    BLOCK_LOADER_START = 5,
  };

  // The largest file loaded; larger ones are refused before they are read.
  static constexpr size_t kMaxFileSize = 64u * 1024 * 1024;

  BirdFile() = default;
  // Loads the file; throws std::runtime_error("Failed to load bird data").
  explicit BirdFile(const char* path);
  // Moving hands over the body together with the blocks that point into it
  // and leaves the source empty.
  BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }
  BirdFile& operator=(BirdFile&& other) noexcept;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;

  // Quick header check: "bird" and a format version with two non-zero bytes.
  static bool VerifyFile(const char* path);
  // Loads path into out without throwing. On failure returns false and, when
  // why is given, says in one line what was wrong.
  static bool TryLoad(const char* path, BirdFile& out, std::string* why);

  std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
  unsigned GetBuild() const;
  std::string GetVersion() const;
  unsigned GetSerialNumber() const;
  // Model name of the information block, trailing spaces cut; empty without one.
  std::string GetModel() const;
  bool ValidateSerialNumber(unsigned serial) const;
  bool ValidateModel(const char* model) const;

  bool ReplaceSerialNumber(unsigned serial);
  bool ReplaceVectorChecksum();
  bool DecodeFirmwareBlocks(const uint32_t key[4]);
  bool ValidateData(unsigned char* pattern, unsigned count) const;
  bool DumpBlocks(BLOCK_TYPE type) const;

  // False when a loader or firmware block is too short to hold its address
  // word; such an image must not be sent to a device.
  bool ValidateTransferBlocks() const;
  // False when two firmware blocks cover a common device address: whichever
  // is written last, the device would not hold both. why then names the two
  // blocks (by their number among the firmware blocks, from 1, as the
  // transfer counts them), their ranges and the first shared
  // address. Blocks without code bytes cover nothing.
  bool CheckFirmwareOverlap(std::string* why) const;
  // What the block scan found wrong (count or size mismatch), empty when
  // the body was consistent. Such images still load.
  const std::string& ScanWarning() const { return scanWarning; }

  // Address of the first loader-start block; false when there is none.
  bool GetLoaderStart(uint32_t* address) const;
  // The block count the body states (blockCount is what was parsed).
  uint32_t ReportedBlockCount() const { return reportedBlocks; }

  const std::string& Path() const { return path; }
  uint32_t Signature() const { return signature; }
  uint32_t FormatVersion() const { return version; }
  uint32_t Checksum() const { return checksum; }
  const std::vector<BirdBlock>& Blocks() const { return blocks; }
  uint32_t SerialNumberOffset() const { return serialNumberOffset; }
  uint32_t DescriptorOffset() const { return descriptorOffset; }
  uint32_t BodySize() const { return bodySize; }
  const unsigned char* Body() const { return body.get(); }

  // Read directly by the update flow.
  uint32_t blockCount = 0;
  bool hasSerialBlock = false;

 private:
  bool Load(std::string* why);
  bool DecompressData(const unsigned char* data, unsigned long length, std::string* why);
  bool ScanBlocks(const unsigned char* data, unsigned size);
  bool FindSerialNumberOffsets();
  const BirdBlock* infoBlock() const;
  std::string infoField(unsigned index) const;

  std::string path;
  uint32_t signature = 0;
  uint32_t version = 0;
  uint32_t checksum = 0;
  std::vector<BirdBlock> blocks;
  uint32_t serialNumberOffset = 0;
  uint32_t descriptorOffset = 0;
  std::unique_ptr<unsigned char[]> body;
  uint32_t bodySize = 0;
  uint32_t reportedBlocks = 0;
  std::string scanWarning;
};
