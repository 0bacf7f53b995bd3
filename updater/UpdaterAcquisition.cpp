// Firmware acquisition: downloads, build lists and device tokens.
#include "Updater.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "AtomicFile.h"
#include "BirdFile.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "aDirectory.h"
#include "aFile.h"
#include "aText.h"
#include "base64.h"

// Decimal text of a build number: digits only (leading zeros allowed), and
// a value that fits.
static bool _read_build(const std::string& text, unsigned* build) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  size_t first = text.find_first_not_of('0');
  std::string digits = first == std::string::npos ? "0" : text.substr(first);
  if (digits.size() > 10) return false;
  unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *build = static_cast<unsigned>(v);
  return true;
}

// The latest build as the server's reply line gives it: a build number
// with white space around it (a line that ended in CR LF keeps its CR).
// Build 0 is no build: it stands for "the latest" itself.
bool _read_latest_build(std::string text, unsigned* build) {
  const char* space = " \t\r\n\v\f";
  size_t end = text.find_last_not_of(space);
  text = end == std::string::npos ? std::string() : text.substr(0, end + 1);
  text.erase(0, text.find_first_not_of(space));
  return _read_build(text, build) && *build != 0;
}

// The reason for a failed server request, on a line of its own after the
// caller's message, so a refused certificate or a dead server is named.
// A failed server request names its cause (unreachable or refused) unless
// something before it named one.
static void _report_reason(UpdaterDisplayInterface& display, const std::string& why,
                           Cause cause = UpdateServerRequest::LastCause()) {
  display.set_cause(cause);
  if (!why.empty()) display.message(UpdaterDisplayInterface::ERROR, "Reason: %s", aText_Escape(why).c_str());
}

// Every server command starts by checking that the server answers.
static bool _ping_server(UpdaterDisplayInterface& display, const std::string& url) {
  if (UpdateServerRequest::ping(url.c_str())) return true;
  display.fail(UpdateServerRequest::LastCause(), "Server request failed for %s", url.c_str());
  _report_reason(display, UpdateServerRequest::LastFailure());
  return false;
}

// An image whose information block names another build than the one asked
// for is stored all the same (the server sent it), but the user learns of
// it before installing it.
static void _warn_about_mismatch(UpdaterDisplayInterface& display, const BirdFile& image, unsigned build) {
  std::vector<BirdBlock> info = image.FindBlocks(BirdFile::BLOCK_INFO);
  if (info.empty() || info.front().length < BIRD_INFO_SIZE) return;
  if (image.GetBuild() != build)
    display.message(UpdaterDisplayInterface::ERROR,
                    "Warning: the image stored as build %u names build %u in its information block", build,
                    image.GetBuild());
}

// A generic image (with serial-number offsets) gets the device's number
// patched in at update time; any other image is made for one device, and an
// update with one made for another would be refused, so it is not stored.
static bool _made_for_another_device(const BirdFile& image, unsigned serialNumber) {
  std::vector<BirdBlock> info = image.FindBlocks(BirdFile::BLOCK_INFO);
  if (info.empty() || info.front().length < BIRD_INFO_SIZE) return false;
  return !image.hasSerialBlock && image.GetSerialNumber() != serialNumber;
}

// True when the server lists build for the device. A listed build that is
// not a number matches nothing (in particular not build 0).
static bool _valid_build(unsigned serialNumber, unsigned build, const char* serverUrl) {
  std::map<std::string, std::string> builds;
  if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl)) return false;
  for (const auto& b : builds) {
    unsigned listed = 0;
    if (!_read_build(b.first, &listed)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", aText_Escape(b.first).c_str());
      continue;
    }
    if (listed == build) return true;
  }
  return false;
}

// The device folder a download made for a device new to the store. A
// download that stores nothing removes it again, so a failed -G leaves no
// device behind. Opening the store wrote the new folder's settings file
// with its creation stamp; the folder goes only while that is all it holds,
// so nothing another run put there meanwhile is lost.
struct _FolderMadeForDownload {
  std::string path;
  bool keep = false;
  ~_FolderMadeForDownload() {
    if (path.empty() || keep) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != KeyValueStore::DEFAULT_FILENAME) return;
    if (ec) return;
    std::filesystem::remove(std::filesystem::path(path) / KeyValueStore::DEFAULT_FILENAME, ec);
    rmdir(path.c_str());
  }
};

// Records a build just stored as the device's latest download; a settings
// file that cannot be written is said, the image stays stored.
static void _record_download(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& fileName) {
  item.settings.Add("LATEST_DOWNLOAD", fileName.c_str());
  item.settings.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp().c_str());
  if (!item.settings.Save(nullptr))
    display.message(UpdaterDisplayInterface::ERROR, "Stored %s but could not record it in the device settings: %s",
                    fileName.c_str(), aText_Escape(item.settings.SaveError()).c_str());
}

unsigned Updater::Download_Firmware(unsigned serialNumber, std::string build, bool override, bool noCalibration) {
  using L = UpdaterDisplayInterface;
  unsigned buildNumber = 0;
  if (!build.empty() && !_read_build(build, &buildNumber)) {
    display.fail(Cause::usage, "Build number '%s' must be an number", aText_Escape(build).c_str());
    return 0;
  }
  if (serialNumber == 0) {
    display.fail(Cause::usage, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = serverUrl.c_str();
  if (!_ping_server(display, serverUrl)) return 0;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "Download_Firmware");
  if (!store) return 0;
  UpdaterStoreItem item;
  _FolderMadeForDownload made;
  if (!store->FindDevice(serialNumber, &item)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      item = store->AddDevice(serialNumber);
    } catch (const std::exception& e) {
      Log::log(DEBUG_Updater, "%s\n", e.what());
      display.fail(Cause::file_error, "Could not create directory for storing BIRD file");
      _report_reason(display, e.what(), Cause::file_error);
      return 0;
    }
    made.path = item.base + "/" + item.name;
  }
  const std::string folder = item.base + "/" + item.name;
  // What downloads and settings saves of this device that were killed half
  // way left behind.
  unsigned stale = RemoveStaleTemporaryFiles(folder);
  if (stale) Log::log(DEBUG_Updater, "Removed %u stale temporary files from %s\n", stale, folder.c_str());

  std::string latestBuild;
  std::string firmwareId;
  if (!UpdateServerRequest::QueryBuild(serialNumber, latestBuild, firmwareId, url)) {
    display.message(L::ERROR, "No build information for device");
    _report_reason(display, UpdateServerRequest::LastFailure());
    return 0;
  }
  if (build.empty() && !_read_latest_build(latestBuild, &buildNumber)) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", aText_Escape(latestBuild).c_str());
    display.fail(Cause::server_refused, "The server's latest build for device %08X is not a build number",
                 serialNumber);
    return 0;
  }
  display.message(L::INFO, "Retrieving build %u", buildNumber);
  if (!override) {
    display.message(L::INFO, "Validating build %u with server", buildNumber);
    if (!_valid_build(serialNumber, buildNumber, url)) {
      // The server's own list decides; a list it could not give is its cause.
      Cause why = UpdateServerRequest::LastCause();
      display.fail(why == Cause::none ? Cause::server_refused : why, "No valid build %u", buildNumber);
      return 0;
    }
    display.message(L::INFO, "Build %u is valid", buildNumber);
  } else {
    display.message(L::INFO, "Override specified, skipping validation of build %u", buildNumber);
  }

  // The transfer runs on a worker while this thread turns the spinner. The
  // worker gets copies of the request texts and fills body, which is read
  // only after the worker has been joined. The wait ends when the transfer
  // does: the HTTP layer aborts stalled and overlong transfers.
  std::string body;
  std::string why;
  Cause whyCause = Cause::none;
  std::promise<bool> promise;
  std::future<bool> result = promise.get_future();
  std::thread worker([serialNumber, firmwareId, buildText = std::to_string(buildNumber), serverUrl = serverUrl,
                      noCalibration, &body, &why, &whyCause, &promise]() {
    bool ok = UpdateServerRequest::GetBuild(serialNumber, firmwareId.c_str(), buildText.c_str(), body,
                                            serverUrl.c_str(), noCalibration);
    why = UpdateServerRequest::LastFailure();
    whyCause = UpdateServerRequest::LastCause();
    promise.set_value(ok);
  });
  display.update_spinner(true, "Downloading");
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    display.update_spinner(true, "Downloading");
  display.update_spinner(false, "Downloading");
  bool downloaded = result.get();
  worker.join();
  if (!downloaded) {
    display.message(L::ERROR, "Download failed");
    _report_reason(display, why, whyCause);
  }
  if (body.empty()) {
    display.fail(Cause::server_refused, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  size_t length = 0;
  unsigned char* image = base64_decode(body.data(), body.size(), &length);
  body.clear();
  if (!image) {
    display.fail(Cause::server_refused, "Failed to decode the BIRD file for build %u received from the server",
                 buildNumber);
    return 0;
  }

  // The image goes to a temporary file of its own in the device folder and
  // takes its final name only once it is complete and loads as an image, so
  // an interrupted or bad download never sits under a build's name, and two
  // downloads of the same build do not trip over each other.
  const std::string fileName = std::to_string(buildNumber) + ".bird";
  const std::string finalPath = folder + "/" + fileName;
  PendingFile file;
  aErr err = file.Write(finalPath, image, length);
  free(image);
  if (err != aErrNone) {
    display.fail(Cause::file_error, "Failed to write file %s: %s", aText_Escape(finalPath).c_str(),
                    AtomicFile_ErrorText(err, file.SystemError()).c_str());
    return 0;
  }
  BirdFile check;
  why.clear();
  const char* tempPath = file.TemporaryPath().c_str();
  if (!BirdFile::VerifyFile(tempPath) || !BirdFile::TryLoad(tempPath, check, &why)) {
    // The reason names the file it read; the user knows it as this build,
    // not as the temporary file it never kept.
    const std::string inFile = std::string(" in BIRD file ") + tempPath;
    for (size_t at = why.find(inFile); at != std::string::npos; at = why.find(inFile)) why.erase(at, inFile.size());
    for (size_t at = why.find(tempPath); at != std::string::npos; at = why.find(tempPath))
      why.replace(at, strlen(tempPath), "the image");
    file.Discard();
    display.fail(Cause::bad_image, "Build %u from the server is not a valid BIRD file%s%s", buildNumber,
                 why.empty() ? "" : ": ", aText_Escape(why).c_str());
    return 0;
  }
  if (_made_for_another_device(check, serialNumber)) {
    file.Discard();
    display.fail(Cause::wrong_device,
                 "Build %u from the server is made for device %08X, not for device %08X; nothing was stored",
                 buildNumber, check.GetSerialNumber(), serialNumber);
    return 0;
  }
  err = file.Commit();
  if (err != aErrNone) {
    display.fail(Cause::file_error, "Failed to write file %s: %s", aText_Escape(finalPath).c_str(),
                    AtomicFile_ErrorText(err, file.SystemError()).c_str());
    return 0;
  }
  made.keep = true;
  _warn_about_mismatch(display, check, buildNumber);

  _record_download(display, item, fileName);
  return buildNumber;
}

std::string Updater::Stored_Image(unsigned serialNumber, unsigned build, bool* generic) {
  const std::string path = BuildPath(storeDir.c_str(), StoreFolderName(serialNumber).c_str(),
                                     (std::to_string(build) + ".bird").c_str(), nullptr);
  if (!aFile_Exists(path.c_str()) || !BirdFile::VerifyFile(path.c_str())) return "";
  BirdFile image;
  if (!BirdFile::TryLoad(path.c_str(), image, nullptr)) return "";
  bool hasInfo = !image.FindBlocks(BirdFile::BLOCK_INFO).empty();
  if (hasInfo && image.GetBuild() != build) return "";
  if (!image.hasSerialBlock && image.GetSerialNumber() != serialNumber) return "";
  if (generic) *generic = image.hasSerialBlock;
  return path;
}

bool Updater::Store_Shared_Image(unsigned serialNumber, unsigned build, const std::string& fromPath) {
  using L = UpdaterDisplayInterface;
  std::string bytes;
  {
    FILE* in = fopen(fromPath.c_str(), "rb");
    if (!in) {
      display.message(L::ERROR, "Could not read the image %s: %s", aText_Escape(fromPath).c_str(), strerror(errno));
      return false;
    }
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, n);
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) {
      display.message(L::ERROR, "Could not read the image %s", aText_Escape(fromPath).c_str());
      return false;
    }
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "Store_Shared_Image");
  if (!store) return false;
  UpdaterStoreItem item;
  if (!store->FindDevice(serialNumber, &item)) {
    try {
      item = store->AddDevice(serialNumber);
    } catch (const std::exception& e) {
      display.message(L::ERROR, "Could not create directory for storing BIRD file");
      _report_reason(display, e.what());
      return false;
    }
  }
  const std::string fileName = std::to_string(build) + ".bird";
  const std::string finalPath = item.base + "/" + item.name + "/" + fileName;
  PendingFile file;
  aErr err = file.Write(finalPath, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (err == aErrNone) err = file.Commit();
  if (err != aErrNone) {
    display.message(L::ERROR, "Failed to write file %s: %s", aText_Escape(finalPath).c_str(),
                    AtomicFile_ErrorText(err, file.SystemError()).c_str());
    return false;
  }
  _record_download(display, item, fileName);
  return true;
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned serialNumber, bool* ok) {
  std::map<std::string, std::string> builds;
  if (ok) *ok = false;
  if (!_ping_server(display, serverUrl)) return builds;
  if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str())) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve builds for %08X", serialNumber);
    _report_reason(display, UpdateServerRequest::LastFailure());
    return builds;
  }
  if (ok) *ok = true;
  return builds;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned serialNumber) {
  std::map<std::string, std::string> builds;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "Get_BuildListLocal");
  if (!store) return builds;
  UpdaterStoreItem device;
  if (store->FindDevice(serialNumber, &device) && !device.settings.LoadError().empty())
    display.message(UpdaterDisplayInterface::ERROR, "Warning: %s", aText_Escape(device.settings.LoadError()).c_str());
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serialNumber, items);
  for (const UpdaterStoreItem& item : items) {
    // A build is a file; a folder, even one named like an image, is none.
    if (item.kind != STORE_ITEM_FILE) continue;
    std::string key = item.name.substr(0, item.name.find(".bird"));
    std::string version;
    if (item.IsValid()) {
      std::string path = item.base + "/" + item.name;
      if (BirdFile::VerifyFile(path.c_str())) {
        BirdFile image;
        // An image that passes the header check but does not load keeps an
        // empty version.
        if (BirdFile::TryLoad(path.c_str(), image, nullptr) && !image.GetVersion().empty()) {
          version = image.GetVersion();
          Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    builds.emplace(key, version);  // a key already present keeps its first version
  }
  return builds;
}

std::string Updater::Get_JWT(unsigned serialNumber, bool* ok) {
  std::string token;
  if (ok) *ok = false;
  if (!_ping_server(display, serverUrl)) return token;
  if (!UpdateServerRequest::GetDeviceJWT(serialNumber, token, serverUrl.c_str())) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve jwt for %08X", serialNumber);
    _report_reason(display, UpdateServerRequest::LastFailure());
    return token;
  }
  if (ok) *ok = true;
  return token;
}

BirdFile Updater::load_bird(const char* verb, std::string birdFile, unsigned serialNumber, unsigned build,
                            bool download) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "%s from Birdfile: %s", verb, birdFile.c_str());
    return BirdFile(birdFile.c_str());
  }
  UpdaterStoreItem item;
  if (!store->FindDevice(serialNumber, &item)) item = store->AddDevice(serialNumber);
  display.message(UpdaterDisplayInterface::INFO, "%s firmware with build: %u", verb, build);
  const std::string fileName = std::to_string(build) + ".bird";
  try {
    return item.ReadBirdFile(fileName.c_str());
  } catch (const std::exception& e) {
    Log::log(DEBUG_Updater, "%s\n", e.what());
    if (!download) throw std::runtime_error("Error reading birdfile");
  }
  display.message(UpdaterDisplayInterface::INFO, "Downloading firmware build %u", build);
  Download_Firmware(serialNumber, std::to_string(build), false, false);
  return item.ReadBirdFile(fileName.c_str());
}

std::string Updater::why_no_bird(const std::string& birdFile, unsigned serialNumber, unsigned build,
                                 Cause* cause) {
  Cause unused = Cause::none;
  if (!cause) cause = &unused;
  std::string path = birdFile;
  if (path.empty()) {
    path = BuildPath(storeDir.c_str(), StoreFolderName(serialNumber).c_str(), (std::to_string(build) + ".bird").c_str(),
                     nullptr);
    if (!aFile_Exists(path.c_str())) {
      *cause = Cause::not_found;
      return "build " + std::to_string(build) + " of device " + StoreFolderName(serialNumber) + " is not in the store";
    }
  }
  *cause = Cause::bad_image;
  BirdFile probe;
  std::string why;
  if (!BirdFile::TryLoad(path.c_str(), probe, &why)) {
    // A file that cannot be opened is no verdict on its contents.
    aFile* f = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (f)
      aFile_Close(&f);
    else
      *cause = Cause::file_error;
    return why;
  }
  if (probe.blockCount == 0) return path + " holds no blocks";
  return path + " could not be read as an image";
}

void Updater::_fail_no_bird(const std::string& birdFile, unsigned serialNumber, unsigned build) {
  Cause cause = Cause::none;
  std::string why = why_no_bird(birdFile, serialNumber, build, &cause);
  display.fail(cause, "Failed to load bird file: %s", aText_Escape(why).c_str());
}
