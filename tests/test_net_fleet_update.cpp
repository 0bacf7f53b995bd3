// -D --outdated and -G -U --outdated [--dry-run] end to end: device-sim with
// several simulated devices, the bundled update-server next to the updater in
// device-sim's namespace, and the updater run several times against the same
// devices, so that what one run changed is what the next one sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "UpdateServerFixture.h"
#include "UpdaterJson.h"
#include "UpdaterLock.h"

using Json = nlohmann::json;

namespace {

bool sHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the server, then "updater -i STORE -u SERVER ARGS" for each run, each
// run's output, error and status kept in OUT/NAME.{out,err,status} and the
// store's files after it in OUT/NAME.files.
const char kScript[] =
    "srv=$1 root=$2 upd=$3 store=$4 out=$5; shift 5\n"
    "\"$srv\" --root \"$root\" --port 0 >\"$out/server.out\" 2>/dev/null & pid=$!\n"
    "for i in $(seq 200); do grep -q listening \"$out/server.out\" && break; sleep 0.05; done\n"
    "port=$(sed -n 's|.*http://127\\.0\\.0\\.1:\\([0-9]*\\)/.*|\\1|p' \"$out/server.out\")\n"
    "for run in \"$@\"; do\n"
    "  name=${run%%:*}; args=${run#*:}\n"
    "  \"$upd\" -i \"$store\" -u 127.0.0.1:$port $args >\"$out/$name.out\" 2>\"$out/$name.err\"\n"
    "  echo $? >\"$out/$name.status\"\n"
    "  find \"$store\" -type f | sort >\"$out/$name.files\"\n"
    "done\n"
    "kill $pid; wait $pid; exit 0\n";

class FleetUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/firmware";
    store = dir.path() + "/store";
    out = dir.path() + "/out";
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", root, out}).status, 0);
    generic = dir.path() + "/generic.bird";
    RunResult r = RunProgram({BuildTreeProgram("birdtool"), "-o", generic, "--loader-pattern", "0x10000000:300",
                              "--flags", "2", "--firmware-pattern", "0x8000:3000", "--firmware-pattern", "0x9000:700",
                              "--serial-offsets", "0x8200:0x8220", "--build", "3001", "--version", "2.13.1",
                              "--serial", "FFFFFFFF", "--model", "VT-Gateway", "--descriptor", "2.13.1:3001:Fresh"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The server offers build 3001 (2.13.1) for each of these devices.
  void offer(const std::vector<std::string>& serials) {
    for (const std::string& s : serials) {
      ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", root + "/" + s}).status, 0);
      ASSERT_EQ(RunProgram({"/bin/cp", generic, root + "/" + s + "/3001.bird"}).status, 0);
    }
  }
  // device-sim with these devices; runs are "name:updater arguments".
  bool run(std::vector<std::string> devices, const std::vector<std::string>& runs) {
    devices.insert(devices.begin(), BuildTreeProgram("device-sim"));
    std::vector<std::string> tail = {"--", "/bin/sh", "-c", kScript, "sh", BuildTreeProgram("update-server"), root,
                                     BuildTreeProgram("updater"), store, out};
    devices.insert(devices.end(), tail.begin(), tail.end());
    devices.insert(devices.end(), runs.begin(), runs.end());
    RunResult r = RunProgram(devices, 240000);
    EXPECT_FALSE(r.timedOut);
    if (r.status == 125) return false;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return true;
  }
  std::string text(const std::string& name, const char* ext) { return ReadWholeFile(out + "/" + name + "." + ext); }
  int status(const std::string& name) { return std::atoi(text(name, "status").c_str()); }
  Json document(const std::string& name) {
    RunResult r;
    r.status = status(name);
    r.out = text(name, "out");
    r.err = text(name, "err");
    SCOPED_TRACE(name);
    return UpdaterDocument(r);
  }
  // serial -> device object of a document's list.
  static std::map<std::string, Json> bySerial(const Json& list) {
    std::map<std::string, Json> m;
    if (list.is_array())
      for (const Json& d : list) m[d.value("serial", "")] = d;
    return m;
  }

  TempDir dir;
  std::string root, store, out, generic;
};

TEST_F(FleetUpdate, ThreeUsbDevicesOneCurrentOneFailing) {
  offer({"40F5849A", "0BADCAFE", "1234ABCD"});
  // 40F5849A is out of date, 0BADCAFE runs the latest, 1234ABCD is out of
  // date but refuses every checksum of its second firmware unit.
  bool ran = run({"--usb", "--serial", "40F5849A", "--version", "2.10.4", "--build", "777", "--down", "100",
                  "--device", "--usb", "--serial", "0BADCAFE", "--version", "2.13.1", "--build", "3001", "--down",
                  "100", "--device", "--usb", "--serial", "1234ABCD", "--version", "2.10.0", "--build", "500",
                  "--down", "100", "--fault", "bad-sum=2:5"},
                 {"list:-D --outdated --json", "listtext:-D --outdated", "dry:-G -U --outdated --dry-run --json",
                  "fleet:-G -U --outdated", "after:-D --outdated --json", "again:-G -U --outdated --json",
                  "single:-G -U -d 40F5849A --json"});
  if (!ran) GTEST_SKIP() << "device-sim could not set up its devices";

  // The list: both older devices with both builds, not the current one.
  EXPECT_EQ(status("list"), 0) << text("list", "err");
  std::map<std::string, Json> listed = bySerial(document("list")["outdated"]["devices"]);
  ASSERT_EQ(listed.size(), 2u) << text("list", "out");
  EXPECT_EQ(listed["40F5849A"]["build"], 777);
  EXPECT_EQ(listed["40F5849A"]["latest_build"], 3001);
  EXPECT_EQ(listed["40F5849A"]["latest_version"], "2.13.1");
  EXPECT_EQ(listed["1234ABCD"]["build"], 500);
  EXPECT_EQ(text("listtext", "out").find("0BADCAFE"), std::string::npos) << text("listtext", "out");
  EXPECT_NE(text("listtext", "out").find("    40F5849A  2.10.4 (777)           2.13.1 (3001)\n"), std::string::npos)
      << text("listtext", "out");

  // The dry run says what it would do and touches nothing.
  EXPECT_EQ(status("dry"), 0) << text("dry", "err");
  std::map<std::string, Json> dry = bySerial(document("dry")["fleet"]["devices"]);
  EXPECT_EQ(dry["40F5849A"]["result"], "would update");
  EXPECT_EQ(dry["40F5849A"]["new_build"], 3001);
  EXPECT_EQ(dry["1234ABCD"]["result"], "would update");
  EXPECT_EQ(dry["0BADCAFE"]["result"], "current");
  EXPECT_NE(text("dry", "err").find("Would update device 40F5849A from build 777 to build 3001"), std::string::npos);
  EXPECT_EQ(text("dry", "err").find("Transferring"), std::string::npos);
  EXPECT_EQ(text("dry", "files"), text("listtext", "files"));

  // The fleet update: one updated and confirmed, one current, one failed
  // without stopping the others; one summary line each, status 1.
  EXPECT_EQ(status("fleet"), 1) << text("fleet", "err");
  std::string summary = text("fleet", "out");
  EXPECT_NE(summary.find("Device 40F5849A now runs version 2.13.1 build 3001\n"), std::string::npos) << summary;
  for (const char* line : {"    40F5849A  old build 777  new build 3001  updated\n",
                           "    0BADCAFE  old build 3001  new build 3001  current\n",
                           "    1234ABCD  old build 500  new build -  failed: Update of device 1234ABCD failed: checksum mismatch"})
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  EXPECT_NE(text("fleet", "err").find("1 of 3 device(s) failed\n"), std::string::npos) << text("fleet", "err");

  // Afterwards only the failed device is out of date.
  std::map<std::string, Json> after = bySerial(document("after")["outdated"]["devices"]);
  ASSERT_EQ(after.size(), 1u) << text("after", "out");
  EXPECT_EQ(after.count("1234ABCD"), 1u);

  // Its fault was for one session: the next fleet update installs it.
  EXPECT_EQ(status("again"), 0) << text("again", "err");
  Json again = document("again");
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["fleet"]["failed"], 0);
  std::map<std::string, Json> done = bySerial(again["fleet"]["devices"]);
  ASSERT_EQ(done.size(), 3u) << again;
  EXPECT_EQ(done["1234ABCD"]["result"], "updated");
  EXPECT_EQ(done["1234ABCD"]["old_build"], 500);
  EXPECT_EQ(done["1234ABCD"]["new_build"], 3001);
  EXPECT_EQ(done["1234ABCD"]["update"]["confirmed"], Json({{"version", "2.13.1"}, {"build", 3001}}));
  EXPECT_EQ(done["40F5849A"]["result"], "current");
  EXPECT_EQ(done["0BADCAFE"]["result"], "current");

  // A single -G -U: the download and the update in one document.
  EXPECT_EQ(status("single"), 0) << text("single", "err");
  Json single = document("single");
  EXPECT_EQ(single["get"]["build"], 3001);
  EXPECT_EQ(single["update"]["serial"], "40F5849A");
  EXPECT_EQ(single["update"]["build"], 3001);
  EXPECT_EQ(single["update"]["result"], "updated");
  EXPECT_EQ(single["update"]["confirmed"]["build"], 3001);
}

// The progress events of a run (each line of standard error that begins
// with '{', checked against the schema file) by serial number, in the order
// written.
std::map<std::string, std::vector<Json>> eventsBySerial(const std::string& err, size_t* lines) {
  std::map<std::string, std::vector<Json>> events;
  std::vector<Json> all = UpdaterProgressEvents(err);
  *lines = all.size();
  for (const Json& e : all) events[e["serial"].is_string() ? e["serial"].get<std::string>() : ""].push_back(e);
  return events;
}

std::vector<std::string> names(const std::vector<Json>& events) {
  std::vector<std::string> n;
  for (const Json& e : events) n.push_back(e["event"]);
  return n;
}

const Json* firstEvent(const std::vector<Json>& events, const std::string& name) {
  for (const Json& e : events)
    if (e["event"] == name) return &e;
  return nullptr;
}

// Four devices at once (--jobs 4) over TCP/IP: three out of date
// (one of them failing), one current. They are updated side by side, each
// under its lock and confirmed, the failure stops nobody, the image is
// fetched from the server once for all of them, and every step is a progress
// event. The next run finds the image in the store and downloads nothing.
TEST_F(FleetUpdate, FourDevicesAtOnceWithProgressEvents) {
  offer({"40F5849A", "0BADCAFE", "1234ABCD", "00C0FFEE"});
  // The reboots take 2 s: long enough that updates run one after another
  // could not overlap, whatever the machine's load.
  bool ran = run({"--netns", "--tcp", "--serial", "40F5849A", "--version", "2.10.4", "--build", "777", "--down",
                  "2000", "--device", "--tcp", "--serial", "0BADCAFE", "--version", "2.13.1", "--build", "3001",
                  "--device", "--tcp", "--serial", "1234ABCD", "--version", "2.10.0", "--build", "500", "--down",
                  "2000", "--fault", "bad-sum=2:5", "--device", "--tcp", "--serial", "00C0FFEE", "--version", "2.10.0",
                  "--build", "600", "--down", "2000"},
                 {"fleet:-t TCP -G -U --outdated --jobs 4 --progress json --json",
                  "again:-t TCP -G -U --outdated --jobs 4 --progress json"});
  if (!ran) GTEST_SKIP() << "device-sim could not set up its devices";

  EXPECT_EQ(status("fleet"), 1) << text("fleet", "err");
  Json doc = document("fleet");
  EXPECT_EQ(doc["fleet"]["failed"], 1);

  std::map<std::string, Json> done = bySerial(doc["fleet"]["devices"]);
  ASSERT_EQ(done.size(), 4u) << doc;
  for (const char* serial : {"40F5849A", "00C0FFEE"}) {
    EXPECT_EQ(done[serial]["result"], "updated") << serial << doc;
    EXPECT_EQ(done[serial]["update"]["confirmed"]["build"], 3001) << serial << doc;
  }
  EXPECT_EQ(done["0BADCAFE"]["result"], "current");
  EXPECT_EQ(done["1234ABCD"]["result"], "failed");
  EXPECT_EQ(done["1234ABCD"]["error"]["message"].get<std::string>().rfind("Update of device 1234ABCD failed", 0), 0u) << doc;

  size_t lines = 0;
  std::map<std::string, std::vector<Json>> events = eventsBySerial(text("fleet", "err"), &lines);
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(events.count(""), 0u) << "an event without a serial number";
  // Every device found and checked; each ends with exactly one final event.
  const std::map<std::string, std::string> final = {
      {"40F5849A", "confirmed"}, {"00C0FFEE", "confirmed"}, {"1234ABCD", "failed"}, {"0BADCAFE", "current"}};
  for (const auto& f : final) {
    const std::vector<Json>& e = events[f.first];
    SCOPED_TRACE(f.first);
    ASSERT_GE(e.size(), 3u) << text("fleet", "err");
    EXPECT_EQ(e[0]["event"], "found");
    EXPECT_EQ(e[1]["event"], "checked");
    EXPECT_EQ(e.back()["event"], f.second) << text("fleet", "err");
    for (size_t i = 1; i < e.size(); ++i)
      EXPECT_LE(e[i - 1]["time"].get<std::string>(), e[i]["time"].get<std::string>()) << "time goes back";
  }
  // The steps of an update in order, the transfer in bytes from 0 to all.
  for (const char* serial : {"40F5849A", "00C0FFEE", "1234ABCD"}) {
    SCOPED_TRACE(serial);
    std::vector<std::string> n = names(events[serial]);
    std::vector<std::string> steps;
    for (const std::string& name : n)
      if (name != "transfer" && (steps.empty() || steps.back() != name)) steps.push_back(name);
    std::vector<std::string> expected = {"found", "checked", "download_done", "loader_started", "firmware_started"};
    if (std::string(serial) != "1234ABCD") expected.insert(expected.end(), {"rebooting", "confirmed"});
    std::vector<std::string> got;
    for (const std::string& step : steps)
      if (step != "download_started") got.push_back(step);
    if (std::string(serial) == "1234ABCD") got.resize(std::min<size_t>(got.size(), expected.size()));
    EXPECT_EQ(got, expected);
    std::vector<Json> transfers;
    for (const Json& e : events[serial])
      if (e["event"] == "transfer") transfers.push_back(e);
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.front()["bytes"], 0);
    // Both firmware blocks with their address words: 3004 + 704 bytes.
    EXPECT_EQ(transfers.front()["total"], 3708);
    if (std::string(serial) != "1234ABCD") {
      EXPECT_EQ(transfers.back()["bytes"], 3708);
    }
  }
  // One download from the server for build 3001; the other devices stored
  // that same (generic) image.
  int fromServer = 0, downloads = 0;
  for (const char* serial : {"40F5849A", "00C0FFEE", "1234ABCD"}) {
    const Json* d = firstEvent(events[serial], "download_done");
    ASSERT_NE(d, nullptr) << serial;
    fromServer += (*d)["source"] == "server";
    downloads += firstEvent(events[serial], "download_started") != nullptr;
  }
  EXPECT_EQ(fromServer, 1);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(firstEvent(events["0BADCAFE"], "download_started"), nullptr);
  for (const char* serial : {"40F5849A", "00C0FFEE", "1234ABCD"})
    EXPECT_NE(text("fleet", "files").find("/" + std::string(serial) + "/3001.bird\n"), std::string::npos)
        << serial << text("fleet", "files");
  // Side by side: each updated device's transfer began before the other's
  // confirmation (run one after another, each would end with its 2 s reboot
  // before the next began).
  const Json* aStart = firstEvent(events["40F5849A"], "loader_started");
  const Json* bStart = firstEvent(events["00C0FFEE"], "loader_started");
  const Json* aEnd = firstEvent(events["40F5849A"], "confirmed");
  const Json* bEnd = firstEvent(events["00C0FFEE"], "confirmed");
  ASSERT_TRUE(aStart && bStart && aEnd && bEnd);
  EXPECT_LT((*aStart)["time"].get<std::string>(), (*bEnd)["time"].get<std::string>());
  EXPECT_LT((*bStart)["time"].get<std::string>(), (*aEnd)["time"].get<std::string>());

  // The next run: the failed device's fault was for one session; its image
  // is in the store from the first run and is not downloaded again. Lines of
  // the human report carry their device's serial number.
  EXPECT_EQ(status("again"), 0) << text("again", "err");
  std::map<std::string, std::vector<Json>> next = eventsBySerial(text("again", "err"), &lines);
  EXPECT_EQ(names(next["1234ABCD"]).back(), "confirmed");
  EXPECT_EQ(firstEvent(next["1234ABCD"], "download_started"), nullptr);
  const Json* stored = firstEvent(next["1234ABCD"], "download_done");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ((*stored)["source"], "store");
  std::string report = text("again", "out");
  EXPECT_NE(report.find("1234ABCD: Build 3001 is already in the store; not downloaded again\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("1234ABCD: Device 1234ABCD now runs version 2.13.1 build 3001\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("    1234ABCD  old build 500  new build 3001  updated\n"), std::string::npos) << report;
}

// Every kind of device a fleet meets, in the events of a listing and of a
// dry run: one out of date, one current, one in use, one that does not say
// its build (its INFO request for the build answered with an error) and one
// the server knows nothing of. Each is found (its build null when it could
// not be read, never 0), then checked or not checked with the reason, and
// the dry run ends each with its one final event; every line fits the
// schema file's event definition.
TEST_F(FleetUpdate, ProgressEventsOfDevicesThatCannotBeChecked) {
  offer({"40F5849A", "0BADCAFE", "00C0FFEE", "1234ABCD"});
  bool ran = run({"--netns", "--tcp", "--serial", "40F5849A", "--version", "2.10.4", "--build", "777", "--device",
                  "--tcp", "--serial", "0BADCAFE", "--version", "2.13.1", "--build", "3001", "--device", "--tcp",
                  "--serial", "00C0FFEE", "--fault", "in-use", "--device", "--tcp", "--serial", "1234ABCD", "--fault",
                  "error=73:255", "--device", "--tcp", "--serial", "0000BEEF", "--build", "900"},
                 {"list:-t TCP -D --outdated --jobs 4 --progress json",
                  "dry:-t TCP -G -U --outdated --dry-run --jobs 4 --progress json --json"});
  if (!ran) GTEST_SKIP() << "device-sim could not set up its devices";
  struct Expected {
    const char* serial;
    Json found;         // the build of its found event
    const char* check;  // its second event
    const char* last;   // its dry run's final event
  } expected[] = {
      {"40F5849A", 777, "checked", "would_update"},      {"0BADCAFE", 3001, "checked", "current"},
      {"00C0FFEE", nullptr, "not_checked", "skipped"},  {"1234ABCD", nullptr, "not_checked", "failed"},
      {"0000BEEF", 900, "not_checked", "failed"},
  };
  size_t lines = 0;
  std::map<std::string, std::vector<Json>> listed = eventsBySerial(text("list", "err"), &lines);
  std::map<std::string, std::vector<Json>> dry = eventsBySerial(text("dry", "err"), &lines);
  EXPECT_EQ(listed.size(), 5u) << text("list", "err");
  EXPECT_EQ(dry.size(), 5u) << text("dry", "err");
  // The device in use is refused (in use: skipped), or on a loaded machine
  // its refusal may come too late (no answer: failed); it says which.
  Json doc = document("dry");
  std::map<std::string, Json> dryDevices = bySerial(doc["fleet"]["devices"]);
  const bool busy = dryDevices["00C0FFEE"]["error"]["cause"] == "in_use";
  for (Expected e : expected) {
    if (std::string(e.serial) == "00C0FFEE" && !busy) e.last = "failed";
    SCOPED_TRACE(e.serial);
    for (auto* run : {&listed, &dry}) {
      const std::vector<Json>& events = (*run)[e.serial];
      ASSERT_GE(events.size(), 2u) << text("list", "err") << text("dry", "err");
      EXPECT_EQ(events[0]["event"], "found");
      EXPECT_EQ(events[0]["build"], e.found) << events[0];
      EXPECT_EQ(events[1]["event"], e.check) << events[1];
      if (std::string(e.check) == "checked") {
        EXPECT_EQ(events[1]["latest_build"], 3001);
      } else {
        EXPECT_FALSE(events[1].value("reason", "").empty()) << events[1];
      }
    }
    EXPECT_EQ(listed[e.serial].size(), 2u) << "a listing updates nothing";
    ASSERT_EQ(dry[e.serial].size(), 3u);
    EXPECT_EQ(dry[e.serial][2]["event"], e.last) << dry[e.serial][2];
  }
  EXPECT_EQ(dry["40F5849A"][2]["build"], 3001);
  EXPECT_EQ(dry["1234ABCD"][2]["reason"], "the device did not report its build");
  // A device in use is skipped, not failed.
  EXPECT_EQ(doc["fleet"]["failed"], busy ? 2 : 3) << doc;
  EXPECT_EQ(doc["fleet"]["skipped"], busy ? 1 : 0) << doc;
  if (busy) {
    EXPECT_EQ(dry["00C0FFEE"][2]["reason"], "in use by another program");
  }
}

// A single -G and -U write the events of their one device as a fleet run
// does: the download, the transfer in bytes, the reboot and the one final
// event. Commands whose runs write none say that --progress json is
// ignored.
TEST_F(FleetUpdate, SingleDownloadAndUpdateWriteProgressEvents) {
  offer({"40F5849A", "1234ABCD"});
  bool ran = run({"--netns", "--tcp", "--serial", "40F5849A", "--version", "2.10.4", "--build", "777", "--device",
                  "--tcp", "--serial", "1234ABCD", "--version", "2.10.0", "--build", "500", "--fault", "bad-sum=2:5"},
                 {"get:-G -d 40F5849A -b 3001 --progress json", "getlatest:-G -d 40F5849A --progress json",
                  "update:-t TCP -G -U -d 40F5849A --progress json --json",
                  "failing:-t TCP -G -U -d 1234ABCD --progress json", "list:-t TCP -D --progress json",
                  "recover:-U -t RECOVER -s /nonexistent/port --progress json"});
  if (!ran) GTEST_SKIP() << "device-sim could not set up its devices";
  const std::vector<std::string> update = {"download_started", "download_done", "loader_started",
                                           "firmware_started", "transfer",       "rebooting"};
  struct Case {
    const char* run;
    int status;
    const char* serial;
    std::vector<std::string> steps;  // the events before the last, transfers as one
    Json last;                       // the last event's members but serial and time
  } cases[] = {
      {"get", 0, "40F5849A", {"download_started"}, {{"event", "download_done"}, {"build", 3001}, {"source", "server"}}},
      {"getlatest", 0, "40F5849A", {"download_started"},
       {{"event", "download_done"}, {"build", 3001}, {"source", "server"}}},
      {"update", 0, "40F5849A", update, {{"event", "confirmed"}, {"build", 3001}, {"version", "2.13.1"}}},
      {"failing", 1, "1234ABCD", {"download_started", "download_done", "loader_started", "firmware_started", "transfer"},
       nullptr},
      {"list", 0, nullptr, {}, nullptr},
      {"recover", 1, nullptr, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    EXPECT_EQ(status(c.run), c.status) << text(c.run, "err");
    std::vector<Json> events = UpdaterProgressEvents(text(c.run, "err"));
    if (!c.serial) {
      EXPECT_TRUE(events.empty()) << text(c.run, "err");
      EXPECT_NE(text(c.run, "err").find("Warning: ignored argument [--progress json] (only -G, -U and --outdated runs "
                                        "write progress events; a recovery does not)\n"),
                std::string::npos)
          << text(c.run, "err");
      continue;
    }
    ASSERT_FALSE(events.empty()) << text(c.run, "err");
    std::vector<std::string> steps;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["serial"], c.serial) << events[i];
      std::string name = events[i]["event"];
      if (steps.empty() || steps.back() != name) steps.push_back(name);
    }
    EXPECT_EQ(steps, c.steps) << text(c.run, "err");
    Json last = events.back();
    EXPECT_EQ(last["serial"], c.serial);
    last.erase("serial");
    last.erase("time");
    if (c.last.is_null()) {
      EXPECT_EQ(last["event"], "failed") << last;
      EXPECT_EQ(last.value("reason", "").rfind("Update of device 1234ABCD failed", 0), 0u) << last;
    } else {
      EXPECT_EQ(last, c.last);
    }
    // -G asks for a build or for the latest, which only the server names.
    EXPECT_EQ(events[0]["build"], std::string(c.run) == "get" ? Json(3001) : Json()) << events[0];
    if (std::string(c.run) == "update") {
      Json transfer;
      for (const Json& e : events)
        if (e["event"] == "transfer") transfer = e;
      EXPECT_EQ(transfer["bytes"], 3708) << transfer;
      EXPECT_EQ(transfer["total"], 3708) << transfer;
      EXPECT_EQ(document("update")["update"]["confirmed"]["build"], 3001);
    }
  }
}

// Over TCP/IP (with a device in use that cannot be checked, which fails the
// listing and is skipped by the update, which then exits 1 all the same)
// and through a routing device: the same listing and update.
TEST_F(FleetUpdate, OverTcpIpAndThroughARoutingDevice) {
  offer({"40F5849A", "00C0FFEE", "52000010"});
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::string options;  // transport options of the updater
    const char* serial;   // the out-of-date device
    const char* transport;
    int status;  // of the list and of the fleet update
  } cases[] = {
      {"tcp",
       {"--netns", "--tcp", "--serial", "40F5849A", "--version", "2.10.4", "--build", "777", "--device", "--tcp",
        "--serial", "00C0FFEE", "--fault", "in-use"},
       "-t TCP",
       "40F5849A",
       "TCPIP",
       1},
      {"routed",
       {"--usb", "--serial", "52000001", "--address", "2", "--model", "3", "--module", "0x10", "--serial", "52000010",
        "--version", "2.10.4", "--build", "31", "--down", "100"},
       "-r 52000001",
       "52000010",
       "USB",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list = std::string(c.name) + "-list", fleet = std::string(c.name) + "-fleet";
    bool ran = run(c.devices, {list + ":-D --outdated --json " + c.options,
                               fleet + ":-G -U --outdated --json " + c.options});
    if (!ran) GTEST_SKIP() << "device-sim could not set up its devices";
    // A device that could not be checked may be out of date: the list
    // fails, naming why.
    EXPECT_EQ(status(list), c.status) << text(list, "err");
    Json listDoc = document(list);
    Json listed = listDoc["outdated"];
    if (c.status) {
      EXPECT_EQ(listDoc["error"]["cause"], "in_use") << listDoc;
      EXPECT_EQ(listDoc["error"]["message"], "1 of 2 device(s) could not be checked") << listDoc;
      EXPECT_TRUE(listed["not_checked"][0]["outdated"].is_null()) << listed;
    }
    ASSERT_EQ(listed["devices"].size(), 1u) << listed;
    EXPECT_EQ(listed["devices"][0]["serial"], c.serial);
    EXPECT_EQ(listed["devices"][0]["transport"], c.transport);
    EXPECT_EQ(listed["devices"][0]["latest_build"], 3001);

    EXPECT_EQ(status(fleet), c.status) << text(fleet, "err");
    Json doc = document(fleet);
    EXPECT_EQ(doc["ok"], c.status == 0);
    std::map<std::string, Json> done = bySerial(doc["fleet"]["devices"]);
    EXPECT_EQ(done[c.serial]["result"], "updated") << doc;
    EXPECT_EQ(done[c.serial]["update"]["confirmed"]["build"], 3001) << doc;
    if (c.status) {
      // The device in use is named with why it was not checked.
      EXPECT_EQ(listed["not_checked"][0]["serial"], "00C0FFEE") << listed;
      EXPECT_EQ(done["00C0FFEE"]["result"], "skipped");
      EXPECT_EQ(done["00C0FFEE"]["error"]["cause"], "in_use") << doc;
      EXPECT_EQ(done["00C0FFEE"]["error"]["message"].get<std::string>().rfind("Device in use.", 0), 0u) << doc;
      EXPECT_EQ(doc["error"]["cause"], "in_use") << doc;
      EXPECT_EQ(doc["error"]["message"], "1 of 2 device(s) skipped: held by another updater or program");
    } else {
      EXPECT_EQ(doc["fleet"]["router_serial"], "52000001");
    }
  }
}

// A device another updater is updating (its lock held by this test, as an
// updater with another store would hold it), and one another program has
// open, are skipped, not failed: named with who has them, counted apart,
// and the run ends with status 1 since not every out-of-date device was
// updated. The others are updated all the same. The first run works on the
// devices side by side (--jobs) and reports progress events, the second one
// after another and in words.
TEST_F(FleetUpdate, DevicesHeldElsewhereAreSkippedNotFailed) {
  offer({"40F5849A", "00C0FFEE", "0BADBEEF"});
  std::string holder, why;
  std::unique_ptr<UpdaterLock> held = UpdaterLock::AcquireDevice(0x00C0FFEE, &holder, &why);
  ASSERT_TRUE(held) << why;
  bool ran = run({"--usb", "--serial", "40F5849A", "--version", "2.10.4", "--build", "777", "--down", "100",
                  "--device", "--usb", "--serial", "00C0FFEE", "--version", "2.10.4", "--build", "777", "--down",
                  "100", "--device", "--usb", "--serial", "0BADBEEF", "--version", "2.10.4", "--build", "777",
                  "--fault", "in-use"},
                 {"fleet:-G -U --outdated --json -t USB --jobs 3 --progress json", "text:-G -U --outdated -t USB"});
  if (!ran) GTEST_SKIP() << "device-sim could not set up its devices";
  std::string pid = std::to_string(getpid());

  EXPECT_EQ(status("fleet"), 1) << text("fleet", "err");
  Json doc = document("fleet");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["fleet"]["failed"], 0) << doc;
  EXPECT_EQ(doc["fleet"]["skipped"], 2) << doc;
  EXPECT_EQ(doc["error"]["cause"], "locked") << doc;
  EXPECT_EQ(doc["error"]["message"], "2 of 3 device(s) skipped: held by another updater or program") << doc;
  std::map<std::string, Json> done = bySerial(doc["fleet"]["devices"]);
  EXPECT_EQ(done["40F5849A"]["result"], "updated") << doc;
  EXPECT_EQ(done["00C0FFEE"]["result"], "skipped") << doc;
  EXPECT_EQ(done["00C0FFEE"]["error"]["cause"], "locked") << doc;
  EXPECT_EQ(done["00C0FFEE"]["error"]["message"], "being updated by pid " + pid) << doc;
  EXPECT_EQ(done["00C0FFEE"]["new_build"], 777) << doc;
  EXPECT_EQ(done["0BADBEEF"]["result"], "skipped") << doc;
  EXPECT_EQ(done["0BADBEEF"]["error"]["cause"], "in_use") << doc;
  // Each skipped device ends with a skipped event saying who has it.
  std::map<std::string, Json> skippedEvents;
  for (const Json& event : UpdaterProgressEvents(text("fleet", "err")))
    if (event.value("event", "") == "skipped") skippedEvents[event.value("serial", "")] = event;
  ASSERT_EQ(skippedEvents.size(), 2u) << text("fleet", "err");
  EXPECT_EQ(skippedEvents["00C0FFEE"]["reason"], "being updated by pid " + pid) << text("fleet", "err");
  EXPECT_EQ(skippedEvents["0BADBEEF"]["reason"], "in use by another program") << text("fleet", "err");
  EXPECT_TRUE(skippedEvents["0BADBEEF"]["time"].is_string()) << text("fleet", "err");

  // In words: one summary line each, the count, and status 1.
  EXPECT_EQ(status("text"), 1) << text("text", "err");
  std::string summary = text("text", "out");
  for (std::string line : {std::string("    40F5849A  old build 3001  new build 3001  current\n"),
                           "    00C0FFEE  old build 777  new build 777  skipped: being updated by pid " + pid + "\n",
                           // Not read: its builds are not known.
                           std::string("    0BADBEEF  old build -  new build -  skipped: in use by another program\n")})
    EXPECT_TRUE(sHas(summary, line)) << line << "\n" << summary;
  EXPECT_TRUE(sHas(text("text", "err"), "2 of 3 device(s) skipped: held by another updater or program\n"))
      << text("text", "err");
  EXPECT_FALSE(sHas(text("text", "err"), "failed")) << text("text", "err");
}

// A signal during a fleet update: the device being updated stops between
// packets and says where it is left, the others are not started, and the
// summary (and with --json the document) lists each; the process ends by the
// signal. The images are large (some 130 KiB in 26-byte packets, each
// answered), so the first device's transfer is still going when the signal
// comes after its first progress line.
TEST_F(FleetUpdate, SignalStopsTheFleetAndListsDoneInterruptedAndNotStarted) {
  std::string big = dir.path() + "/big.bird";
  RunResult made = WriteLargeGatewayImage(big);
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* serial : {"40F5849A", "00C0FFEE"}) {
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", root + "/" + serial}).status, 0);
    ASSERT_EQ(RunProgram({"/bin/cp", big, root + "/" + serial + "/3001.bird"}).status, 0);
  }
  const std::string script =
      "srv=$1 root=$2 upd=$3 store=$4 out=$5 sig=$6; shift 6\n"
      "\"$srv\" --root \"$root\" --port 0 >\"$out/server.out\" 2>/dev/null & spid=$!\n"
      "for i in $(seq 200); do grep -q listening \"$out/server.out\" && break; sleep 0.05; done\n"
      "port=$(sed -n 's|.*http://127\\.0\\.0\\.1:\\([0-9]*\\)/.*|\\1|p' \"$out/server.out\")\n"
      "env --default-signal \"$upd\" -i \"$store\" -u 127.0.0.1:$port -G -U --outdated -t USB \"$@\" "
      ">\"$out/run.out\" 2>\"$out/run.err\" & pid=$!\n"
      "for i in $(seq 1200); do cat \"$out/run.out\" \"$out/run.err\" | grep -q 'Transferring firmware block 1 of' "
      "&& break; sleep 0.05; done\n"
      "kill -$sig $pid; wait $pid; echo $? >\"$out/run.status\"\n"
      "kill $spid; wait $spid; exit 0\n";
  // With --jobs 2 both devices are under way when the signal comes (or one
  // not started yet): each stops at its own next safe point.
  struct Case {
    const char* sig;
    int status;
    bool json;
    unsigned jobs;
  } cases[] = {{"INT", 130, true, 1}, {"TERM", 143, false, 1}, {"INT", 130, true, 2}};
  for (const Case& c : cases) {
    std::string name = std::string(c.sig) + (c.json ? "-json" : "") + "-jobs" + std::to_string(c.jobs);
    SCOPED_TRACE(name);
    std::string where = out + "/" + name;
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", where}).status, 0);
    std::vector<std::string> argv = {BuildTreeProgram("device-sim"), "--usb", "--serial", "40F5849A", "--version",
                                     "2.10.4", "--build", "777", "--down", "100", "--device", "--usb", "--serial",
                                     "00C0FFEE", "--version", "2.10.4", "--build", "777", "--down", "100",
                                     "--", "/bin/sh", "-c", script, "sh", BuildTreeProgram("update-server"), root,
                                     BuildTreeProgram("updater"), where + "/store", where, c.sig,
                                     "--jobs", std::to_string(c.jobs)};
    if (c.json) argv.push_back("--json");
    // The parallel run reports its progress events too.
    if (c.jobs > 1) argv.insert(argv.end(), {"--progress", "json"});
    RunResult r = RunProgram(argv, 240000);
    if (r.status == 125) GTEST_SKIP() << "device-sim could not set up its devices";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string printed = ReadWholeFile(where + "/run.out"), said = ReadWholeFile(where + "/run.err");
    EXPECT_EQ(ReadWholeFile(where + "/run.status"), std::to_string(c.status) + "\n") << said;
    // Every device the signal came in says where it is left (in a parallel
    // run its lines carry its serial number first).
    const std::string line = "Interrupted during the firmware transfer: device ";
    std::vector<std::string> stopped;
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) {
      std::string serial = said.substr(at + line.size(), 8);
      EXPECT_TRUE(sHas(said, line + serial + " waits in its loader; run the same command again to finish\n"))
          << said;
      // Named again in the summary, on standard error with --json.
      if (std::find(stopped.begin(), stopped.end(), serial) == stopped.end()) stopped.push_back(serial);
    }
    ASSERT_FALSE(stopped.empty()) << said;
    std::sort(stopped.begin(), stopped.end());
    std::vector<std::string> notStarted;
    for (const char* serial : {"00C0FFEE", "40F5849A"})
      if (!std::binary_search(stopped.begin(), stopped.end(), serial)) notStarted.push_back(serial);
    if (c.jobs == 1) {
      ASSERT_EQ(stopped.size(), 1u) << said;
    }
    std::string stoppedText = stopped[0] + (stopped.size() > 1 ? " " + stopped[1] : std::string());
    EXPECT_TRUE(sHas(said, "Fleet update interrupted: 0 device(s) updated, " + stoppedText + " interrupted, " +
                               std::to_string(notStarted.size()) + " not started\n"))
        << said;
    for (const std::string& other : notStarted) {
      EXPECT_FALSE(sHas(said, "Updating device " + other)) << said;
    }
    if (c.jobs > 1) {
      // Each device's last event says how it ended.
      std::map<std::string, std::string> last;
      for (const Json& event : UpdaterProgressEvents(said)) last[event.value("serial", "")] = event.value("event", "");
      for (const std::string& serial : stopped) EXPECT_EQ(last[serial], "interrupted") << said;
      for (const std::string& serial : notStarted) EXPECT_EQ(last[serial], "not_started") << said;
    }
    if (c.json) {
      RunResult run;
      run.status = c.status;
      run.out = printed;
      run.err = said;
      Json doc = UpdaterDocument(run);
      EXPECT_EQ(doc["ok"], false);
      EXPECT_EQ(doc["error"]["cause"], "interrupted") << doc;
      EXPECT_EQ(doc["error"]["message"], "Fleet update interrupted: 0 device(s) updated, " + stoppedText +
                                             " interrupted, " + std::to_string(notStarted.size()) + " not started")
          << doc;
      EXPECT_EQ(doc["fleet"]["interrupted"], Json(stopped)) << doc;
      EXPECT_EQ(doc["fleet"]["not_started"], notStarted.size()) << doc;
      EXPECT_EQ(doc["fleet"]["updated"], 0) << doc;
      ASSERT_EQ(doc["fleet"]["devices"].size(), 2u) << doc;
      std::map<std::string, Json> devices = bySerial(doc["fleet"]["devices"]);
      for (const std::string& serial : stopped) {
        EXPECT_EQ(devices[serial]["result"], "interrupted") << doc;
        // It waits in its loader: no build runs.
        EXPECT_TRUE(devices[serial]["new_build"].is_null()) << doc;
        EXPECT_EQ(devices[serial]["error"]["cause"], "interrupted") << doc;
      }
      for (const std::string& serial : notStarted) {
        EXPECT_EQ(devices[serial]["result"], "not started") << doc;
        EXPECT_EQ(devices[serial]["new_build"], 777) << doc;
      }
    } else {
      EXPECT_TRUE(sHas(printed, "Update summary:\n")) << printed;
      for (const std::string& serial : stopped) {
        EXPECT_TRUE(sHas(printed, "    " + serial + "  old build 777  new build -  interrupted: Interrupted during"))
            << printed;
      }
      for (const std::string& serial : notStarted) {
        EXPECT_TRUE(sHas(printed, "    " + serial + "  old build 777  new build 777  not started\n")) << printed;
      }
    }
  }
}

// A device another updater holds (this test process takes its machine-wide
// lock) while a parallel run works on it and two more: those two are updated
// side by side and confirmed; the held one is skipped, named with its
// holder's pid and left alone (no loader, no transfer), counted apart from
// failures, and it still runs its old build afterwards.
TEST_F(FleetUpdate, DeviceHeldByAnotherUpdaterDuringAParallelRunIsLeftAlone) {
  offer({"40F5849A", "00C0FFEE", "1234ABCD"});
  std::string holder, why;
  std::unique_ptr<UpdaterLock> held = UpdaterLock::AcquireDevice(0x00C0FFEE, &holder, &why);
  ASSERT_TRUE(held) << why;
  // The reboots take 2 s, so the two updates overlap only when they run side
  // by side.
  bool ran = run({"--netns", "--tcp", "--serial", "40F5849A", "--version", "2.10.4", "--build", "777", "--down",
                  "2000", "--device", "--tcp", "--serial", "00C0FFEE", "--version", "2.10.0", "--build", "600",
                  "--down", "2000", "--device", "--tcp", "--serial", "1234ABCD", "--version", "2.10.0", "--build",
                  "500", "--down", "2000"},
                 {"fleet:-t TCP -G -U --outdated --jobs 3 --progress json --json", "after:-t TCP -D --outdated --json"});
  if (!ran) GTEST_SKIP() << "device-sim could not set up its devices";
  const std::string heldBy = "being updated by pid " + std::to_string(getpid());

  // Not every out-of-date device was updated: status 1, though none failed.
  EXPECT_EQ(status("fleet"), 1) << text("fleet", "err");
  Json doc = document("fleet");
  EXPECT_EQ(doc["fleet"]["failed"], 0) << doc;
  EXPECT_EQ(doc["fleet"]["skipped"], 1) << doc;
  EXPECT_EQ(doc["error"]["cause"], "locked") << doc;
  std::map<std::string, Json> done = bySerial(doc["fleet"]["devices"]);
  for (const char* serial : {"40F5849A", "1234ABCD"}) {
    EXPECT_EQ(done[serial]["result"], "updated") << serial << doc;
    EXPECT_EQ(done[serial]["update"]["confirmed"]["build"], 3001) << serial << doc;
  }
  EXPECT_EQ(done["00C0FFEE"]["result"], "skipped") << doc;
  EXPECT_EQ(done["00C0FFEE"]["error"]["cause"], "locked") << doc;
  EXPECT_EQ(done["00C0FFEE"]["error"]["message"], heldBy) << doc;
  EXPECT_EQ(done["00C0FFEE"]["new_build"], 600) << doc;

  size_t lines = 0;
  std::map<std::string, std::vector<Json>> events = eventsBySerial(text("fleet", "err"), &lines);
  std::vector<std::string> heldEvents = names(events["00C0FFEE"]);
  ASSERT_FALSE(heldEvents.empty()) << text("fleet", "err");
  for (const char* step : {"loader_started", "firmware_started", "transfer", "rebooting"})
    EXPECT_EQ(std::count(heldEvents.begin(), heldEvents.end(), step), 0) << step << text("fleet", "err");
  EXPECT_EQ(events["00C0FFEE"].back()["event"], "skipped") << text("fleet", "err");
  EXPECT_EQ(events["00C0FFEE"].back()["reason"], heldBy) << text("fleet", "err");
  EXPECT_EQ(text("fleet", "err").find("00C0FFEE: Transferring"), std::string::npos) << text("fleet", "err");
  // The other two side by side: each began its transfer before the other
  // was confirmed.
  const Json* aStart = firstEvent(events["40F5849A"], "loader_started");
  const Json* bStart = firstEvent(events["1234ABCD"], "loader_started");
  const Json* aEnd = firstEvent(events["40F5849A"], "confirmed");
  const Json* bEnd = firstEvent(events["1234ABCD"], "confirmed");
  ASSERT_TRUE(aStart && bStart && aEnd && bEnd) << text("fleet", "err");
  EXPECT_LT((*aStart)["time"].get<std::string>(), (*bEnd)["time"].get<std::string>());
  EXPECT_LT((*bStart)["time"].get<std::string>(), (*aEnd)["time"].get<std::string>());

  // The held device still runs what it ran; the others are current.
  std::map<std::string, Json> after = bySerial(document("after")["outdated"]["devices"]);
  ASSERT_EQ(after.size(), 1u) << text("after", "out");
  EXPECT_EQ(after["00C0FFEE"]["build"], 600) << text("after", "out");
}

}  // namespace
