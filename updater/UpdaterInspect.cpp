// Store inspection for firmware engineers: checking an image file (-C) and
// showing what the store holds for devices (-I).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "KeyValueStore.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aFile.h"
#include "aText.h"

namespace {
using L = UpdaterDisplayInterface;

// Maps the five known block type codes to names and any other code to "UNKNOWN"; the table printer
// puts the numeric code beside the name, so unknown types can still be told apart.
const char* _block_type_name(uint8_t type) {
  switch (type) {
    case BirdFile::BLOCK_LOADER: return "LOADER";
    case BirdFile::BLOCK_FIRMWARE: return "FIRMWARE";
    case BirdFile::BLOCK_SERIAL_OFFSETS: return "SERIAL_OFFSETS";
    case BirdFile::BLOCK_INFO: return "INFO";
    case BirdFile::BLOCK_LOADER_START: return "LOADER_START";
    default: return "UNKNOWN";
  }
}

// The first six bytes of a file as hexadecimal, for a header that fails.
std::string _header_bytes(const std::string& path) {
  // Empty when the file cannot be opened. Otherwise it holds only the bytes actually read, since a
  // short file yields fewer than BIRD_FILE_HEADER_SIZE, and "none" when nothing was read.
  std::string text;
  aFile* f = aFile_Open(path.c_str(), aFileModeReadOnly);
  if (!f) return text;
  uint8_t header[BIRD_FILE_HEADER_SIZE];
  size_t count = 0;
  aFile_Read(f, header, sizeof header, &count);
  aFile_Close(&f);
  for (size_t i = 0; i < count; ++i) {
    char hex[4];
    // Only the first byte has no leading space, giving "0A 1B 2C"; hex[4] holds a space, two
    // digits and the terminator.
    snprintf(hex, sizeof hex, i ? " %02X" : "%02X", header[i]);
    text += hex;
  }
  return text.empty() ? "none" : text;
}

// Settings values are shown escaped: the file may hold any bytes.
// End of the last parsed block in the body (just after the block count when
// there is none).
size_t _blocks_end(const BirdFile& image) {
  // The body starts with a four-byte block count. Each block overwrites end, so the last block in
  // the list decides: data at body offset 10 with length 20 gives 30.
  size_t end = 4;
  for (const BirdBlock& b : image.Blocks())
    end = static_cast<size_t>(b.data - image.Body()) + b.length;
  return end;
}

// Whole, well-formed blocks that follow the parsed ones and that the stated
// block count leaves out: the body from the end of the parsed blocks read on
// as blocks, until what remains is exactly a checksum.
size_t _blocks_after(const BirdFile& image) {
  // Counts only when every stated block was parsed. A parse that stopped early for another reason
  // is not read on.
  if (image.BodySize() < 4 || image.blockCount != image.ReportedBlockCount()) return 0;
  const unsigned char* body = image.Body();
  size_t size = image.BodySize();
  size_t pos = _blocks_end(image);
  size_t count = 0;
  // Steps over block headers while more than a checksum remains and a whole header fits. The
  // length is taken from header bytes 1 to 4, most significant first.
  while (size - pos > 4 && size - pos >= BIRD_BLOCK_HEADER_SIZE) {
    size_t length = static_cast<size_t>(body[pos + 1]) << 24 | static_cast<size_t>(body[pos + 2]) << 16 |
                    static_cast<size_t>(body[pos + 3]) << 8 | body[pos + 4];
    // A length running past the body means what follows is not whole blocks, so nothing is
    // reported rather than a partial count.
    if (length > size - pos - BIRD_BLOCK_HEADER_SIZE) return 0;
    pos += BIRD_BLOCK_HEADER_SIZE + length;
    count++;
  }
  // Exactly four bytes must be left for the trailing checksum. Example: a 100-byte body, parsed
  // blocks ending at 60, and one further block ending at 96 give 1.
  return size - pos == 4 ? count : 0;
}

// True when four bytes follow the last parsed block.
bool _has_checksum(const BirdFile& image) {
  // The size test comes first because _blocks_end never returns less than 4, so it keeps the
  // subtraction from wrapping on a tiny body.
  return image.BodySize() >= 4 && image.BodySize() - _blocks_end(image) >= 4;
}

// The code of the model an image names, null when the family has no model
// of that name.
nlohmann::json _model_code(const std::string& name) {
  // Tries all 256 codes and returns the first whose name matches, as a JSON number. A name of
  // "Unknown" never yields a code.
  for (uint32_t code = 0; code < 256; code++)
    if (name == aDefs_GetModelName(code) && name != "Unknown") return code;
  return nullptr;
}

// A stored image a setting names: its build number when it is the store's
// BUILD.bird, the file as given otherwise, null when not set.
nlohmann::json _stored_image(const KeyValueStore& settings, const char* key) {
  // A missing or empty setting gives null. Only "<digits>.bird" with at least one digit becomes a
  // number: "1234.bird" gives 1234. "0.bird", "v12.bird" and values above 0xFFFFFFFF stay text.
  const char* v = settings[key];
  if (!v || !*v) return nullptr;
  std::string text = v;
  size_t dot = text.size() > 5 ? text.size() - 5 : 0;
  if (dot && text.compare(dot, 5, ".bird") == 0 && text.find_first_not_of("0123456789") == dot) {
    char* end = nullptr;
    unsigned long build = strtoul(text.c_str(), &end, 10);
    if (build > 0 && build <= 0xFFFFFFFFul && end == text.c_str() + dot) return build;
  }
  return text;
}

// A time stamp of the settings file (the C library's ctime text, local time)
// as ISO 8601 in UTC; null when not set or not in that form.
nlohmann::json _iso_time(const KeyValueStore& settings, const char* key) {
  // The whole value must match the ctime layout, and any trailing character gives null. tm_isdst =
  // -1 lets mktime decide whether daylight saving applied at that local time before converting to
  // UTC.
  const char* v = settings[key];
  if (!v || !*v) return nullptr;
  struct tm local = {};
  const char* end = strptime(v, "%a %b %d %H:%M:%S %Y", &local);
  if (!end || *end) return nullptr;
  local.tm_isdst = -1;
  time_t when = mktime(&local);
  struct tm utc = {};
  if (when == time_t(-1) || !gmtime_r(&when, &utc)) return nullptr;
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// What -I gives for every device: the latest download and transfer and
// when they were made.
nlohmann::json _device_summary(const std::string& name, const KeyValueStore& settings) {
  // Keys the settings lack come out null, so every device entry has the same keys. Callers
  // overwrite "error" when the settings could not be read.
  return {{"serial", name},
          {"latest_download", _stored_image(settings, "LATEST_DOWNLOAD")},
          {"last_download_date", _iso_time(settings, "LAST_DOWNLOAD_DATE")},
          {"latest_transfer", _stored_image(settings, "LATEST_TRANSFER")},
          {"last_transfer_date", _iso_time(settings, "LAST_TRANSFER_DATE")},
          {"error", nullptr}};
}

// Always reports Cause::file_error, as code, error text and cause word, along with the loader's
// own message.
nlohmann::json _settings_error(const std::string& message) {
  aErr code = Cause_Code(Cause::file_error);
  return {{"code", code}, {"name", aError_GetErrorText(code)}, {"cause", Cause_Word(Cause::file_error)},
          {"message", message}};
}

// For the text listing: the raw value escaped, unlike the JSON summary, which carries the
// converted build number or ISO time.
std::string _setting_or_none(const KeyValueStore& settings, const char* key) {
  const char* v = settings[key];
  return v && *v ? aText_EscapeCString(v) : "none";
}
}  // namespace

// Existence, then header, then full load; each failure is reported with its own cause and returns
// false. Once the file loads, the result is true even when warnings follow.
bool Updater::Check_BirdFile(const std::string& birdFile) {
  const char* path = birdFile.c_str();
  display.message(L::INFO, "Checking BIRD file: %s", path);
  if (!aFile_Exists(path)) {
    display.fail(Cause::file_error, "BIRD file not found: %s", aText_Escape(birdFile).c_str());
    return false;
  }
  // Checking the header before TryLoad gives a file that is not BIRD at all the header byte dump
  // instead of a load message.
  if (!BirdFile::VerifyFile(path)) {
    display.fail(Cause::bad_image, "Invalid BIRD file header in %s (first bytes: %s)", aText_Escape(birdFile).c_str(),
                 _header_bytes(birdFile).c_str());
    return false;
  }
  BirdFile image;
  std::string why;
  if (!BirdFile::TryLoad(path, image, &why)) {
    display.fail(Cause::bad_image, "%s", aText_Escape(why).c_str());
    return false;
  }

  display.message(L::INFO, "Header:          OK (signature \"bird\", format version 0x%04X)", image.FormatVersion());
  display.message(L::INFO, "Blocks:          %u parsed, %u reported, body %u bytes", image.blockCount, image.ReportedBlockCount(),
                  image.BodySize());
  display.message(L::INFO, "  %-3s %-18s %-5s %-10s %s", "#", "Type", "Flags", "Length", "Address");
  // Fields are pre-set to null so the JSON keeps the same keys whether or not an information block
  // is usable.
  nlohmann::json doc = {{"file", birdFile},
                        {"format_version", image.FormatVersion()},
                        {"blocks_parsed", image.blockCount},
                        {"blocks_reported", image.ReportedBlockCount()},
                        {"body_bytes", image.BodySize()},
                        {"blocks", nlohmann::json::array()},
                        {"build", nullptr},
                        {"version", nullptr},
                        {"serial", nullptr},
                        {"model", nullptr},
                        {"model_name", nullptr},
                        {"loader_start", nullptr},
                        {"warnings", nlohmann::json::array()}};
  bool shortBlock = false;
  unsigned index = 0;
  for (const BirdBlock& b : image.Blocks()) {
    // Only loader and firmware blocks carry an address. One shorter than BIRD_ADDRESS_SIZE shows
    // "(too short)", gets no JSON "address" and later raises a warning.
    bool addressed = b.type == BirdFile::BLOCK_LOADER || b.type == BirdFile::BLOCK_FIRMWARE;
    char address[24] = "-";
    if (addressed && b.length >= BIRD_ADDRESS_SIZE) snprintf(address, sizeof address, "0x%08X", b.address);
    if (addressed && b.length < BIRD_ADDRESS_SIZE) {
      snprintf(address, sizeof address, "(too short)");
      shortBlock = true;
    }
    char type[24];
    snprintf(type, sizeof type, "%s(%u)", _block_type_name(b.type), b.type);
    nlohmann::json block = {{"index", index}, {"type", _block_type_name(b.type)}, {"type_code", b.type},
                            {"flags", b.flags}, {"length", b.length}};
    if (addressed && b.length >= BIRD_ADDRESS_SIZE) block["address"] = b.address;
    doc["blocks"].push_back(block);
    // Counted from 1 like every block number the updater prints; the JSON
    // index stays the position from 0.
    display.message(L::INFO, "  %-3u %-18s %-5u %-10u %s", index + 1, type, b.flags, b.length, address);
    ++index;
  }

  // Only the first information block is used. If it is shorter than BIRD_INFO_SIZE it is ignored,
  // and build, version, serial and model stay null.
  std::vector<BirdBlock> info = image.FindBlocks(BirdFile::BLOCK_INFO);
  if (info.empty()) {
    display.message(L::INFO, "Information:     none");
  } else if (info.front().length < BIRD_INFO_SIZE) {
    display.message(L::INFO, "Information:     block too short (%u of %u bytes), ignored", info.front().length,
                    static_cast<unsigned>(BIRD_INFO_SIZE));
  } else {
    doc["build"] = image.GetBuild();
    doc["version"] = image.GetVersion();
    // Eight uppercase hex digits plus the terminator; the JSON carries the serial as this string,
    // not as a number.
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", image.GetSerialNumber());
    doc["serial"] = serial;
    // Null when no model code has this name, while model_name still keeps the image's text.
    doc["model"] = _model_code(image.GetModel());
    doc["model_name"] = image.GetModel();
    display.message(L::INFO, "Build:           %u", image.GetBuild());
    display.message(L::INFO, "Version:         %s", aText_Escape(image.GetVersion()).c_str());
    display.message(L::INFO, "Serial number:   %08X", image.GetSerialNumber());
    display.message(L::INFO, "Model:           %s", aText_Escape(image.GetModel()).c_str());
  }
  // "generic" follows hasSerialBlock; the two offsets are added only for a generic image.
  doc["generic"] = image.hasSerialBlock;
  if (image.hasSerialBlock) {
    doc["serial_offset"] = image.SerialNumberOffset();
    doc["descriptor_offset"] = image.DescriptorOffset();
  }
  if (image.hasSerialBlock)
    display.message(L::INFO, "Generic image:   yes (serial number at 0x%08X, descriptor at 0x%08X)",
                    image.SerialNumberOffset(), image.DescriptorOffset());
  else
    display.message(L::INFO, "Generic image:   no");
  std::string start = "none";
  uint32_t startAddress = 0;
  // Without a loader start, the text shows "none" and the JSON keeps null.
  if (image.GetLoaderStart(&startAddress)) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", startAddress);
    start = text;
    doc["loader_start"] = startAddress;
  }
  display.message(L::INFO, "Loader start:    %s", start.c_str());
  // CRC-32 of the body minus its last four bytes, shown next to the stored checksum for the reader
  // to compare; a mismatch raises no warning here. A body under four bytes shows 0.
  uint32_t crc = image.BodySize() >= 4 ? BirdWriter::BodyChecksum(image.Body(), image.BodySize() - 4) : 0;
  display.message(L::INFO, "File checksum:   %08X (stored; CRC-32 of the body before it is %08X)", image.Checksum(),
                  crc);

  doc["checksum"] = image.Checksum();
  doc["body_crc"] = crc;
  std::vector<std::string> warnings;
  if (!image.ScanWarning().empty()) warnings.push_back(image.ScanWarning());
  // A block count below what the body holds hides the later blocks (and a
  // block header is then taken for the checksum); a body that ends right
  // after its last block has no checksum at all. Both load, so say so here.
  size_t hidden = _blocks_after(image);
  // Hidden blocks take precedence over the missing-checksum warning, since _blocks_after already
  // required four trailing bytes.
  if (hidden) {
    // Text longer than the buffer is cut off by snprintf. "block%s" gives "1 more block" but "2
    // more blocks".
    char text[200];
    snprintf(text, sizeof text,
             "the body holds %zu more block%s than the %u its block count states; they are "
             "ignored and the checksum shown is not the image's",
             hidden, hidden == 1 ? "" : "s", image.ReportedBlockCount());
    warnings.push_back(text);
  } else if (!_has_checksum(image)) {
    warnings.push_back("the image has no checksum after its last block");
  }
  if (shortBlock)
    warnings.push_back("a loader or firmware block is too short for its address; this image cannot be sent to a device");
  std::string overlap;
  // CheckFirmwareOverlap supplies the description, and the sentence about sending is appended to
  // it.
  if (!image.CheckFirmwareOverlap(&overlap)) warnings.push_back(overlap + "; this image cannot be sent to a device");
  // Warnings go out at ERROR level and into the JSON, but the check still returns true.
  for (const std::string& w : warnings) {
    display.message(L::ERROR, "Warning: %s", w.c_str());
    doc["warnings"].push_back(w);
  }
  // The JSON document is stored only when a report object was given.
  if (report) (*report)["check"] = doc;
  return true;
}

// Serial 0 lists every device folder in the store with a summary. Any other serial shows one
// device's folder with all its settings. It returns false when the store cannot be opened, any
// listed device's settings fail to load, or the single device's folder or settings are missing or
// fail.
bool Updater::Show_DeviceInfo(unsigned serialNumber) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "Show_DeviceInfo");
  if (!store) return false;

  nlohmann::json doc = {{"store", store->BasePath()}, {"devices", nlohmann::json::array()}};
  if (serialNumber == 0) {
    std::vector<std::string> devices = store->ListDevices();
    // An empty store is a success, with an empty devices array.
    if (devices.empty()) {
      display.message(L::INFO, "No devices in the store at %s", store->BasePath());
      if (report) (*report)["info"] = doc;
      return true;
    }
    display.message(L::INFO, "Devices in the store at %s:", store->BasePath());
    bool allRead = true;
    for (const std::string& name : devices) {
      // Read only: a folder without settings is shown, not given a file.
      std::string file = BuildPath(store->BasePath(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
      KeyValueStore settings;
      // A folder without a settings file loads nothing and lists with null values. A load error
      // still lists the device, with an error object, and the loop goes on, but the overall result
      // becomes false.
      if (aFile_Exists(file.c_str())) settings.Load(file.c_str());
      if (!settings.LoadError().empty()) {
        display.message(L::ERROR, "%-8s  settings not shown: %s", aText_Escape(name).c_str(),
                        aText_Escape(settings.LoadError()).c_str());
        allRead = false;
        // Built from an empty store so the entry keeps every summary key, all null, beside its
        // error.
        nlohmann::json entry = _device_summary(name, KeyValueStore());
        entry["error"] = _settings_error(settings.LoadError());
        doc["devices"].push_back(entry);
        continue;
      }
      doc["devices"].push_back(_device_summary(name, settings));
      display.message(L::INFO, "%-8s  latest download: %s (%s)  latest transfer: %s (%s)", aText_Escape(name).c_str(),
                      _setting_or_none(settings, "LATEST_DOWNLOAD").c_str(),
                      _setting_or_none(settings, "LAST_DOWNLOAD_DATE").c_str(),
                      _setting_or_none(settings, "LATEST_TRANSFER").c_str(),
                      _setting_or_none(settings, "LAST_TRANSFER_DATE").c_str());
    }
    if (report) (*report)["info"] = doc;
    return allRead;
  }

  // The summary's "serial" is this folder name, matching the names the listing uses.
  std::string name = StoreFolderName(serialNumber);
  std::string folder = BuildPath(store->BasePath(), name.c_str(), nullptr);
  if (!aDirectory_Exists(folder.c_str())) {
    display.fail(Cause::not_found, "No stored information for device %08X in %s", serialNumber, store->BasePath());
    return false;
  }
  display.message(L::INFO, "Stored information for device [%08X] in %s:", serialNumber, folder.c_str());
  // Starts from an all-null summary so a device without a settings file still has every key.
  nlohmann::json entry = _device_summary(name, KeyValueStore());
  entry["folder"] = folder;
  entry["settings"] = nlohmann::json::object();
  std::string file = BuildPath(folder.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
  // A folder with no settings file is a success, unlike a missing folder.
  if (!aFile_Exists(file.c_str())) {
    display.message(L::INFO, "  (no settings file)");
    doc["devices"].push_back(entry);
    if (report) (*report)["info"] = doc;
    return true;
  }
  KeyValueStore settings;
  settings.Load(file.c_str());
  // In single-device mode a load error fails with file_error and no report is stored.
  if (!settings.LoadError().empty()) {
    display.fail(Cause::file_error, "Settings of device %08X not shown: %s", serialNumber,
                 aText_Escape(settings.LoadError()).c_str());
    return false;
  }
  nlohmann::json summary = _device_summary(name, settings);
  // Copying the summary's keys over the entry replaces its nulls while keeping "folder" and
  // "settings".
  for (auto it = summary.begin(); it != summary.end(); ++it) entry[it.key()] = it.value();
  // Each setting is printed escaped but stored in the JSON as read.
  for (const auto& e : settings.Entries()) {
    display.message(L::INFO, "  %-20s %s", aText_Escape(e.first).c_str(), aText_Escape(e.second).c_str());
    entry["settings"][e.first] = e.second;
  }
  doc["devices"].push_back(entry);
  if (report) (*report)["info"] = doc;
  return true;
}
