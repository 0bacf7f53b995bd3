#include "Updater.h"

Updater::Updater(const char* serverUrl, const char* storeDir, UpdaterDisplayInterface& display)
    : serverUrl(serverUrl ? serverUrl : ""), storeDir(storeDir ? storeDir : ""), display(display) {}

Updater::~Updater() = default;

void Updater::notAvailable(const char* command) {
  display.message(UpdaterDisplayInterface::ERROR, "%s is not available yet in this build of the updater", command);
}
