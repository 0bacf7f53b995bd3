// Updating every out-of-date device: which discovered devices run an older
// build than the update server's latest for them, and installing it on each,
// one device after another.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CLI_Display.h"
#include "DeviceInfo.h"
#include "Updater.h"

struct FleetDevice {
  DeviceInfo device;
  unsigned latestBuild = 0;   // the server's latest build; 0 when not known
  std::string latestVersion;  // its version from the server's build list; may be empty
  std::string problem;        // why the device could not be compared; empty when it was
  Cause cause = Cause::none;  // why it could not be compared, or why it failed
  bool outdated = false;      // running build older than latestBuild
  // After Fleet_Update: "updated", "failed", "current" or, for a dry run,
  // "would update"; reason says why a device failed.
  std::string result;
  std::string reason;
  unsigned newBuild = 0;      // the build the device runs afterwards (or would)
  nlohmann::json update;      // what the update reported (--json), null otherwise
};

// Asks the server for the latest build of every device (one query each).
std::vector<FleetDevice> Fleet_Check(Updater& updater, CLI_Display& display, const std::vector<DeviceInfo>& devices);

// Downloads and installs the latest build on each out-of-date device, one
// after another, each under its own lock and confirmed; a device that fails
// does not stop the others. A device that could not be compared counts as
// failed. With dryRun nothing is downloaded, written or sent. report: fill
// each device's update member. Returns the number of failed devices.
unsigned Fleet_Update(Updater& updater, CLI_Display& display, std::vector<FleetDevice>& fleet, unsigned routerSerial,
                      bool dryRun, bool override, bool report);
