// The front end's dispatch: runs the commands the command line asked for
// through the Updater, in their fixed order, and reports the results, as
// text on the display and, with --json, as one JSON document on standard
// output. Options are read in FrontEndOptions.cpp, the usage text lives in
// FrontEndUsage.cpp.
#include "FrontEnd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "Cause.h"
#include "Interrupt.h"
#include "Log.h"
#include "ProgressEvents.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterLock.h"
#include "UpdaterFleet.h"
#include "UpdaterDiscovery.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aErr.h"
#include "aDirectory.h"
#include "aText.h"

void _display_builds(CLI_Display& display, std::map<std::string, std::string>& builds, unsigned serialNumber) {
  using L = UpdaterDisplayInterface;
  if (builds.empty()) {
    display.message(L::INFO, "No builds found for device [%08X]", serialNumber);
    return;
  }
  display.message(L::INFO, "Build List for device [%08X]:\n", serialNumber);
  display.message(L::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  // Build numbers and versions come from the server or from image files.
  for (const auto& b : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(L::INFO, "%-15.15s\t%-15.15s", aText_Escape(b.first).c_str(), aText_Escape(b.second).c_str());
}

void _display_fingerprint(CLI_Display& display, Fingerprint& f) {
  display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", f.word[0], f.word[1], f.word[2],
                  f.word[3]);
}

void _display_jwt(CLI_Display& display, const std::string& jwt) {
  display.message(UpdaterDisplayInterface::INFO, "%s", aText_Escape(jwt).c_str());
}

void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& devices, linkType type) {
  using L = UpdaterDisplayInterface;
  display.message(L::INFO, "Discovered Devices: (%s)", type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown");
  if (devices.empty()) {
    display.message(L::INFO, "    No devices found.");
    return;
  }
  if (type == USB)
    display.message(L::INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(L::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  for (const DeviceInfo& d : devices) {
    const linkSpec& s = d.spec;
    std::string addr;
    if (s.type == TCPIP) {
      const uint8_t* ip = reinterpret_cast<const uint8_t*>(&s.t.ip.ipAddress);
      char text[20];
      snprintf(text, sizeof text, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
      addr = text;
    }
    if (d.error != 0) {
      // What could not be read is not shown as zeros: the line says why,
      // with the code its --json error carries, and where the device is.
      display.message(L::INFO, "    %08X  [Error (%d): %s]%s%s", s.serialNumber, int(Cause_Code(_device_cause(d))),
                      _device_problem(d), addr.empty() ? "" : "  ", addr.c_str());
      continue;
    }
    // A build or name the device did not tell is not known: "-".
    char build[16];
    if (d.build)
      snprintf(build, sizeof build, "%10u", unsigned(d.build));
    else
      snprintf(build, sizeof build, "%10s", "-");
    std::string name = d.name.empty() ? "-" : aText_Escape(d.name);
    if (s.type == TCPIP)
      display.message(L::INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%s)        %-17s  %s", s.serialNumber,
                      s.module, s.router, aDefs_GetModelName(s.model), d.major, d.minor, d.patch, build, addr.c_str(),
                      name.c_str());
    else
      display.message(L::INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%s)         %s", s.serialNumber, s.module,
                      s.router, aDefs_GetModelName(s.model), d.major, d.minor, d.patch, build, name.c_str());
  }
}

namespace {
using Json = nlohmann::json;

std::string hex8(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

const char* transportName(uint32_t type) { return type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown"; }
// The transport of a list: the one asked for, else the one the devices were
// found on; null when neither says.
Json listTransport(linkType type, const std::vector<DeviceInfo>& devices) {
  if (type == INVALID && !devices.empty()) type = devices.front().spec.type;
  return type == USB || type == TCPIP ? Json(transportName(type)) : Json(nullptr);
}

// The code and its name follow from the cause, so one cause has one code
// whatever the command.
Json errorObject(Cause cause, const std::string& message) {
  aErr code = Cause_Code(cause);
  return {{"code", code}, {"name", aError_GetErrorText(code)}, {"cause", Cause_Word(cause)}, {"message", message}};
}

// A build number is a number in the document when it reads as one; what a
// server or file gives that does not stays text.
Json buildValue(const std::string& build) {
  char* end = nullptr;
  uint32_t n = _get_int_arg(build.c_str(), &end);
  if (n != 0 && end && *end == '\0') return n;
  return build;
}

Json buildsArray(std::map<std::string, std::string>& builds) {
  Json list = Json::array();
  for (const auto& b : UpdateServerRequest::SortBuildsByVersion(builds))
    list.push_back({{"build", buildValue(b.first)}, {"version", b.second}});
  return list;
}

// A model code the family does not know, or none, is no model: null. The
// name table answers "Unknown" for those.
bool knownModel(uint32_t model) { return strcmp(aDefs_GetModelName(model), "Unknown") != 0; }
Json modelValue(uint32_t model) { return knownModel(model) ? Json(model) : Json(nullptr); }
Json modelNameValue(uint32_t model) { return knownModel(model) ? Json(aDefs_GetModelName(model)) : Json(nullptr); }

Json deviceObject(const DeviceInfo& d) {
  const linkSpec& s = d.spec;
  // What a device that could not be read would report is not known: null,
  // never the zeros and empty texts the structure starts with.
  bool read = d.error == 0;
  char version[40];
  snprintf(version, sizeof version, "%d.%d.%u", d.major, d.minor, unsigned(d.patch));
  Json dev = {{"transport", transportName(s.type)},
              {"serial", hex8(s.serialNumber)},
              {"module", read ? Json(s.module) : Json(nullptr)},
              {"router", read ? Json(s.router) : Json(nullptr)},
              {"model", modelValue(s.model)},
              {"model_name", modelNameValue(s.model)},
              {"version", read ? Json(version) : Json(nullptr)},
              {"build", read && d.build ? Json(d.build) : Json(nullptr)},
              {"name", read && !d.name.empty() ? Json(d.name) : Json(nullptr)},
              {"error", nullptr}};
  if (s.type == TCPIP) {
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&s.t.ip.ipAddress);
    char addr[20];
    snprintf(addr, sizeof addr, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    dev["ip"] = addr;
  }
  if (d.networkAddress) {
    dev["network_address"] = d.networkAddress;
    dev["router_serial"] = hex8(s.routerSerialNumber);
  }
  if (!read) dev["error"] = errorObject(_device_cause(d), _device_problem(d));
  return dev;
}

Json buildOrNull(unsigned build) { return build ? Json(build) : Json(nullptr); }

// The members every update object has, in -U and in a fleet alike: filled
// in where the update itself did not.
void completeUpdate(Json& u, const char* transport, unsigned serial, const char* result, unsigned oldBuild,
                    unsigned newBuild) {
  if (!u.contains("transport")) u["transport"] = transport;
  if (!u.contains("serial")) u["serial"] = serial ? Json(hex8(serial)) : Json(nullptr);
  u["result"] = result;
  if (!u.contains("old_build")) u["old_build"] = buildOrNull(oldBuild);
  u["new_build"] = buildOrNull(newBuild);
}

Json fleetObject(const FleetDevice& f, bool summary, bool routed) {
  Json o = deviceObject(f.device);
  o["latest_build"] = buildOrNull(f.latestBuild);
  o["latest_version"] = f.latestVersion.empty() ? Json(nullptr) : Json(f.latestVersion);
  // Not compared is not "not outdated".
  o["outdated"] = f.problem.empty() ? Json(f.outdated) : Json(nullptr);
  if (!f.problem.empty() && o["error"].is_null()) o["error"] = errorObject(f.cause, f.problem);
  if (summary) {
    o["old_build"] = buildOrNull(f.device.build);
    o["new_build"] = buildOrNull(f.newBuild);
    o["result"] = f.result;
    if (!f.reason.empty() && o["error"].is_null()) o["error"] = errorObject(f.cause, f.reason);
    if (f.update.is_null()) {
      o["update"] = nullptr;
    } else {
      o["update"] = f.update;
      completeUpdate(o["update"], routed ? "ROUTED" : "DIRECT", f.device.spec.serialNumber, f.result.c_str(),
                     f.device.build, f.newBuild);
    }
  }
  return o;
}

// The cause of a fleet's failure: the devices' own when they all failed for
// the same one (the server down, say), devices_failed when they differ.
Cause fleetCause(const std::vector<FleetDevice>& fleet) {
  Cause common = Cause::none;
  for (const FleetDevice& f : fleet) {
    if (f.result == "skipped" || (f.result != "failed" && f.problem.empty())) continue;
    Cause c = f.cause == Cause::none ? Cause::other : f.cause;
    if (common == Cause::none) common = c;
    else if (common != c) return Cause::devices_failed;
  }
  return common == Cause::none ? Cause::devices_failed : common;
}

// The cause of a run whose devices were only skipped: in_use when other
// programs had them all, locked when another updater had any of them.
Cause skippedCause(const std::vector<FleetDevice>& fleet) {
  for (const FleetDevice& f : fleet)
    if (f.result == "skipped" && f.cause != Cause::in_use) return Cause::locked;
  return Cause::in_use;
}

void displayOutdated(CLI_Display& display, const std::vector<FleetDevice>& fleet) {
  using L = UpdaterDisplayInterface;
  display.message(L::INFO, "Out-of-date devices:");
  bool any = false;
  for (const FleetDevice& f : fleet) {
    if (!f.outdated) continue;
    if (!any) display.message(L::INFO, "    Device    Running (Build)        Latest (Build)");
    any = true;
    const DeviceInfo& d = f.device;
    char running[48];
    snprintf(running, sizeof running, "%d.%d.%u (%u)", d.major, d.minor, unsigned(d.patch), d.build);
    display.message(L::INFO, "    %08X  %-22s %s (%u)", d.spec.serialNumber, running,
                    f.latestVersion.empty() ? "?" : aText_Escape(f.latestVersion).c_str(), f.latestBuild);
  }
  if (!any) display.message(L::INFO, "    No out-of-date devices.");
}

void displaySummary(CLI_Display& display, const std::vector<FleetDevice>& fleet) {
  using L = UpdaterDisplayInterface;
  display.message(L::INFO, "Update summary:");
  if (fleet.empty()) display.message(L::INFO, "    No devices found.");
  // A build that is not known is "-", never 0.
  auto shown = [](unsigned build) { return build ? std::to_string(build) : std::string("-"); };
  for (const FleetDevice& f : fleet) {
    if (f.reason.empty())
      display.message(L::INFO, "    %08X  old build %s  new build %s  %s", f.device.spec.serialNumber,
                      shown(f.device.build).c_str(), shown(f.newBuild).c_str(), f.result.c_str());
    else
      display.message(L::INFO, "    %08X  old build %s  new build %s  %s: %s", f.device.spec.serialNumber,
                      shown(f.device.build).c_str(), shown(f.newBuild).c_str(), f.result.c_str(),
                      aText_Escape(f.reason).c_str());
  }
}
}  // namespace

// The devices -D and --outdated look at: the modules behind a routing device,
// or those found on *type (USB when none was given, which *type then says).
static std::vector<DeviceInfo> _discover(UpdaterDisplayInterface& display, Updater& updater, unsigned router,
                                         linkType* type) {
  using L = UpdaterDisplayInterface;
  if (router) {
    display.message(L::INFO, "Searching for Vantorium Network devices connected to %08X", router);
    // Looked for on USB, then over TCP/IP: the report names where it was
    // found. Not found anywhere: asked once more on USB only, which fails at
    // once and says so, rather than repeating the whole search.
    if (*type == INVALID) {
      linkType found = _discover_link_type(router);
      return updater.Discover_VTNetwork_Devices(router, found != INVALID ? (*type = found) : linkType(USB));
    }
    return updater.Discover_VTNetwork_Devices(router, *type);
  }
  display.message(L::INFO, "Searching for Vantorium devices");
  if (*type == INVALID) *type = USB;
  return updater.Discover_Devices(*type);
}

// The reason a failed event gives: the line of the failure's cause, else the
// first error line, else what failed.
static std::string eventReason(const CLI_Display& display, const char* what) {
  if (!display.cause_line().empty()) return display.cause_line();
  std::string first = display.first_error();
  return first.empty() ? what : first;
}

static void _print_json(CLI_Display& display, Json& document, int status, Cause failure, const char* fallback) {
  document["ok"] = status == 0;
  document["warnings"] = display.warnings();
  if (status != 0) {
    // The cause named first, deep in the command, is the most precise one;
    // the front end's is for failures nothing below it named.
    Cause cause = display.cause() != Cause::none ? display.cause() : failure;
    std::string message = !display.cause_line().empty() ? display.cause_line()
                          : display.first_error().empty() ? fallback
                                                          : display.first_error();
    document["error"] = errorObject(cause, message);
    document["error"]["messages"] = display.errors();
  }
  // Bytes from devices, files and servers need not be UTF-8: the writer
  // replaces what is not, rather than failing the document.
  std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
}

int updater_main(int argc, char** argv) {
  using L = UpdaterDisplayInterface;
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);
  Interrupt::Install();

  Json doc = {{"schema", kJsonSchema}};
  // What a failure is reported as in the document: a code for the kind of
  // failure, and the first error message printed as its cause.
  Cause failure = Cause::other;
  const char* fallback = "Command failed";
  auto finish = [&](int code) {
    _release_params(&params);
    // A signal stopped the command at a safe point: it said where it left
    // things (or, for a command that had nothing on a device, this says it),
    // the document says so too, and the process ends by that signal.
    if (Interrupt::Requested()) {
      code = 1;
      failure = Cause::interrupted;
      fallback = "Interrupted";
      if (display.cause() != Cause::interrupted) {
        display.reset_cause();
        if (!Interrupt::Reported())
          display.fail(Cause::interrupted, "Interrupted before the command finished");
        else
          display.set_cause(Cause::interrupted, "Interrupted");
      }
    }
    if (params.json) _print_json(display, doc, code, failure, fallback);
    if (Interrupt::Requested()) Interrupt::Finish();
    return code;
  };
  auto fail = [&](Cause err, const char* what) {
    failure = err;
    fallback = what;
    return finish(1);
  };

  if (_get_params(display, argc, argv, &params) != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(stderr, false, false);
    return fail(Cause::usage, "Invalid command line");
  }
  _display_app_version(display);
  if (params.versionGiven) return finish(0);
  // --outdated and --dry-run only change a command: alone they are a mistake,
  // not a request for the usage text.
  if (!params.commands.IsSet(CMD_HELP) && !params.commands.IsSet(kAnyCommandMask)) {
    if (params.outdated) {
      display.message(L::ERROR, "--outdated needs -D (list) or -G -U (update)");
      return fail(Cause::usage, "--outdated without -D or -U");
    }
    if (params.dryRun) {
      display.message(L::ERROR, "--dry-run is only for -G -U --outdated");
      return fail(Cause::usage, "--dry-run without --outdated");
    }
  }
  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommandMask)) {
    // Asked for, so on standard output (unless that holds the JSON document).
    _display_copyright(display);
    _display_usage(params.json ? stderr : stdout, params.logMaskGiven, params.helpGiven);
    return finish(0);
  }

  // A command that writes to a device runs only on a command line that was
  // read in full: a mistyped option must not quietly change what is sent.
  if (params.commands.IsSet(CMD_UPDATE) && !params.commands.IsSet(CMD_DISCOVER) && params.ignoredArguments) {
    display.message(L::ERROR, "Update refused: %u argument(s) of the command line were ignored; nothing was sent",
                    params.ignoredArguments);
    return fail(Cause::usage, "Update refused");
  }

  std::string storeDir = params.storeDir;
  if (storeDir.empty()) {
    char home[2048];
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      return fail(Cause::file_error, "No home directory");
    }
    storeDir = BuildPath(home, ".torvelin", nullptr);
  }
  storeDir = BuildPath(storeDir.c_str(), "updater", nullptr);
  params.storeDir = storeDir;
  if (aDirectory_Ensure(storeDir.c_str(), 0755) != aErrNone) {
    display.message(L::ERROR, "Could not find updater directory at %s: %s", aText_Escape(storeDir).c_str(),
                    strerror(errno));
    return fail(Cause::file_error, "No updater directory");
  }

  // Progress events come from the long runs: --outdated, a download (-G)
  // and an update (-U) of one device. A recovery draws its bar only, and
  // the other commands are quick: there --progress json is ignored, and
  // said so.
  std::unique_ptr<ProgressEvents> events;
  if (params.progressJson) {
    bool update = params.commands.IsSet(CMD_UPDATE) && params.transport != kTransportRecover;
    if (params.outdated || params.commands.IsSet(CMD_GET) || update)
      events.reset(new ProgressEvents(stderr));
    else
      display.message(L::ERROR, "Warning: ignored argument [--progress json] (only -G, -U and --outdated runs write "
                                "progress events; a recovery does not)");
  }

  Updater updater(params.serverUrl.c_str(), storeDir.c_str(), display);
  // The events of an update say whether it was confirmed: its report knows.
  if (params.json || events) updater.Set_Report(&doc);
  int status = 0;

  // Every out-of-date device: found as -D finds devices, then listed (-D) or
  // updated one after another (-G -U).
  if (params.outdated) {
    // The update needs -G: it downloads what it installs, as -G -U does.
    bool update = params.commands.IsSet(CMD_UPDATE) && params.commands.IsSet(CMD_GET) &&
                  !params.commands.IsSet(CMD_DISCOVER);
    if (!update && !params.commands.IsSet(CMD_DISCOVER)) {
      display.message(L::ERROR, "--outdated needs -D (list) or -G -U (update)");
      return fail(Cause::usage, "--outdated without -D or -U");
    }
    if (params.transport == kTransportRecover) {
      display.message(L::ERROR, "--outdated cannot be used with -t RECOVER");
      return fail(Cause::usage, "--outdated with -t RECOVER");
    }
    linkType type = params.transportGiven ? static_cast<linkType>(params.transport) : linkType(INVALID);
    const Cause before = display.cause();
    std::vector<DeviceInfo> devices = _discover(display, updater, params.routerSerialNumber, &type);
    // A routing device that is not there is not an empty network.
    if (display.cause() != before) return fail(Cause::not_found, "Routing device not found");
    FleetOptions options;
    options.jobs = params.jobs;
    options.routerSerial = params.routerSerialNumber;
    options.dryRun = params.dryRun;
    options.override = params.override;
    options.report = params.json;
    options.events = events.get();
    std::vector<FleetDevice> fleet = Fleet_Check(updater, display, devices, options);
    Json list = Json::array();
    if (!update) {
      displayOutdated(display, fleet);
      Json skipped = Json::array();
      for (const FleetDevice& f : fleet) {
        if (f.outdated) list.push_back(fleetObject(f, false, false));
        if (!f.problem.empty()) skipped.push_back(fleetObject(f, false, false));
      }
      doc["outdated"] = {{"transport", listTransport(type, devices)}, {"devices", list}, {"not_checked", skipped}};
      if (params.routerSerialNumber) doc["outdated"]["router_serial"] = hex8(params.routerSerialNumber);
      // A device whose latest build is not known may be out of date: the
      // list is only complete when every device was checked.
      if (!skipped.empty()) {
        display.fail(fleetCause(fleet), "%u of %u device(s) could not be checked", unsigned(skipped.size()),
                     unsigned(fleet.size()));
        return fail(Cause::devices_failed, "Devices not checked");
      }
      return finish(0);
    }
    unsigned failed = Fleet_Update(updater, display, fleet, options);
    displaySummary(display, fleet);
    for (const FleetDevice& f : fleet) list.push_back(fleetObject(f, true, params.routerSerialNumber != 0));
    unsigned skipped = Fleet_Count(fleet, "skipped");
    if (Interrupt::Requested()) {
      // The devices done, those stopped and those not started (the summary
      // above lists each).
      std::vector<std::string> serials;
      for (const FleetDevice& f : fleet)
        if (f.result == "interrupted") serials.push_back(hex8(f.device.spec.serialNumber));
      std::sort(serials.begin(), serials.end());
      std::string stopped;
      for (const std::string& serial : serials) stopped += (stopped.empty() ? "" : " ") + serial;
      Json stoppedList = serials;
      unsigned updated = Fleet_Count(fleet, "updated"), notStarted = Fleet_Count(fleet, "not started");
      doc["fleet"] = {{"transport", listTransport(type, devices)},
                      {"dry_run", params.dryRun},
                      {"devices", list},
                      {"failed", failed},
                      {"skipped", skipped},
                      {"updated", updated},
                      {"interrupted", stoppedList},
                      {"not_started", notStarted}};
      if (params.routerSerialNumber) doc["fleet"]["router_serial"] = hex8(params.routerSerialNumber);
      display.reset_cause();
      display.fail(Cause::interrupted, "Fleet update interrupted: %u device(s) updated, %s interrupted, %u not started",
                   updated, stopped.empty() ? "none" : stopped.c_str(), notStarted);
      Interrupt::MarkReported();
      return finish(1);
    }
    doc["fleet"] = {{"transport", listTransport(type, devices)}, {"dry_run", params.dryRun}, {"devices", list},
                    {"failed", failed}, {"skipped", skipped}};
    if (params.routerSerialNumber) doc["fleet"]["router_serial"] = hex8(params.routerSerialNumber);
    // A device someone else has is not a failure, but it was not updated
    // either: the run succeeds only when every out-of-date device was.
    if (failed || skipped) {
      // The document's message is this count, not one device's error.
      display.reset_cause();
      if (failed)
        display.fail(fleetCause(fleet), "%u of %u device(s) failed%s", failed, unsigned(fleet.size()),
                     skipped ? (", " + std::to_string(skipped) + " skipped").c_str() : "");
      else
        display.fail(skippedCause(fleet), "%u of %u device(s) skipped: held by another updater or program", skipped,
                     unsigned(fleet.size()));
      return fail(failed ? Cause::devices_failed : Cause::locked, failed ? "Devices failed" : "Devices skipped");
    }
    return finish(0);
  }
  if (params.dryRun) {
    display.message(L::ERROR, "--dry-run is only for -G -U --outdated");
    return fail(Cause::usage, "--dry-run without --outdated");
  }
  if (params.jobsGiven) {
    display.message(L::ERROR, "--jobs is only for -D --outdated and -G -U --outdated");
    return fail(Cause::usage, "--jobs without --outdated");
  }

  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    // The fingerprint is always read with the default recovery loader.
    if (!params.birdFile.empty()) {
      display.message(L::ERROR, "-N takes no -f: the fingerprint is read with the default recovery loader "
                                "(-f is for -U -t RECOVER)");
      return fail(Cause::usage, "-N with -f");
    }
    if (params.serialPort.empty()) {
      display.message(L::ERROR, "Must specify the serial port used for connecting");
      return fail(Cause::usage, "No serial port");
    }
    std::unique_ptr<UpdaterLock> portLock = updater.Lock_Port(params.serialPort);
    if (!portLock) return fail(Cause::locked, "Serial port not available");
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD, params.birdFile, params.baudRate, true)) {
      _display_fingerprint(display, fingerprint);
      doc["fingerprint"] = {{"port", params.serialPort},
                            {"words", {hex8(fingerprint.word[0]), hex8(fingerprint.word[1]),
                                       hex8(fingerprint.word[2]), hex8(fingerprint.word[3])}}};
    } else {
      display.message(L::ERROR, "Could not get Device Identifier");
      failure = Cause::no_answer;
      status = 1;
    }
    if (Interrupt::Requested()) return finish(1);
  }

  if (params.commands.IsSet(CMD_GET)) {
    if (params.serialNumber == 0) {
      display.message(L::ERROR, "-G must specify a specific device via -d");
      display.message(L::ERROR, "--help for usage information");
      return fail(Cause::usage, "No device");
    }
    display.message(L::INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
    if (params.buildNumber.empty()) {
      display.message(L::INFO, "No build specified");
      display.message(L::INFO, "Using Latest build");
    } else {
      display.message(L::INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
    }
    // The build asked for; null for the latest, not known until the server
    // names it.
    Json asked = buildValue(params.buildNumber);
    if (events) events->emit("download_started", params.serialNumber, {{"build", asked.is_number() ? asked : Json()}});
    unsigned build = updater.Download_Firmware(params.serialNumber, params.buildNumber, params.override, false);
    if (events && build) {
      events->emit("download_done", params.serialNumber, {{"build", build}, {"source", "server"}});
    } else if (events && !params.commands.IsSet(CMD_UPDATE)) {
      // Its last event; with -U the update's ends the run.
      events->emit("failed", params.serialNumber, {{"reason", eventReason(display, "download failed")}});
    }
    Json get = {{"serial", hex8(params.serialNumber)}, {"ok", build != 0}, {"build", nullptr}, {"file", nullptr}};
    if (build) {
      get["build"] = build;
      get["file"] = BuildPath(storeDir.c_str(), StoreFolderName(params.serialNumber).c_str(),
                              (std::to_string(build) + ".bird").c_str(), nullptr);
      params.buildNumber = std::to_string(build);
      status = 0;
    } else {
      failure = Cause::other;
      fallback = "Download failed";
      status = 1;
    }
    doc["get"] = get;
    if (Interrupt::Requested()) return finish(1);
  }

  if (params.commands.IsSet(CMD_DISCOVER)) {
    linkType type = (params.transportGiven && params.transport != kTransportRecover) ? static_cast<linkType>(params.transport) : linkType(INVALID);
    // Whatever an earlier command (-G) failed with is not the discovery's.
    const Cause before = display.cause();
    std::vector<DeviceInfo> devices = _discover(display, updater, params.routerSerialNumber, &type);
    if (display.cause() != before) return fail(Cause::not_found, "Routing device not found");
    _display_device_list(display, devices, type);
    Json list = Json::array();
    for (const DeviceInfo& d : devices) list.push_back(deviceObject(d));
    doc["discover"] = {{"transport", listTransport(type, devices)}, {"devices", list}};
    if (params.routerSerialNumber) doc["discover"]["router_serial"] = hex8(params.routerSerialNumber);
    return finish(0);
  }

  if (params.commands.IsSet(CMD_UPDATE)) {
    char* end = nullptr;
    unsigned build = _get_int_arg(params.buildNumber.c_str(), &end);
    updater.Set_UEIBytes_Load(params.useUEIBytes);
    bool ok;
    bool recover = params.transport == kTransportRecover;
    if (recover) {
      ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber, params.birdFile,
                                    params.override);
    } else if (params.serialNumber == 0) {
      display.message(L::ERROR, "Must specify the specific device to be updated");
      return fail(Cause::usage, "No device");
    } else {
      display.set_events(events.get(), params.serialNumber);
      ok = updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                   params.routerSerialNumber, params.override);
      display.set_events(nullptr, 0);
    }
    Json& u = doc["update"];
    if (events && !recover) {
      const Json& confirmed = u.contains("confirmed") ? u["confirmed"] : Json();
      if (!ok)
        events->emit("failed", params.serialNumber, {{"reason", eventReason(display, "update failed")}});
      else if (confirmed.is_object())
        events->emit("confirmed", params.serialNumber, {{"build", confirmed["build"]}, {"version", confirmed["version"]}});
      else
        events->emit("unconfirmed", params.serialNumber, {{"build", u.contains("build") ? u["build"] : Json()}});
    }
    if (params.routerSerialNumber) u["router_serial"] = hex8(params.routerSerialNumber);
    if (recover) u["port"] = params.serialPort;
    // The build it runs afterwards is known when the device confirmed it.
    unsigned now = 0;
    if (ok && u.contains("confirmed") && u["confirmed"].is_object()) now = u["confirmed"].value("build", 0u);
    completeUpdate(u, recover ? "RECOVER" : params.routerSerialNumber ? "ROUTED" : "DIRECT", params.serialNumber,
                   ok ? "updated" : Interrupt::Requested() ? "interrupted" : "failed", 0, now);
    if (!ok) return fail(Cause::other, recover ? "Recovery failed" : "Update failed");
    return finish(0);
  }

  if (params.commands.IsSet(CMD_LIST_BUILDS) || params.commands.IsSet(CMD_LIST_LOCAL)) {
    bool local = !params.commands.IsSet(CMD_LIST_BUILDS);
    if (params.serialNumber == 0) {
      display.message(L::ERROR, local ? "Error must supply a serial number for the List Local Builds command"
                                      : "Error must supply a serial number for the List Builds command");
      _display_usage(stderr, false, false);
      return fail(Cause::usage, "No device");
    }
    // A server that could not be asked is a failure; an empty list is not.
    bool listed = true;
    std::map<std::string, std::string> builds =
        local ? updater.Get_BuildListLocal(params.serialNumber) : updater.Get_BuildList(params.serialNumber, &listed);
    if (!listed) return fail(Cause::server_unreachable, "Server request failed");
    _display_builds(display, builds, params.serialNumber);
    doc["builds"] = {{"serial", hex8(params.serialNumber)},
                     {"source", local ? "store" : "server"},
                     {"builds", buildsArray(builds)}};
    return finish(0);
  }

  if (params.commands.IsSet(CMD_JWT)) {
    if (params.serialNumber == 0) {
      display.message(L::ERROR, "Error must supply a serial number for the Get JWT command");
      _display_usage(stderr, false, false);
      return fail(Cause::usage, "No device");
    }
    bool fetched = true;
    std::string jwt = updater.Get_JWT(params.serialNumber, &fetched);
    if (!fetched) return fail(Cause::server_unreachable, "Server request failed");
    _display_jwt(display, jwt);
    doc["jwt"] = {{"serial", hex8(params.serialNumber)}, {"token", jwt}};
    return finish(0);
  }

  // Store inspection runs only when none of the commands above did.
  if (params.commands.IsSet(CMD_CHECK)) {
    if (params.birdFile.empty()) {
      display.message(L::ERROR, "-C must specify the BIRD file to check via -f");
      display.message(L::ERROR, "--help for usage information");
      return fail(Cause::usage, "No image file");
    }
    if (!updater.Check_BirdFile(params.birdFile)) {
      failure = Cause::bad_image;
      fallback = "Not a valid image";
      status = 1;
    }
  }
  if (params.commands.IsSet(CMD_INFO)) {
    if (!updater.Show_DeviceInfo(params.serialNumber)) {
      failure = Cause::not_found;
      fallback = "No stored information";
      status = 1;
    } else if (params.serialNumber) {
      std::map<std::string, std::string> builds = updater.Get_BuildListLocal(params.serialNumber);
      _display_builds(display, builds, params.serialNumber);
      if (params.json && doc.contains("info") && !doc["info"]["devices"].empty())
        doc["info"]["devices"][0]["builds"] = buildsArray(builds);
    }
  }

  return finish(status);
}
