// The local store: one folder per device under the base folder, each holding
// the device's ".settings" file and the firmware images downloaded for it.
#pragma once
#include <string>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "aErr.h"

enum store_item_t {
  STORE_ITEM_FILE = 0,
  STORE_ITEM_DIRECTORY = 1,
  STORE_ITEM_NONE = 2,
};

// One entry of the store (a device folder, or a file inside one) with the
// settings read from base/name/.settings.
class UpdaterStoreItem {
 public:
  UpdaterStoreItem();
  // Loads base/name/.settings, creating it when it is missing.
  UpdaterStoreItem(const char* base, const char* name, store_item_t kind);

  bool IsValid() const;
  // True when the folder base/name holds an entry named fileName.
  bool FileExists(const char* fileName) const;
  // Writes data to base/name/fileName, replacing any old file in one step.
  // aErrNotFound for null data or a file that cannot be written.
  aErr WriteFile(const char* fileName, const unsigned char* data, unsigned long length);
  // Loads base/name/fileName; throws std::runtime_error ("Invalid bird <path>"
  // for a file that fails the header check, else the loader's error).
  BirdFile ReadBirdFile(const char* fileName) const;

  std::string base;
  std::string name;
  store_item_t kind;
  KeyValueStore settings;
};

class UpdaterStore {
 public:
  // Keeps basePath and creates the folder when needed; throws
  // std::runtime_error naming the reason when it cannot, or when the path is
  // a file.
  explicit UpdaterStore(const char* basePath);

  const char* BasePath() const { return basePath.c_str(); }

  // Ensures the device folder (may throw) and returns its item.
  UpdaterStoreItem AddDevice(unsigned serial);
  UpdaterStoreItem AddDevice(const char* name);
  // Looks for the folder of the base folder named exactly name (a device
  // folder is named "%08X"); fills item (when given) when it is there.
  bool FindDevice(const char* name, UpdaterStoreItem* item);
  bool FindDevice(unsigned serial, UpdaterStoreItem* item);
  // Appends one item per entry of the device's folder whose name does not
  // begin with '.'; nothing when the device has no folder. Always true.
  bool FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items);
  // The names of all device folders, sorted.
  std::vector<std::string> ListDevices();

 private:
  std::string basePath;
};

// Serial number as a device folder name ("%08X").
std::string StoreFolderName(unsigned serial);
