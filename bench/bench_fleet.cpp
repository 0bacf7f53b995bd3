// A fleet update against one device, in the same run: device-sim puts
// simulated devices on the emulated USB bus, the bundled update server
// offers each a newer build, and the updater runs "-D" and then
// "-G -U --outdated --jobs N" with N the number of devices. Each round times
// one device alone and the whole fleet, alternating, and the figure is the
// fleet's time over the single device's (the goal: 8 devices within 2x one).
// The discovery (-D) times are given the same way. Every device reboots for
// --down ms after its update, which is what dominates a real update too.
// The devices are on TCP/IP in device-sim's network namespace by default, or
// on the emulated USB bus with "usb".
// The update runs with --progress json, and the events say where its time
// goes: each device's phases (from the updater's start to its found event,
// then to checked, download_done, loader_started, firmware_started,
// rebooting and confirmed, and from the last confirmation to the exit) are
// printed for the one device and, as median and slowest, for the fleet.
// "loader, restart" is the loader's blocks, its start and, over USB, the
// device leaving the bus and being found again; "firmware transfer" ends
// when the device is told to reboot.
//   bench_fleet [devices (8)] [rounds (1)] [down ms (1500)] [tcp|usb]
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string sBuildDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, size_t(n));
  exe = exe.substr(0, exe.rfind('/'));  // build/bench
  return exe.substr(0, exe.rfind('/'));
}

std::string sQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void sFail(const std::string& what) {
  fprintf(stderr, "bench_fleet: %s\n", what.c_str());
  exit(1);
}

// The phases of one device's part of a fleet update, each ending with the
// event named (the first "start" from the updater's start).
const char* const kPhaseEvents[] = {"found", "checked", "download_done", "loader_started", "firmware_started",
                                    "rebooting", "confirmed"};
const char* const kPhaseNames[] = {"start and discovery",   "server check",      "image",
                                   "lock, connect, checks", "loader, restart",   "firmware transfer",
                                   "reboot, confirmation"};
constexpr size_t kPhases = sizeof kPhaseEvents / sizeof kPhaseEvents[0];

struct Times {
  double discoverMs = 0;
  double updateMs = 0;
  std::vector<std::vector<double>> phases;  // per device, kPhases + 1 (the last: confirmed to exit)
};

// An event's time stamp ("2026-12-14T00:32:40.227Z") in ms since the epoch;
// -1 when it does not read as one.
double sEventMs(const std::string& stamp) {
  struct tm t = {};
  int ms = 0;
  if (sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
             &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return double(timegm(&t)) * 1000.0 + ms;
}

// Each device's phases from the progress events in the update's output;
// startMs and endMs are the updater's start and exit.
std::vector<std::vector<double>> sPhases(const std::string& output, double startMs, double endMs) {
  std::map<std::string, std::map<std::string, double>> at;  // serial -> event -> first time
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || !e["serial"].is_string() || !e["event"].is_string() || !e["time"].is_string()) continue;
    std::map<std::string, double>& device = at[e["serial"].get<std::string>()];
    device.emplace(e["event"].get<std::string>(), sEventMs(e["time"].get<std::string>()));
  }
  double lastConfirmed = startMs;
  for (auto& d : at) lastConfirmed = std::max(lastConfirmed, d.second.count("confirmed") ? d.second["confirmed"] : 0);
  std::vector<std::vector<double>> phases;
  for (auto& d : at) {
    std::vector<double> p;
    double from = startMs;
    for (const char* name : kPhaseEvents) {
      auto it = d.second.find(name);
      if (it == d.second.end()) break;
      p.push_back(it->second - from);
      from = it->second;
    }
    if (p.size() != kPhases) continue;  // not a whole update: not counted
    p.push_back(endMs - lastConfirmed);
    phases.push_back(p);
  }
  return phases;
}

// Runs the server and the updater inside device-sim with `count` devices,
// each out of date; returns how long -D and the fleet update took.
Times sRun(const std::string& build, const std::string& work, unsigned count, unsigned downMs, bool usb) {
  std::string root = work + "/firmware", store = work + "/store-" + std::to_string(count);
  std::string timing = work + "/timing";
  std::string cmd = "rm -rf " + sQuote(store) + " " + sQuote(timing) + " && " + sQuote(build + "/device-sim");
  if (!usb) cmd += " --netns";
  for (unsigned i = 0; i < count; ++i) {
    char serial[16];
    snprintf(serial, sizeof serial, "5100%04X", i + 1);
    cmd += std::string(i ? " --device" : "") + (usb ? " --usb" : " --tcp") + " --serial " + serial +
           " --version 2.10.4 --build 777 --down " + std::to_string(downMs);
  }
  std::string script =
      "srv=$1 root=$2 upd=$3 store=$4 timing=$5 jobs=$6 type=$7\n"
      "\"$srv\" --root \"$root\" --port 0 >\"$timing.server\" 2>/dev/null & pid=$!\n"
      "for i in $(seq 200); do grep -q listening \"$timing.server\" && break; sleep 0.05; done\n"
      "port=$(sed -n 's|.*http://127\\.0\\.0\\.1:\\([0-9]*\\)/.*|\\1|p' \"$timing.server\")\n"
      "t0=$(date +%s%N)\n"
      "\"$upd\" -i \"$store\" -u 127.0.0.1:$port -D -t $type >\"$timing.discover\" 2>&1\n"
      "t1=$(date +%s%N)\n"
      "\"$upd\" -i \"$store\" -u 127.0.0.1:$port -t $type -G -U --outdated --jobs $jobs --progress json "
      ">\"$timing.update\" 2>&1; st=$?\n"
      "t2=$(date +%s%N)\n"
      "echo $(( (t1 - t0) / 1000000 )) $(( (t2 - t1) / 1000000 )) $st $(( t1 / 1000000 )) >\"$timing\"\n"
      "kill $pid; wait $pid; exit 0\n";
  cmd += " -- /bin/sh -c " + sQuote(script) + " sh " + sQuote(build + "/update-server") + " " + sQuote(root) + " " +
         sQuote(build + "/updater") + " " + sQuote(store) + " " + sQuote(timing) + " " + std::to_string(count) +
         (usb ? " USB" : " TCP") + " >" + sQuote(work + "/sim.log") + " 2>&1";
  int rc = system(cmd.c_str());
  if (rc != 0) sFail("device-sim failed (" + std::to_string(rc) + "); see " + work + "/sim.log");
  std::ifstream in(timing);
  long discover = -1, update = -1;
  int status = -1;
  double startMs = -1;
  in >> discover >> update >> status >> startMs;
  if (discover < 0 || update < 0) sFail("no timing from the run; see " + work);
  if (status != 0) sFail("the fleet update of " + std::to_string(count) + " device(s) failed; see " + timing + ".update");
  std::ifstream report(timing + ".update");
  std::stringstream text;
  text << report.rdbuf();
  size_t updated = 0;
  for (size_t at = text.str().find("  updated\n"); at != std::string::npos; at = text.str().find("  updated\n", at + 1))
    ++updated;
  if (updated != count) sFail("not every device was updated; see " + timing + ".update");
  return {double(discover), double(update), sPhases(text.str(), startMs, startMs + double(update))};
}

double sMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  unsigned devices = argc > 1 ? unsigned(atoi(argv[1])) : 8;
  int rounds = argc > 2 ? atoi(argv[2]) : 1;
  unsigned downMs = argc > 3 ? unsigned(atoi(argv[3])) : 1500;
  bool usb = argc > 4 && std::string(argv[4]) == "usb";
  if (devices < 1 || devices > 64 || rounds < 1) {
    fprintf(stderr, "usage: bench_fleet [devices 1-64] [rounds] [down ms]\n");
    return 1;
  }
  std::string build = sBuildDir();
  char work[] = "/tmp/bench_fleet.XXXXXX";
  if (!mkdtemp(work)) sFail("no temporary folder");
  std::string root = std::string(work) + "/firmware";
  std::string image = std::string(work) + "/generic.bird";
  std::string make = sQuote(build + "/birdtool") + " -o " + sQuote(image) +
                     " --loader-pattern 0x10000000:300 --flags 2 --firmware-pattern 0x8000:30000"
                     " --serial-offsets 0x8200:0x8220 --build 3001 --version 2.13.1 --serial FFFFFFFF"
                     " --model VT-Gateway --descriptor 2.13.1:3001:Fresh >/dev/null";
  if (system(make.c_str()) != 0) sFail("birdtool failed");
  for (unsigned i = 0; i < devices; ++i) {
    char serial[16];
    snprintf(serial, sizeof serial, "5100%04X", i + 1);
    std::string dir = root + "/" + serial;
    std::string cp = "mkdir -p " + sQuote(dir) + " && cp " + sQuote(image) + " " + sQuote(dir + "/3001.bird");
    if (system(cp.c_str()) != 0) sFail("cannot set up the server's folder");
  }
  std::vector<double> update, discover;
  std::vector<std::vector<double>> onePhases, fleetPhases;  // every device of every round
  for (int r = 0; r < rounds; ++r) {
    Times one = sRun(build, work, 1, downMs, usb);
    Times many = sRun(build, work, devices, downMs, usb);
    onePhases.insert(onePhases.end(), one.phases.begin(), one.phases.end());
    fleetPhases.insert(fleetPhases.end(), many.phases.begin(), many.phases.end());
    update.push_back(many.updateMs / one.updateMs);
    discover.push_back(many.discoverMs / one.discoverMs);
    printf("round %d: one device: -D %.0f ms, update %.0f ms; %u devices (--jobs %u): -D %.0f ms, update %.0f ms\n",
           r + 1, one.discoverMs, one.updateMs, devices, devices, many.discoverMs, many.updateMs);
  }
  printf("fleet update over %s, %u devices with --jobs %u against one device: %.2fx (median of %d round(s); goal 2x)\n",
         usb ? "USB" : "TCP/IP", devices, devices, sMedian(update), rounds);
  printf("discovery (-D -t %s), %u devices against one: %.2fx\n", usb ? "USB" : "TCP", devices, sMedian(discover));
  // Where the time goes, per device and phase: the single device's median
  // against the fleet's median and slowest device.
  if (!onePhases.empty() && !fleetPhases.empty()) {
    printf("phases of the update, ms: one device | %u devices: median, slowest\n", devices);
    for (size_t k = 0; k <= kPhases; ++k) {
      std::vector<double> a, b;
      for (const auto& p : onePhases) a.push_back(p[k]);
      for (const auto& p : fleetPhases) b.push_back(p[k]);
      printf("  %-30s %8.0f | %8.0f %8.0f\n", k < kPhases ? kPhaseNames[k] : "last confirmation to exit",
             sMedian(a), sMedian(b), *std::max_element(b.begin(), b.end()));
    }
  } else {
    printf("phases of the update: no whole update in the progress events\n");
  }
  std::string clean = "rm -rf " + sQuote(work);
  if (system(clean.c_str()) != 0) fprintf(stderr, "bench_fleet: could not remove %s\n", work);
  return 0;
}
