#include "UpdaterFleet.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "FleetDisplay.h"
#include "Interrupt.h"
#include "UpdateServerRequest.h"
#include "UpdaterDiscovery.h"
#include "WorkerPool.h"
#include "aErr.h"
#include "aText.h"

namespace {
using L = UpdaterDisplayInterface;

// How long a device waits for another device's download of the same image
// before fetching its own; the download itself ends long before (the HTTP
// layer bounds it).
constexpr auto kSharedDownloadWait = std::chrono::minutes(15);

// One image fetched for several devices: the first device that needs it
// downloads and checks it, the others wait for the outcome and, when it is a
// generic image, store the same bytes instead of asking the server again.
struct SharedImage {
  std::mutex lock;
  std::condition_variable ready;
  bool done = false;
  std::string path;  // the verified generic image; empty when there is none to share
  unsigned from = 0;  // the device it was fetched for
};

class ImageShare {
 public:
  // The entry for key, and whether the caller is the one to fetch it.
  std::shared_ptr<SharedImage> claim(const std::string& key, bool* first) {
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<SharedImage>& entry = images[key];
    *first = !entry;
    if (!entry) entry = std::make_shared<SharedImage>();
    return entry;
  }
  static void publish(SharedImage& image, const std::string& path, unsigned from) {
    {
      std::lock_guard<std::mutex> guard(image.lock);
      image.done = true;
      image.path = path;
      image.from = from;
    }
    image.ready.notify_all();
  }
  // The shared image's path once its download ended; empty when it failed,
  // is not generic, or did not end in time.
  static std::string await(SharedImage& image, unsigned* from) {
    std::unique_lock<std::mutex> guard(image.lock);
    if (!image.ready.wait_for(guard, kSharedDownloadWait, [&] { return image.done; })) return "";
    *from = image.from;
    return image.path;
  }

 private:
  std::mutex lock;
  std::map<std::string, std::shared_ptr<SharedImage>> images;
};

std::string hex8(unsigned value) {
  char text[9];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Gets build's image into the device's store folder: already there and
// verified, stored from another device's download of the same generic
// image, or downloaded. Returns the build, 0 when there is no image (the
// cause printed on display).
unsigned obtainImage(Updater& updater, DeviceDisplay& display, FleetDevice& f, ImageShare& share, bool override) {
  unsigned serial = f.device.spec.serialNumber;
  unsigned build = f.latestBuild;
  if (!updater.Stored_Image(serial, build).empty()) {
    display.message(L::INFO, "Build %u is already in the store; not downloaded again", build);
    f.imageSource = "store";
    display.event("download_done", {{"build", build}, {"source", "store"}});
    return build;
  }
  // Without a firmware identifier nothing says two devices get the same
  // image: each asks for its own.
  std::shared_ptr<SharedImage> shared;
  bool first = true;
  if (!f.firmwareId.empty()) shared = share.claim(f.firmwareId + "\n" + std::to_string(build), &first);
  if (shared && !first) {
    unsigned from = 0;
    std::string path = ImageShare::await(*shared, &from);
    if (!path.empty() && updater.Store_Shared_Image(serial, build, path)) {
      display.message(L::INFO, "Build %u: the image downloaded for device %08X (generic); not downloaded again", build,
                      from);
      f.imageSource = "shared";
      display.event("download_done", {{"build", build}, {"source", "shared"}, {"from", hex8(from)}});
      return build;
    }
  }
  display.event("download_started", {{"build", build}});
  unsigned got = updater.Download_Firmware(serial, std::to_string(build), override, false);
  bool generic = false;
  std::string path = got ? updater.Stored_Image(serial, got, &generic) : "";
  if (shared && first) ImageShare::publish(*shared, got == build && generic ? path : "", serial);
  if (!got) return 0;
  f.imageSource = "server";
  display.event("download_done", {{"build", got}, {"source", "server"}});
  return got;
}

// The event that ends a device's part of the run, from its result.
void finalEvent(DeviceDisplay& display, const FleetDevice& f) {
  if (f.result == "updated") {
    const nlohmann::json& confirmed =
        f.update.is_object() && f.update.contains("confirmed") ? f.update["confirmed"] : nlohmann::json();
    if (confirmed.is_object())
      display.event("confirmed", {{"build", f.newBuild}, {"version", confirmed.value("version", "")}});
    else
      display.event("unconfirmed", {{"build", f.newBuild}});
  } else if (f.result == "failed") {
    display.event("failed", {{"reason", f.reason}});
  } else if (f.result == "current") {
    display.event("current", {{"build", f.newBuild}});
  } else if (f.result == "would update") {
    display.event("would_update", {{"build", f.newBuild}});
  } else if (f.result == "not started") {
    display.event("not_started");
  } else {
    // "skipped" (reason: who has it) and "interrupted" (reason: where it is
    // left).
    display.event(f.result.c_str(), {{"reason", f.reason.empty() ? nlohmann::json() : nlohmann::json(f.reason)}});
  }
  display.finished();
}

void updateOne(Updater& main, DeviceDisplay& display, FleetDevice& f, ImageShare& share, const FleetOptions& o) {
  unsigned serial = f.device.spec.serialNumber;
  if (!f.problem.empty()) {
    // Another program has it open: it is not broken, only busy.
    bool busy = f.cause == Cause::in_use;
    f.result = busy ? "skipped" : "failed";
    f.reason = busy ? "in use by another program" : f.problem;
    f.newBuild = f.device.build;
    return;
  }
  if (!f.outdated) {
    f.result = "current";
    f.newBuild = f.device.build;
    return;
  }
  // After a signal no device is started; each one it came in has said
  // where it is left.
  if (Interrupt::Requested()) {
    f.result = "not started";
    f.newBuild = f.device.build;
    return;
  }
  if (o.dryRun) {
    display.message(L::INFO, "Would update device %08X from build %u to build %u", serial, f.device.build,
                    f.latestBuild);
    f.result = "would update";
    f.newBuild = f.latestBuild;
    return;
  }
  display.message(L::INFO, "Updating device %08X from build %u to build %u", serial, f.device.build, f.latestBuild);
  // An updater of its own: its report and display are this device's.
  Updater updater(main.ServerUrl().c_str(), main.StoreDir().c_str(), display);
  nlohmann::json doc = nlohmann::json::object();
  updater.Set_Report(&doc);
  bool ok = false;
  unsigned build = obtainImage(updater, display, f, share, o.override);
  if (build) {
    uint8_t address = static_cast<uint8_t>(o.routerSerial ? f.device.networkAddress : 0);
    ok = updater.Update_Firmware(serial, build, "", address, o.routerSerial, o.override);
  }
  updater.Set_Report(nullptr);
  if (doc.contains("update")) f.update = doc["update"];
  if (ok) {
    f.result = "updated";
    f.newBuild = build;
  } else if (Interrupt::Requested()) {
    f.result = "interrupted";
    f.reason = display.cause_line();
    f.cause = Cause::interrupted;
    // Stopped before anything was sent it runs what it ran; stopped in the
    // transfer it waits in its loader, which is no build.
    if (!build || updater.FirmwareKept()) f.newBuild = f.device.build;
  } else if (!updater.HeldBy().empty()) {
    // Another updater or program has it: nothing was sent, it runs what it
    // ran.
    f.result = "skipped";
    f.reason = updater.HeldBy();
    f.cause = display.cause() != Cause::none ? display.cause() : Cause::locked;
    f.newBuild = f.device.build;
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
  }
}
}  // namespace

std::vector<FleetDevice> Fleet_Check(Updater& updater, CLI_Display& display, const std::vector<DeviceInfo>& devices,
                                     const FleetOptions& options) {
  std::vector<FleetDevice> fleet(devices.size());
  const std::string url = updater.ServerUrl();
  FleetConsole console(display, options.events, false, devices.size());
  RunOnWorkers(devices.size(), options.jobs, [&](size_t i) {
    const DeviceInfo& d = devices[i];
    FleetDevice& f = fleet[i];
    f.device = d;
    unsigned serial = d.spec.serialNumber;
    DeviceDisplay out(console, i, serial);
    // A build that could not be read (0) is not known: null.
    out.event("found", {{"build", d.error == 0 && d.build ? nlohmann::json(d.build) : nlohmann::json()}});
    if (d.error != 0) {
      f.cause = _device_cause(d);
      f.problem = f.cause == Cause::no_answer ? "the device did not answer" : "the device is in use";
    } else if (d.build == 0) {
      f.problem = "the device did not report its build";
      f.cause = Cause::no_answer;
    } else {
      std::string latest, firmware;
      if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, url.c_str())) {
        std::string why = UpdateServerRequest::LastFailure();
        f.problem = "the update server gave no latest build" + (why.empty() ? std::string() : ": " + why);
        f.cause = UpdateServerRequest::LastCause();
      } else if (!_read_latest_build(latest, &f.latestBuild)) {
        f.latestBuild = 0;
        f.problem = "the server's latest build is not a build number";
        f.cause = Cause::server_refused;
      } else {
        f.firmwareId = firmware;
        std::map<std::string, std::string> builds;
        if (UpdateServerRequest::GetBuildList(serial, builds, url.c_str())) {
          auto it = builds.find(std::to_string(f.latestBuild));
          if (it != builds.end()) f.latestVersion = it->second;
        }
        f.outdated = d.build < f.latestBuild;
      }
    }
    if (!f.problem.empty()) {
      out.message(L::ERROR, "Warning: device %08X not checked: %s", serial, aText_Escape(f.problem).c_str());
      out.event("not_checked", {{"reason", f.problem}});
    } else {
      out.event("checked", {{"build", d.build},
                            {"latest_build", f.latestBuild},
                            {"outdated", f.outdated}});
    }
  });
  return fleet;
}

unsigned Fleet_Update(Updater& updater, CLI_Display& display, std::vector<FleetDevice>& fleet,
                      const FleetOptions& options) {
  // Modules behind one routing device share its one link and its bus: they
  // go one at a time.
  unsigned jobs = options.routerSerial ? 1 : options.jobs;
  FleetConsole console(display, options.events, jobs > 1 && fleet.size() > 1, fleet.size());
  ImageShare share;
  RunOnWorkers(fleet.size(), jobs, [&](size_t i) {
    DeviceDisplay out(console, i, fleet[i].device.spec.serialNumber);
    updateOne(updater, out, fleet[i], share, options);
    finalEvent(out, fleet[i]);
    if (!options.report) fleet[i].update = nullptr;
  });
  unsigned failed = 0;
  for (const FleetDevice& f : fleet)
    if (f.result == "failed") failed++;
  display.reset_first_error();
  display.reset_cause();
  return failed;
}

unsigned Fleet_Count(const std::vector<FleetDevice>& fleet, const char* result) {
  unsigned n = 0;
  for (const FleetDevice& f : fleet)
    if (f.result == result) ++n;
  return n;
}
