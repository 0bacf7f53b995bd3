#include "Updater.h"

Updater::Updater(const char* serverUrl, const char* storeDir, UpdaterDisplayInterface& display)
    : serverUrl(serverUrl ? serverUrl : ""), storeDir(storeDir ? storeDir : ""), display(display) {}

Updater::~Updater() = default;

void Updater::notAvailable(const char* command) {
  display.message(UpdaterDisplayInterface::ERROR, "%s is not available yet in this build of the updater", command);
}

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
