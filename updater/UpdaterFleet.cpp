#include "UpdaterFleet.h"

#include <map>

#include "UpdateServerRequest.h"
#include "aErr.h"
#include "aText.h"

namespace {
using L = UpdaterDisplayInterface;
}  // namespace

std::vector<FleetDevice> Fleet_Check(Updater& updater, CLI_Display& display, const std::vector<DeviceInfo>& devices) {
  std::vector<FleetDevice> fleet;
  const char* url = updater.ServerUrl().c_str();
  for (const DeviceInfo& d : devices) {
    FleetDevice f;
    f.device = d;
    unsigned serial = d.spec.serialNumber;
    if (d.error != 0) {
      f.problem = "the device is in use";
      f.cause = Cause::in_use;
    } else if (d.build == 0) {
      f.problem = "the device did not report its build";
      f.cause = Cause::no_answer;
    } else {
      std::string latest, firmware;
      if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, url)) {
        std::string why = UpdateServerRequest::LastFailure();
        f.problem = "the update server gave no latest build" + (why.empty() ? std::string() : ": " + why);
        f.cause = UpdateServerRequest::LastCause();
      } else if (!_read_latest_build(latest, &f.latestBuild)) {
        f.latestBuild = 0;
        f.problem = "the server's latest build is not a build number";
        f.cause = Cause::server_refused;
      } else {
        std::map<std::string, std::string> builds;
        if (UpdateServerRequest::GetBuildList(serial, builds, url)) {
          auto it = builds.find(std::to_string(f.latestBuild));
          if (it != builds.end()) f.latestVersion = it->second;
        }
        f.outdated = d.build < f.latestBuild;
      }
    }
    if (!f.problem.empty())
      display.message(L::ERROR, "Warning: device %08X not checked: %s", serial, aText_Escape(f.problem).c_str());
    fleet.push_back(f);
  }
  return fleet;
}

unsigned Fleet_Update(Updater& updater, CLI_Display& display, std::vector<FleetDevice>& fleet, unsigned routerSerial,
                      bool dryRun, bool override, bool report) {
  unsigned failed = 0;
  for (FleetDevice& f : fleet) {
    unsigned serial = f.device.spec.serialNumber;
    if (!f.problem.empty()) {
      f.result = "failed";
      f.reason = f.problem;
      f.newBuild = f.device.build;
      failed++;
      continue;
    }
    if (!f.outdated) {
      f.result = "current";
      f.newBuild = f.device.build;
      continue;
    }
    if (dryRun) {
      display.message(L::INFO, "Would update device %08X from build %u to build %u", serial, f.device.build,
                      f.latestBuild);
      f.result = "would update";
      f.newBuild = f.latestBuild;
      continue;
    }
    display.message(L::INFO, "Updating device %08X from build %u to build %u", serial, f.device.build, f.latestBuild);
    display.reset_first_error();
    display.reset_cause();
    nlohmann::json doc = nlohmann::json::object();
    if (report) updater.Set_Report(&doc);
    bool ok = false;
    unsigned build = updater.Download_Firmware(serial, std::to_string(f.latestBuild), override, false);
    if (build) {
      uint8_t address = static_cast<uint8_t>(routerSerial ? f.device.networkAddress : 0);
      ok = updater.Update_Firmware(serial, build, "", address, routerSerial, override);
    }
    updater.Set_Report(nullptr);
    if (report && doc.contains("update")) f.update = doc["update"];
    if (ok) {
      f.result = "updated";
      f.newBuild = build;
    } else {
      f.result = "failed";
      f.reason = !display.cause_line().empty()  ? display.cause_line()
                 : !display.first_error().empty() ? display.first_error()
                 : build                          ? "update failed"
                                                  : "download failed";
      f.cause = display.cause() != Cause::none ? display.cause() : Cause::other;
      // Nothing was sent when the download failed: it runs what it ran. After
      // a transfer that failed what it runs is not known.
      if (!build) f.newBuild = f.device.build;
      failed++;
    }
  }
  display.reset_first_error();
  display.reset_cause();
  return failed;
}
