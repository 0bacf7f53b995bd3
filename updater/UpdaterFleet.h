// Updating every out-of-date device: which discovered devices run an older
// build than the update server's latest for them, and installing it on each,
// up to `jobs` devices at once.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CLI_Display.h"
#include "DeviceInfo.h"
#include "ProgressEvents.h"
#include "Updater.h"

struct FleetDevice {
  DeviceInfo device;
  unsigned latestBuild = 0;   // the server's latest build; 0 when not known
  std::string latestVersion;  // its version from the server's build list; may be empty
  std::string firmwareId;     // the server's firmware identifier of that build; may be empty
  std::string problem;        // why the device could not be compared; empty when it was
  Cause cause = Cause::none;  // why it could not be compared, or why it failed
  bool outdated = false;      // running build older than latestBuild
  // After Fleet_Update: "updated", "failed", "current", "skipped" (another
  // updater or program has the device: reason says who), after a signal
  // "interrupted" (reason says where the device is left) and "not started",
  // or, for a dry run, "would update"; reason says why a device failed or
  // was skipped.
  std::string result;
  std::string reason;
  unsigned newBuild = 0;      // the build the device runs afterwards (or would)
  std::string imageSource;    // where its image came from: "server", "store", "shared"; empty when none was needed
  nlohmann::json update;      // what the update reported (--json), null otherwise
};

struct FleetOptions {
  unsigned jobs = 1;          // devices worked on at once
  unsigned routerSerial = 0;  // the routing device the fleet sits behind, 0 for none
  bool dryRun = false;
  bool override = false;
  bool report = false;        // fill each device's update member (--json)
  ProgressEvents* events = nullptr;  // --progress json, null otherwise
};

// Asks the server for the latest build of every device (one query each, up
// to jobs at once) and reports each device as found.
std::vector<FleetDevice> Fleet_Check(Updater& updater, CLI_Display& display, const std::vector<DeviceInfo>& devices,
                                     const FleetOptions& options);

// Installs the latest build on each out-of-date device, up to options.jobs
// devices at once (one at a time behind a routing device: they share its
// link), each under its own lock and confirmed; a device that fails does not
// stop the others. A device that could not be compared counts as failed.
// An image is fetched once per build and firmware for every device it fits
// (a generic image; one made for a device is fetched for that device), and
// not at all when the device's store folder already holds it verified. With
// dryRun nothing is downloaded, written or sent. A device another updater
// is updating, or another program has in use, is skipped (not failed).
// Returns the number of failed devices (skipped ones: see Fleet_Count).
unsigned Fleet_Update(Updater& updater, CLI_Display& display, std::vector<FleetDevice>& fleet,
                      const FleetOptions& options);

// How many devices of the fleet have this result.
unsigned Fleet_Count(const std::vector<FleetDevice>& fleet, const char* result);
