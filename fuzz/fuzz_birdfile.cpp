// Fuzz target: firmware image loading and every operation on a loaded image.
// The first input byte picks the mode: odd values compress the rest as a
// body (so the block scanner sees structured data), even values take the
// rest as the file itself (header and zlib stream included).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "FuzzScratchFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzScratchFile scratch("birdfile");
  if (size < 1) return 0;
  std::vector<uint8_t> file;
  if (data[0] & 1)
    file = BirdWriter::Wrap(std::vector<uint8_t>(data + 1, data + size));
  else
    file.assign(data + 1, data + size);
  if (!scratch.Set(file.data(), file.size())) return 0;

  BirdFile::VerifyFile(scratch.Path());
  BirdFile image;
  std::string why;
  if (!BirdFile::TryLoad(scratch.Path(), image, &why)) {
    if (why.empty()) abort();  // every failure says why
    return 0;
  }
  // Every block lies inside the body.
  const unsigned char* begin = image.Body();
  const unsigned char* end = begin + image.BodySize();
  for (const BirdBlock& b : image.Blocks())
    if (b.data < begin || b.data > end || b.length > static_cast<size_t>(end - b.data)) abort();
  if (image.blockCount != image.Blocks().size()) abort();

  image.GetBuild();
  image.GetVersion();
  image.GetSerialNumber();
  image.GetModel();
  image.ValidateModel("VT");
  image.ValidateModel("");
  image.ValidateTransferBlocks();
  uint32_t start = 0;
  image.GetLoaderStart(&start);
  image.ReplaceSerialNumber(0x00ABCDEF);
  image.ReplaceVectorChecksum();
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  image.DecodeFirmwareBlocks(key);
  unsigned char pattern[] = {0xEF, 0xCD};
  image.ValidateData(pattern, sizeof pattern);

  BirdFile moved = std::move(image);
  moved.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  return 0;
}
