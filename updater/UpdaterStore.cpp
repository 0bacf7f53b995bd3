/*
 * Keeps the local store on disk: a base folder with one folder per device, named by its serial
 * number in eight hex digits, each holding a settings file and the images downloaded for it. Every
 * directory walk goes through aDirectory_List with a callback and a small context: result_t for a
 * lookup by exact name, list_t for collecting entries, or a string vector for folder names. Each
 * callback returns true to keep walking and false to stop. UpdaterStore makes the base folder when
 * it is built and hands out UpdaterStoreItem values, which carry base and name and load
 * base/name's settings when built or found.
 */
#include "UpdaterStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "AtomicFile.h"
#include "Log.h"
#include "aDirectory.h"

namespace {
// Context for _find_item: the name sought, whether only folders count, and an optional item to
// fill in on a match; found tells the caller whether the walk hit it.
struct result_t {
  bool found = false;
  const char* name = nullptr;
  bool folderOnly = false;  // only a folder matches (device folders)
  UpdaterStoreItem* item = nullptr;
};

// Context for _find_items: the folder being listed, which becomes each new item's base, and the
// vector that receives the items; items must point to a live vector before the walk.
struct list_t {
  std::string folder;
  std::vector<UpdaterStoreItem>* items = nullptr;
};

// Last path component, e.g. "/store/40F5849A" gives "40F5849A"; a path without a slash is returned
// whole, and one ending in a slash gives an empty name.
const char* _entry_name(const char* fullPath) {
  const char* slash = strrchr(fullPath, '/');
  return slash ? slash + 1 : fullPath;
}

// Why path could not be made: the error of the first level that is
// missing, retried once, or what stands in the way.
std::string _creation_failure(const std::string& path) {
  // Checks one prefix at a time, e.g. "/a/b/c" checks "/a", then "/a/b", then "/a/b/c"; the search
  // starts at 1 so a leading slash does not give an empty first level. An existing level must be a
  // folder, and a missing one is made, with its mkdir error as the answer.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string level = path.substr(0, end);
    struct stat st;
    if (stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return strerror(ENOTDIR);
    } else if (errno != ENOENT) {
      return strerror(errno);
    } else if (mkdir(level.c_str(), 0755) != 0) {
      return strerror(errno);
    }
    // npos means the whole path was just handled (substr with npos took all of it), so the walk
    // ends; reaching the fallback means every level exists or was made now.
    if (end == std::string::npos) break;
  }
  return "unknown error";
}

void _ensure_directory(const std::string& path) {
  struct stat st;
  // Any stat failure, not only a missing path, leads to creation; when that fails the reason comes
  // from probing each level.
  if (stat(path.c_str(), &st) != 0) {
    aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone)
      throw std::runtime_error("UpdaterStore: Could not create directory " + path + ": " + _creation_failure(path));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  } else {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  }
}

// An entry matches by its exact name: a device is the folder named after
// its serial number, and a stray file that merely contains the number (a
// "notes-40F5849A.txt") is no device.
bool _find_item(const aDirectoryListData* data, void* ref) {
  result_t* result = static_cast<result_t*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
           data->isDirectory ? 1 : 0, static_cast<int>(data->size), result->name);
  const char* entry = _entry_name(data->path);
  // Any other name, or a file when only folders count, keeps the walk going; returning false stops
  // aDirectory_List at the first match.
  if (strcmp(entry, result->name) != 0 || (result->folderOnly && !data->isDirectory)) return true;
  result->found = true;
  if (result->item) {
    std::string full(data->path);
    size_t slash = full.rfind('/');
    UpdaterStoreItem& item = *result->item;
    // The listed path's parent becomes base, so base/name rebuilds the full path; a path with no
    // slash leaves base empty, which IsValid reports as invalid.
    item.base = slash == std::string::npos ? std::string() : full.substr(0, slash);
    item.name = entry;
    item.kind = data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    // Settings are reset before loading, so nothing from an earlier use of the item carries over.
    item.settings = KeyValueStore();
    item.settings.Load(BuildPath(item.base.c_str(), item.name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
  }
  return false;
}

bool _find_items(const aDirectoryListData* data, void* ref) {
  list_t* list = static_cast<list_t*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path, data->isDirectory ? 1 : 0,
           static_cast<int>(data->size));
  const char* entry = _entry_name(data->path);
  // Names starting with a dot, such as . and .., are never listed as builds.
  if (entry[0] == '.') return true;
  // For a file entry the settings load finds no folder and only fills the
  // two time stamps in memory; nothing is written.
  list->items->emplace_back(list->folder.c_str(), entry, data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  return true;
}

bool _collect_folders(const aDirectoryListData* data, void* ref) {
  const char* entry = _entry_name(data->path);
  // Only visible folders count as devices; files in the base folder are left out.
  if (data->isDirectory && entry[0] != '.') static_cast<std::vector<std::string>*>(ref)->push_back(entry);
  return true;
}
}  // namespace

// Eight upper-case hex digits with leading zeros, e.g. 0x40F5849A gives "40F5849A" and 255 gives
// "000000FF"; 16 bytes hold the widest value and its terminator.
std::string StoreFolderName(unsigned serial) {
  char name[16];
  snprintf(name, sizeof name, "%08X", serial);
  return name;
}

// ---- UpdaterStoreItem ----

UpdaterStoreItem::UpdaterStoreItem() : kind(STORE_ITEM_NONE) {}

// A null base or name becomes an empty string, which makes the item invalid.
UpdaterStoreItem::UpdaterStoreItem(const char* b, const char* n, store_item_t k)
    : base(b ? b : ""), name(n ? n : ""), kind(k) {
  settings.Load(BuildPath(base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !base.empty() && !name.empty(); }

bool UpdaterStoreItem::FileExists(const char* fileName) const {
  // Empty names and . or .. are refused without a walk.
  if (!fileName || !*fileName || !strcmp(fileName, ".") || !strcmp(fileName, "..")) return false;
  result_t result;
  result.name = fileName;
  std::string folder = BuildPath(base.c_str(), name.c_str(), nullptr);
  // Files and folders both match here, and with no item set nothing is loaded on a match.
  aDirectory_List(folder.c_str(), _find_item, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found", fileName);
  return result.found;
}

aErr UpdaterStoreItem::WriteFile(const char* fileName, const unsigned char* data, unsigned long length) {
  // Null data or a missing name gives aErrNotFound without touching the disk.
  if (!data || !fileName || !*fileName) return aErrNotFound;
  std::string path = BuildPath(base.c_str(), name.c_str(), fileName, nullptr);
  aErr err = WriteFileAtomically(path, data, length);
  // aErrParam from the atomic writer is reported as aErrNotFound; every other error passes through
  // unchanged.
  return err == aErrNone ? aErrNone : (err == aErrParam ? aErrNotFound : err);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const {
  std::string path = BuildPath(base.c_str(), name.c_str(), fileName ? fileName : "", nullptr);
  // The header check runs first so a bad file gives the "Invalid bird" message; a null fileName is
  // passed on as an empty name.
  if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path.c_str());
}

// ---- UpdaterStore ----

UpdaterStore::UpdaterStore(const char* path) : basePath(path ? path : "") {
  // A null or empty path is refused before anything is created.
  if (basePath.empty()) throw std::runtime_error("UpdaterStore: no base folder given");
  _ensure_directory(basePath);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) { return AddDevice(StoreFolderName(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  // A name with a slash, or . or .., would name a folder other than a direct child of the base, so
  // it is refused before any folder is made.
  if (!name || !*name || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
    throw std::runtime_error(std::string("UpdaterStore: invalid device folder name [") + (name ? name : "") + "]");
  _ensure_directory(BuildPath(basePath.c_str(), name, nullptr));
  // The item is built after the folder exists, so its settings load finds the folder.
  return UpdaterStoreItem(basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
  if (!name || !*name || !strcmp(name, ".") || !strcmp(name, "..")) return false;
  result_t result;
  result.name = name;
  // item may be null; then only found is reported and no settings are loaded.
  result.folderOnly = true;
  result.item = item;
  aDirectory_List(basePath.c_str(), _find_item, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found", name);
  return result.found;
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) {
  return FindDevice(StoreFolderName(serial).c_str(), item);
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items) {
  UpdaterStoreItem device;
  // A device without a folder has no local builds: items are left unchanged and the result is
  // still true.
  if (!FindDevice(serial, &device)) return true;
  list_t list;
  list.folder = BuildPath(device.base.c_str(), device.name.c_str(), nullptr);
  list.items = &items;
  // Items are appended, not replaced; each new item takes the device folder as its base and loads
  // its own settings.
  aDirectory_List(list.folder.c_str(), _find_items, &list);
  return true;
}

std::vector<std::string> UpdaterStore::ListDevices() {
  std::vector<std::string> names;
  aDirectory_List(basePath.c_str(), _collect_folders, &names);
  // Sorted so the order does not depend on the walk; equal-length upper-case hex names sort like
  // their numbers, e.g. "0000FFFF" before "40F5849A".
  std::sort(names.begin(), names.end());
  return names;
}
