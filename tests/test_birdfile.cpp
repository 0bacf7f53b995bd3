// Firmware image files: loading, block scanning, information fields,
// serial-number patching, vector checksum, descrambling, header checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "Log.h"
#include "Subprocess.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Appends v most significant byte first, the order used for counts and lengths in the body.
void PutBE32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Builds the 64-byte info payload: build, version, serial and model, each in a 16-character slot.
// Short fields are padded with spaces and longer ones are cut. The loop takes each field by value,
// so resize never touches the caller's strings.
Bytes InfoPayload(const std::string& build, const std::string& version, const std::string& serial,
                  const std::string& model) {
  Bytes p;
  for (std::string f : {build, version, serial, model}) {
    f.resize(16, ' ');
    p.insert(p.end(), f.begin(), f.end());
  }
  return p;
}

class BirdFileTest : public ::testing::Test {
 protected:
  // Writes into the fixture's temporary directory. The stream closes as Write returns, so the file
  // is complete before anyone reads it.
  std::string Write(const Bytes& bytes, const char* name = "image.bird") {
    std::string path = dir.path() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Loads without throwing; the reason goes to why.
  bool Load(const Bytes& bytes, BirdFile& image, std::string* why = nullptr) {
    return BirdFile::TryLoad(Write(bytes).c_str(), image, why);
  }
  // Each test gets its own directory. Repeated Write calls reuse the default name and overwrite
  // the earlier image.
  TempDir dir;
};

// A typical generic image: loader, two firmware blocks, info, offsets, start.
BirdWriter TypicalImage() {
  BirdWriter w;
  // The third argument is the block's flags byte, read back below as loader.flags.
  w.AddLoader(0x10000000, BirdWriter::Pattern(64, 1), 3);
  w.AddFirmware(0, BirdWriter::Pattern(256, 2));
  w.AddFirmware(0x1000, BirdWriter::Pattern(64, 3), 5);
  // AddInfo returns false for fields the reader would cut, so the check is made inside the
  // builder.
  EXPECT_TRUE(w.AddInfo(1234, "2.10.3", 0xDEADDEAD, "VT-Hub"));
  w.AddSerialOffsets(0x20, 0x40);
  w.AddLoaderStart(0x10000004);
  return w;
}

TEST_F(BirdFileTest, TypicalImageExposesEveryBlockAndField) {
  BirdWriter w = TypicalImage();
  std::string path = Write(w.Image());
  EXPECT_TRUE(BirdFile::VerifyFile(path.c_str()));
  BirdFile image(path.c_str());
  EXPECT_EQ(image.Path(), path);
  EXPECT_EQ(image.Signature(), 0x62697264u);
  EXPECT_EQ(image.FormatVersion(), 0x0101u);
  // Six blocks: the loader, two firmware blocks, info, serial offsets and the loader start.
  EXPECT_EQ(image.blockCount, 6u);
  ASSERT_EQ(image.Blocks().size(), 6u);
  EXPECT_TRUE(image.ScanWarning().empty());
  Bytes body = w.Body();
  EXPECT_EQ(image.BodySize(), body.size());
  // The checksum covers the body except its last four bytes, the trailer where the stored sum
  // sits.
  EXPECT_EQ(image.Checksum(), BirdWriter::BodyChecksum(body.data(), body.size() - 4));

  const BirdBlock& loader = image.Blocks()[0];
  EXPECT_EQ(loader.type, BirdFile::BLOCK_LOADER);
  EXPECT_EQ(loader.flags, 3);
  // length counts the 4-byte address prefix plus the 64 code bytes, which is why the code starts
  // at data + 4.
  EXPECT_EQ(loader.length, 68u);
  EXPECT_EQ(loader.address, 0x10000000u);
  EXPECT_EQ(0, memcmp(loader.data + 4, BirdWriter::Pattern(64, 1).data(), 64));
  auto firmware = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 2u);
  EXPECT_EQ(firmware[1].address, 0x1000u);
  EXPECT_EQ(firmware[1].flags, 5);
  EXPECT_EQ(image.FindBlocks(BirdFile::BLOCK_INFO)[0].address, 0u);
  // No block of type 3 was added, so FindBlocks returns an empty list.
  EXPECT_TRUE(image.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)).empty());

  EXPECT_EQ(image.GetBuild(), 1234u);
  EXPECT_EQ(image.GetVersion(), "2.10.3");
  EXPECT_EQ(image.GetSerialNumber(), 0xDEADDEADu);
  EXPECT_TRUE(image.ValidateSerialNumber(0xDEADDEAD));
  EXPECT_FALSE(image.ValidateSerialNumber(0x1234));
  EXPECT_EQ(image.GetModel(), "VT-Hub");
  EXPECT_TRUE(image.ValidateModel("VT-Hub"));
  // ValidateModel is a prefix test, so even the empty string matches a loaded model. On an empty
  // image, as the next test shows, it fails.
  EXPECT_TRUE(image.ValidateModel("VT-"));  // prefix test
  EXPECT_TRUE(image.ValidateModel(""));
  EXPECT_FALSE(image.ValidateModel("VT-Hub2"));
  EXPECT_TRUE(image.hasSerialBlock);
  EXPECT_EQ(image.SerialNumberOffset(), 0x20u);
  EXPECT_EQ(image.DescriptorOffset(), 0x40u);
  uint32_t start = 0;
  EXPECT_TRUE(image.GetLoaderStart(&start));
  EXPECT_EQ(start, 0x10000004u);
  EXPECT_TRUE(image.ValidateTransferBlocks());

  // Moving keeps the block data pointers valid: they follow the body.
  const unsigned char* data = image.Blocks()[1].data;
  BirdFile moved;
  moved = std::move(image);
  EXPECT_EQ(moved.Blocks()[1].data, data);
  EXPECT_EQ(moved.GetBuild(), 1234u);
  EXPECT_EQ(moved.blockCount, 6u);
  EXPECT_EQ(image.blockCount, 0u);  // the source is left empty
  EXPECT_TRUE(image.Blocks().empty());
  EXPECT_EQ(image.Body(), nullptr);
  EXPECT_FALSE(image.hasSerialBlock);
}

TEST_F(BirdFileTest, EmptyImageAnswersWithZeros) {
  // A default-constructed BirdFile has no body: its getters give zero or empty text, and patching
  // reports false.
  BirdFile image;
  EXPECT_EQ(image.blockCount, 0u);
  EXPECT_EQ(image.GetBuild(), 0u);
  EXPECT_EQ(image.GetVersion(), "");
  EXPECT_EQ(image.GetSerialNumber(), 0u);
  EXPECT_FALSE(image.ValidateModel(""));
  EXPECT_FALSE(image.ReplaceSerialNumber(1));
  EXPECT_FALSE(image.hasSerialBlock);
}

// Crafted bodies: what loads, what the scan reports and how many blocks
// come out.
struct BodyCase {
  const char* name;
  Bytes body;
  bool loads;
  // blocks is checked against both blockCount and the size of Blocks().
  uint32_t blocks;
  const char* warning;  // substring of ScanWarning(), "" for none
};

// One block: a type byte, a big-endian 32-bit payload length, then the payload. For firmware and
// loader blocks, the payload starts with a big-endian 4-byte address.
Bytes Block(uint8_t type, const Bytes& payload) {
  Bytes b{type};
  PutBE32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A body is the reported block count (big-endian), then the blocks, then a trailer. The trailer
// defaults to four zero bytes in the checksum's place.
Bytes Body(uint32_t reported, const std::vector<Bytes>& blocks, const Bytes& trailer = {0, 0, 0, 0}) {
  Bytes b;
  PutBE32(b, reported);
  for (const Bytes& blk : blocks) b.insert(b.end(), blk.begin(), blk.end());
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

TEST_F(BirdFileTest, CraftedBodies) {
  // A firmware block at address 0x1000 with two code bytes, 0xAA and 0xBB.
  Bytes fw = Block(1, {0, 0, 0x10, 0, 0xAA, 0xBB});
  Bytes info = Block(4, InfoPayload("7", "1.0.0", "0000ABCD", "M"));
  Bytes past = {1, 0, 0, 1, 0, 0xAA};  // claims 256 bytes, has 1
  const std::vector<BodyCase> cases = {
      {"good", Body(2, {fw, info}), true, 2, ""},
      {"no blocks", Body(0, {}), true, 0, ""},
      {"extra bytes after the checksum", Body(2, {fw, info}, {1, 2, 3, 4, 0, 0, 0}), true, 2,
       "data size mismatch (3 bytes remaining)"},
      {"five zero bytes after the checksum", Body(1, {fw}, {9, 9, 9, 9, 0, 0, 0, 0, 0}), true, 1,
       "data size mismatch (5 bytes remaining)"},
      {"more blocks reported than present", Body(5, {fw, info}), true, 2, "block count mismatch (2 parsed, 5 reported)"},
      {"payload past the end", Body(2, {fw}, past), true, 1, "data size mismatch"},
      {"checksum cut short", Body(1, {fw}, {0, 0}), true, 1, "data size mismatch (2 bytes remaining)"},
      {"body shorter than its count", Bytes{0, 0}, true, 0, "too short"},
      {"unknown block type listed", Body(2, {Block(3, {1, 2, 3}), Block(0x1F, {})}), true, 2, ""},
  };
  // Every file here loads. Problems found while walking the blocks go to ScanWarning, and the
  // blocks parsed before the problem are kept. A trailer other than four bytes is flagged: seven
  // bytes give "3 bytes remaining", nine give 5 and two give 2. Unknown block types are counted
  // without any warning.
  for (const BodyCase& c : cases) {
    BirdFile image;
    std::string why;
    // Wrap adds the 6-byte file header to a compressed body; the zlib failures in the next test
    // rest on this.
    EXPECT_EQ(Load(BirdWriter::Wrap(c.body), image, &why), c.loads) << c.name << ": " << why;
    EXPECT_EQ(image.blockCount, c.blocks) << c.name;
    EXPECT_EQ(image.Blocks().size(), c.blocks) << c.name;
    if (*c.warning)
      EXPECT_NE(image.ScanWarning().find(c.warning), std::string::npos) << c.name << ": " << image.ScanWarning();
    else
      EXPECT_TRUE(image.ScanWarning().empty()) << c.name << ": " << image.ScanWarning();
  }
}

TEST_F(BirdFileTest, FilesThatDoNotLoad) {
  Bytes good = TypicalImage().Image();
  Bytes badZlib = good;
  // Offset 8 lies past the 6-byte header, inside the compressed stream, so flipping it corrupts
  // the zlib data.
  badZlib[8] ^= 0xFF;
  Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // 4000 zero bytes compress far more than eightfold.
  Bytes zeros = Body(1, {Block(1, Bytes(4000, 0))});
  Bytes expanding = BirdWriter::Wrap(zeros);
  // This confirms the body is more than eight times the compressed data after the 6-byte header,
  // so the case really reaches the expansion limit.
  ASSERT_GT(zeros.size(), 8 * (expanding.size() - 6));

  struct Case {
    const char* name;
    Bytes file;
    const char* why;
  } cases[] = {
      {"header only", Bytes{'b', 'i', 'r', 'd', 1, 1}, "too short"},
      // No header, or another file's: refused on the header, before any body.
      {"empty", Bytes{}, "Invalid BIRD file header"},
      {"not an image", Bytes{'n', 'o', 't', 'e', 's', ':', 0x78, 0x9C, 0x03, 0x00}, "(first bytes: 6E 6F 74 65 73 3A)"},
      {"corrupt zlib stream", badZlib, "zlib error"},
      {"truncated zlib stream", truncated, "zlib error"},
      {"expands more than eightfold", expanding, "zlib error"},
  };
  // Each file is tried twice. TryLoad must return false with a reason and leave blockCount at
  // zero. The constructor must throw runtime_error with one fixed message, whatever the reason.
  for (const Case& c : cases) {
    std::string path = Write(c.file);
    BirdFile image;
    std::string why;
    EXPECT_FALSE(BirdFile::TryLoad(path.c_str(), image, &why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(image.blockCount, 0u);
    try {
      BirdFile thrown(path.c_str());
      ADD_FAILURE() << c.name << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
  }
  // A missing file also throws from the constructor.
  EXPECT_THROW(BirdFile((dir.path() + "/missing.bird").c_str()), std::runtime_error);

  // Eight times exactly still fits.
  Bytes fits = BirdWriter::Wrap(Body(1, {Block(1, BirdWriter::Pattern(400, 9))}));
  BirdFile image;
  EXPECT_TRUE(Load(fits, image));
}

TEST_F(BirdFileTest, HeaderCheck) {
  Bytes good = TypicalImage().Image();
  struct Case {
    const char* name;
    Bytes header;
    bool ok;
  } cases[] = {
      {"good", Bytes(good.begin(), good.begin() + 6), true},
      {"other nonzero version", Bytes{'b', 'i', 'r', 'd', 2, 7}, true},
      {"version 01 00", Bytes{'b', 'i', 'r', 'd', 1, 0}, false},
      {"version 00 01", Bytes{'b', 'i', 'r', 'd', 0, 1}, false},
      {"wrong signature", Bytes{'B', 'i', 'r', 'd', 1, 1}, false},
      {"five bytes", Bytes{'b', 'i', 'r', 'd', 1}, false},
  };
  // VerifyFile reads only the 6-byte header: four signature bytes, matched case-sensitively, then
  // two version bytes. A zero in either version byte fails, while 2.7 passes. Five bytes, a
  // missing file and a directory all fail.
  for (const Case& c : cases) EXPECT_EQ(BirdFile::VerifyFile(Write(c.header).c_str()), c.ok) << c.name;
  EXPECT_FALSE(BirdFile::VerifyFile((dir.path() + "/missing").c_str()));
  EXPECT_FALSE(BirdFile::VerifyFile(dir.path().c_str()));
}

// Fields are read from their 16-byte slots and cut at the first space: "1.2.3 beta" gives "1.2.3",
// and padding is dropped. The serial slot reads as hex, so "00ABCDEF" gives 0xABCDEF. The build
// skips leading spaces and keeps at most 15 digits. A payload of 63 bytes, one short of four
// slots, reads as no info at all.
TEST_F(BirdFileTest, InformationFields) {
  struct Case {
    const char* name;
    Bytes payload;
    unsigned build;
    const char* version;
    unsigned serial;
    const char* model;
  } cases[] = {
      {"padded", InfoPayload("1234", "1.2.3 beta", "00ABCDEF", "VT-Hub  "), 1234, "1.2.3", 0xABCDEF, "VT-Hub"},
      {"leading spaces in build", InfoPayload("   42", "v", "1", "M"), 42, "v", 1, "M"},
      {"sixteen build digits keep fifteen", InfoPayload("1234567890123456", "1", "0", "M"),
       static_cast<unsigned>(123456789012345ull), "1", 0, "M"},
      {"short block reads as none", Bytes(63, '1'), 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    BirdFile image;
    // Each payload becomes the only block, an info block of type 4.
    ASSERT_TRUE(Load(BirdWriter::Wrap(Body(1, {Block(4, c.payload)})), image)) << c.name;
    EXPECT_EQ(image.GetVersion(), c.version) << c.name;
    EXPECT_EQ(image.GetSerialNumber(), c.serial) << c.name;
    EXPECT_EQ(image.GetModel(), c.model) << c.name;
    EXPECT_EQ(image.GetBuild(), c.build) << c.name;
  }
  // The sixteenth character is never part of the number.
  Bytes p = InfoPayload("000000000000012", "1", "0", "M");
  p[15] = '9';  // a 16th digit is cut
  BirdFile image;
  ASSERT_TRUE(Load(BirdWriter::Wrap(Body(1, {Block(4, p)})), image));
  EXPECT_EQ(image.GetBuild(), 12u);
  // A model longer than the stored field never matches.
  ASSERT_TRUE(Load(BirdWriter::Wrap(Body(1, {Block(4, InfoPayload("1", "1", "1", "ABCDEFGHIJKLMNOP"))})), image));
  // The 16-character model fills its slot exactly, so it matches in full; one character more does
  // not match.
  EXPECT_TRUE(image.ValidateModel("ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(image.ValidateModel("ABCDEFGHIJKLMNOPQ"));
}

// The offsets are device addresses: 0x1010 and 0x1040 fall 0x10 and 0x40 bytes into the firmware
// block at 0x1000. The serial goes there as a little-endian word. Its eight uppercase hex digits
// go into the descriptor as the low bytes of 16-bit characters.
TEST_F(BirdFileTest, SerialPatchWritesLittleEndianWordAndDescriptorCharacters) {
  BirdWriter w;
  Bytes code(0x80, 0x11);
  w.AddFirmware(0x1000, code);
  w.AddSerialOffsets(0x1010, 0x1040);
  BirdFile image;
  ASSERT_TRUE(Load(w.Image(), image));
  EXPECT_TRUE(image.ReplaceSerialNumber(0x00ABCDEF));
  const unsigned char* fw = image.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].data + 4;
  EXPECT_EQ(Bytes(fw + 0x10, fw + 0x14), (Bytes{0xEF, 0xCD, 0xAB, 0x00}));
  // The bytes just before and after the word keep the 0x11 fill.
  EXPECT_EQ(fw[0x0F], 0x11);
  EXPECT_EQ(fw[0x14], 0x11);
  const char* text = "00ABCDEF";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(fw[0x40 + 2 * i], static_cast<unsigned char>(text[i])) << i;
    EXPECT_EQ(fw[0x41 + 2 * i], 0x11) << i;  // high bytes untouched
  }
  // Nothing past the eighth descriptor character is written.
  EXPECT_EQ(fw[0x50], 0x11);
}

TEST_F(BirdFileTest, SerialPatchEdges) {
  // Offset outside every firmware block: nothing changes, result still true.
  BirdWriter outside;
  outside.AddFirmware(0x1000, Bytes(16, 0x22));
  // Both 0x9000 and descriptor offset 0 lie outside the only block, yet the call still reports
  // true.
  outside.AddSerialOffsets(0x9000, 0);
  BirdFile image;
  ASSERT_TRUE(Load(outside.Image(), image));
  EXPECT_TRUE(image.ReplaceSerialNumber(0x12345678));
  const BirdBlock fw = image.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  EXPECT_EQ(Bytes(fw.data + 4, fw.data + 20), Bytes(16, 0x22));

  // A word that would straddle the block end is not written.
  BirdWriter straddle;
  straddle.AddFirmware(0x1000, Bytes(16, 0x33));
  // A word at 0x100E would run to 0x1011, past the block's last address 0x100F. The descriptor at
  // 0x1001 would need 16 bytes, through 0x1010. Both are skipped, so all 16 bytes keep 0x33.
  straddle.AddSerialOffsets(0x100E, 0x1001);
  ASSERT_TRUE(Load(straddle.Image(), image));
  EXPECT_TRUE(image.ReplaceSerialNumber(0x12345678));
  const BirdBlock fw2 = image.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  EXPECT_EQ(Bytes(fw2.data + 4, fw2.data + 20), Bytes(16, 0x33));

  // No offsets block, or one too short: not generic, nothing patched.
  BirdWriter plain;
  plain.AddFirmware(0, Bytes(16, 0));
  ASSERT_TRUE(Load(plain.Image(), image));
  EXPECT_FALSE(image.hasSerialBlock);
  EXPECT_EQ(image.SerialNumberOffset(), 0u);
  EXPECT_FALSE(image.ReplaceSerialNumber(1));
  // These 7 bytes fall short of the 8 that two 4-byte offsets take, so no serial block is
  // recognised.
  plain.AddRaw(BirdFile::BLOCK_SERIAL_OFFSETS, {0, 0, 0, 4, 0, 0, 0});
  ASSERT_TRUE(Load(plain.Image(), image));
  EXPECT_FALSE(image.hasSerialBlock);
  EXPECT_FALSE(image.ReplaceSerialNumber(1));
}

// A two-byte firmware block and an empty loader have no room for a 4-byte address, so the address
// reads as 0 and ValidateTransferBlocks fails. Descrambling and the vector checksum skip such
// blocks and still report true. The serial patch reports false, and the bytes stay as they were.
TEST_F(BirdFileTest, ShortAddressedBlocksAreFlaggedAndLeftAlone) {
  BirdWriter w;
  w.AddRaw(BirdFile::BLOCK_FIRMWARE, {0x00, 0x01});
  w.AddRaw(BirdFile::BLOCK_LOADER, {});
  w.AddSerialOffsets(0, 0);
  BirdFile image;
  ASSERT_TRUE(Load(w.Image(), image));
  EXPECT_EQ(image.blockCount, 3u);
  EXPECT_EQ(image.Blocks()[0].address, 0u);
  EXPECT_FALSE(image.ValidateTransferBlocks());
  const uint32_t key[4] = {1, 2, 3, 4};
  EXPECT_TRUE(image.DecodeFirmwareBlocks(key));
  EXPECT_TRUE(image.ReplaceVectorChecksum());
  EXPECT_FALSE(image.ReplaceSerialNumber(5));
  EXPECT_EQ(Bytes(image.Blocks()[0].data, image.Blocks()[0].data + 2), (Bytes{0x00, 0x01}));
}

// Firmware blocks that share a device address cannot both be programmed:
// the check names them (by their number among the firmware blocks, from 1,
// as the transfer's "firmware block N of M" lines do, whatever other blocks
// the image holds) and the first shared address. Touching ends, empty blocks
// and loader blocks are no overlap.
TEST_F(BirdFileTest, OverlappingFirmwareBlocks) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> firmware;  // address, code bytes
    const char* why;                                   // empty: no overlap
  } cases[] = {
      {"touching", {{0, 0x100}, {0x100, 0x100}}, ""},
      {"empty block inside another", {{0, 0x200}, {0x100, 0}}, ""},
      {"overlap", {{0, 0x200}, {0x100, 0x100}},
       "firmware blocks 1 (0x00000000-0x000001FF) and 2 (0x00000100-0x000001FF) overlap at 0x00000100"},
      {"out of order, contained", {{0x8000, 0x100}, {0x1000, 0x10}, {0x7000, 0x2000}},
       "firmware blocks 3 (0x00007000-0x00008FFF) and 1 (0x00008000-0x000080FF) overlap at 0x00008000"},
      {"one byte at the top of the address space", {{0xFFFFFFF0, 0x10}, {0xFFFFFFFF, 1}},
       "firmware blocks 1 (0xFFFFFFF0-0xFFFFFFFF) and 2 (0xFFFFFFFF-0xFFFFFFFF) overlap at 0xFFFFFFFF"},
  };
  // Ranges include their last address. A pair is named with the lower start address first, which
  // is why block 3 comes before block 1 in the out-of-order case.
  for (const Case& c : cases) {
    // Each case runs with and without a loader at address 0 that spans 0x1000 bytes; the result
    // must be the same either way.
    for (bool loader : {true, false}) {
      BirdWriter w;
      if (loader) w.AddLoader(0, BirdWriter::Pattern(0x1000, 1));  // loader blocks do not count
      for (const auto& f : c.firmware) w.AddFirmware(f.first, BirdWriter::Pattern(f.second, 2));
      BirdFile image;
      ASSERT_TRUE(Load(w.Image(), image)) << c.name;
      std::string why;
      // CheckFirmwareOverlap returns true when no blocks overlap, and why then stays empty.
      EXPECT_EQ(image.CheckFirmwareOverlap(&why), std::string(c.why).empty()) << c.name << " loader " << loader;
      EXPECT_EQ(why, c.why) << c.name << " loader " << loader;
    }
  }
}

// The top byte is cast before shifting so that moving a value of 0x80 or more up by 24 cannot
// overflow a signed int.
uint32_t LE32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Word 7, at byte offset 28, becomes minus the sum of words 0 to 4 and word 6. Word 5, here
// 0xFFFFFFFF, is left out, and the block's old word 7 is overwritten.
TEST_F(BirdFileTest, VectorChecksumSkipsTheSixthWord) {
  Bytes vectors;
  const uint32_t v[8] = {0x20001000, 0x101, 0x201, 0x301, 0x401, 0xFFFFFFFF, 0x601, 0xBAD};
  for (uint32_t x : v)
    for (int s = 0; s < 32; s += 8) vectors.push_back(static_cast<uint8_t>(x >> s));
  BirdWriter w;
  w.AddFirmware(0x4000, vectors);  // not at address 0: untouched
  w.AddFirmware(0, vectors);
  BirdFile image;
  ASSERT_TRUE(Load(w.Image(), image));
  EXPECT_TRUE(image.ReplaceVectorChecksum());
  auto fw = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  uint32_t sum = v[0] + v[1] + v[2] + v[3] + v[4] + v[6];
  // Adding 4 skips the block's address prefix, and adding 28 reaches word 7.
  EXPECT_EQ(LE32(fw[1].data + 4 + 28), 0u - sum);
  EXPECT_EQ(LE32(fw[0].data + 4 + 28), 0xBADu);
}

// The LPC vector checksum: the eight words of the block at address 0 sum to
// zero afterwards, set before scrambling, by the writer and by birdtool.
TEST_F(BirdFileTest, LpcVectorChecksum) {
  auto sum8 = [](const unsigned char* v) {
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += LE32(v + 4 * i);
    return sum;
  };
  const Bytes original = BirdWriter::Pattern(40, 5);
  Bytes code = original;
  // Only word 7 changes: bytes 0 to 27 and 32 onward still match the original.
  ASSERT_TRUE(BirdWriter::PatchLpcVectorChecksum(code));
  EXPECT_EQ(sum8(code.data()), 0u);
  EXPECT_EQ(Bytes(code.begin(), code.begin() + 28), Bytes(original.begin(), original.begin() + 28));
  EXPECT_EQ(Bytes(code.begin() + 32, code.end()), Bytes(original.begin() + 32, original.end()));
  // Fewer than 32 bytes cannot hold eight words, so the patch is refused.
  Bytes tooShort = BirdWriter::Pattern(31, 5);
  EXPECT_FALSE(BirdWriter::PatchLpcVectorChecksum(tooShort));

  const std::string path = dir.path() + "/lpc.bird";
  // birdtool writes firmware patterns at 0x1000 and at 0, sets the checksum, then scrambles with
  // key 1:2:3:4. Decoding with the same key must give a zero sum for the block at address 0.
  RunResult r = RunProgram({BuildTreeProgram("birdtool"), "-o", path, "--firmware-pattern", "0x1000:64",
                            "--firmware-pattern", "0:64", "--lpc-checksum", "--scramble", "1:2:3:4"});
  ASSERT_EQ(r.status, 0) << r.err;
  BirdFile image(path.c_str());
  const uint32_t key[4] = {1, 2, 3, 4};
  image.DecodeFirmwareBlocks(key);
  auto fw = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(fw.size(), 2u);
  EXPECT_EQ(sum8(fw[1].data + 4), 0u);
  EXPECT_NE(sum8(fw[0].data + 4), 0u);  // not at address 0: untouched

  RunResult none =
      RunProgram({BuildTreeProgram("birdtool"), "-o", path, "--firmware-pattern", "0x1000:64", "--lpc-checksum"});
  EXPECT_EQ(none.status, 2);  // a bad command line
  EXPECT_NE(none.err.find("--lpc-checksum needs a firmware block at address 0"), std::string::npos) << none.err;
}

TEST_F(BirdFileTest, Descrambling) {
  // Zero key: a running XOR with the previous plain byte.
  BirdWriter zero;
  zero.AddFirmware(0, {0x01, 0x03, 0x07, 0x0F});
  zero.AddFirmware(0x100, {});  // no code bytes: unchanged
  zero.AddLoader(0, {0x55});    // other blocks untouched
  BirdFile image;
  ASSERT_TRUE(Load(zero.Image(), image));
  const uint32_t zeroKey[4] = {0, 0, 0, 0};
  EXPECT_TRUE(image.DecodeFirmwareBlocks(zeroKey));
  auto fw = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  // With a zero key, each output byte is the input byte XOR the previous output byte:
  // 0x03^0x01=0x02, 0x07^0x02=0x05, 0x0F^0x05=0x0A.
  EXPECT_EQ(Bytes(fw[0].data + 4, fw[0].data + 8), (Bytes{0x01, 0x02, 0x05, 0x0A}));
  // The empty block keeps its length of 4, the address alone.
  EXPECT_EQ(fw[1].length, 4u);
  EXPECT_EQ(image.FindBlocks(BirdFile::BLOCK_LOADER)[0].data[4], 0x55);

  // Real key: byte 0 of the first code byte is XORed with the key's most
  // significant byte; the writer's scrambling round-trips over blocks
  // longer than the 16-byte key.
  const uint32_t key[4] = {0xA1B2C3D4, 0x01020304, 0xF0E0D0C0, 0x55AA55AA};
  BirdWriter real;
  real.AddFirmware(0, {0x00});
  ASSERT_TRUE(Load(real.Image(), image));
  image.DecodeFirmwareBlocks(key);
  EXPECT_EQ(image.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].data[4], 0xA1);

  Bytes plain = BirdWriter::Pattern(100, 4);
  BirdWriter scrambled;
  scrambled.AddFirmware(0x200, plain);
  scrambled.ScrambleFirmware(key);
  ASSERT_NE(scrambled.Blocks()[0].payload, Bytes{});
  ASSERT_TRUE(Load(scrambled.Image(), image));
  const BirdBlock b = image.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  // The loaded bytes differ from the plain text, so the round trip below exercises real decoding.
  EXPECT_NE(Bytes(b.data + 4, b.data + 104), plain);
  image.DecodeFirmwareBlocks(key);
  // b is a copy of the block record, but its data pointer points into the image body, so it sees
  // the decode done in place.
  EXPECT_EQ(Bytes(b.data + 4, b.data + 104), plain);
  EXPECT_EQ(b.address, 0x200u);
}

TEST_F(BirdFileTest, DataSearchAndDump) {
  BirdWriter w;
  w.AddFirmware(0x10, {'a', 'b', 'c', 'a', 'b'});
  w.AddLoader(0, {'a', 'b'});
  BirdFile image;
  ASSERT_TRUE(Load(w.Image(), image));
  unsigned char ab[] = {'a', 'b'};
  unsigned char zz[] = {'z', 'z'};
  EXPECT_TRUE(image.ValidateData(ab, 2));
  EXPECT_FALSE(image.ValidateData(zz, 2));
  // ValidateData finds "ab" in the loaded blocks and reports false for absent bytes and for a zero
  // length.
  EXPECT_FALSE(image.ValidateData(ab, 0));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(image.DumpBlocks(BirdFile::BLOCK_FIRMWARE));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("BIRDFILE: BLOCK DUMP ["), std::string::npos);
  // The dump's hex column begins with the block's four address bytes (00 00 00 10) before the code
  // bytes.
  EXPECT_NE(out.find("000000: 00 00 00 10 61 62 63 61 62  "), std::string::npos) << out;
  EXPECT_NE(out.find("abcab\n"), std::string::npos) << out;
}

TEST_F(BirdFileTest, WriterRefusesFieldsTheReaderWouldCut) {
  BirdWriter w;
  // AddInfo refuses a 16-character version, a version containing a space and a 16-character model,
  // and it adds no block when it refuses.
  EXPECT_FALSE(w.AddInfo(1, "1234567890123456", 0, "M"));
  EXPECT_FALSE(w.AddInfo(1, "1.0 beta", 0, "M"));
  EXPECT_FALSE(w.AddInfo(1, "1.0", 0, "ModelNameOf16chr"));
  EXPECT_TRUE(w.Blocks().empty());
  // Fifteen-character fields and the largest build and serial are accepted and read back intact.
  EXPECT_TRUE(w.AddInfo(4294967295u, "123456789012345", 0xFFFFFFFF, "ModelNameOf15ch"));
  BirdFile image;
  ASSERT_TRUE(Load(w.Image(), image));
  EXPECT_EQ(image.GetVersion(), "123456789012345");
  EXPECT_EQ(image.GetModel(), "ModelNameOf15ch");
  EXPECT_EQ(image.GetSerialNumber(), 0xFFFFFFFFu);
}
}  // namespace
