// Firmware acquisition: downloads, build lists and device tokens.
#include "Updater.h"

#include "BirdFile.h"
#include "Log.h"
#include "UpdaterStore.h"

unsigned Updater::Download_Firmware(unsigned, std::string, bool, bool) {
  notAvailable("Firmware download");
  return 0;
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned) {
  notAvailable("Listing the server's builds");
  return {};
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned serialNumber) {
  std::map<std::string, std::string> builds;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serialNumber, items);
  for (const UpdaterStoreItem& item : items) {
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

std::string Updater::Get_JWT(unsigned) {
  notAvailable("Fetching the device token");
  return {};
}
