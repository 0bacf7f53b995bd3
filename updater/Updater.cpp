/*
 * Constructs the Updater, keeping a null url or store folder as an empty string, and opens the
 * store, turning a constructor exception into one displayed error and a null result.
 */
#include "Updater.h"

Updater::Updater(const char* url, const char* store, UpdaterDisplayInterface& console)
    : serverUrl(url ? url : ""), storeDir(store ? store : ""), display(console) {}

Updater::~Updater() = default;

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDir,
                                                  const char* caller) {
  try {
    return std::make_unique<UpdaterStore>(storeDir.c_str());
  } catch (const std::exception& e) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                    caller ? caller : "", e.what());
    return nullptr;
  }
}
