// The display a parallel fleet run shares between its workers: lines of
// several devices written at once stay whole and carry their device's serial
// number, each device keeps its own first error, and progress events are one
// JSON object per line with the device's serial number and a time stamp,
// transfer events thinned out but never losing the first and last. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CLI_Display.h"
#include "FleetDisplay.h"
#include "ProgressEvents.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"
#include "WorkerPool.h"

using Json = nlohmann::json;

namespace {

// Points standard output and standard error at files while it lives.
class Captured {
 public:
  explicit Captured(const std::string& dir) : outPath(dir + "/out"), errPath(dir + "/err") {
    fflush(stdout);
    fflush(stderr);
    savedOut = dup(1);
    savedErr = dup(2);
    FILE* o = fopen(outPath.c_str(), "w");
    FILE* e = fopen(errPath.c_str(), "w");
    dup2(fileno(o), 1);
    dup2(fileno(e), 2);
    fclose(o);
    fclose(e);
  }
  ~Captured() { restore(); }
  void restore() {
    if (savedOut < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    savedOut = savedErr = -1;
  }
  std::string outPath, errPath;

 private:
  int savedOut = -1, savedErr = -1;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    v.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

TEST(FleetDisplay, WorkersShareOneConsoleAndEventStream) {
  TempDir dir;
  const unsigned kDevices = 6, kLines = 150;
  const uint64_t kTotal = 100000;
  std::vector<std::string> firstErrors(kDevices);
  {
    Captured captured(dir.path());
    CLI_Display console;
    std::string eventsPath = dir.path() + "/events";
    FILE* eventsFile = fopen(eventsPath.c_str(), "w");
    ASSERT_NE(eventsFile, nullptr);
    {
      ProgressEvents events(eventsFile);
      FleetConsole fleet(console, &events, true, kDevices);
      RunOnWorkers(kDevices, kDevices, [&](size_t i) {
        DeviceDisplay d(fleet, i, 0x51000000u + unsigned(i));
        d.update_step(UpdaterDisplayInterface::STEP_FIRMWARE);
        for (unsigned k = 0; k < kLines; ++k) {
          d.message(UpdaterDisplayInterface::INFO, "line %u of device %zu", k, i);
          if (k == 10) d.message(UpdaterDisplayInterface::ERROR, "Warning: not an error of device %zu", i);
          if (k == 20 + i) d.message(UpdaterDisplayInterface::ERROR, "first error of device %zu", i);
          if (k == 30 + i) d.message(UpdaterDisplayInterface::ERROR, "second error of device %zu", i);
          // Progress bars and spinners give way to the fleet's bar.
          d.update_progress(double(k) / kLines, nullptr);
          d.update_spinner(true, "Verifying Update");
          d.transfer_bytes(kTotal * k / (kLines - 1), kTotal);
        }
        d.update_step(UpdaterDisplayInterface::STEP_REBOOTING);
        d.event("confirmed", {{"build", 3001}});
        d.finished();
        firstErrors[i] = d.first_error();
      });
    }
    fclose(eventsFile);
    captured.restore();

    // Every line whole, prefixed, and each device's lines in its order.
    std::map<std::string, unsigned> next;
    for (const std::string& line : lines(ReadWholeFile(captured.outPath))) {
      unsigned serial = 0, k = 0;
      size_t device = 0;
      ASSERT_EQ(sscanf(line.c_str(), "%8X: line %u of device %zu", &serial, &k, &device), 3) << line;
      EXPECT_EQ(serial, 0x51000000u + device) << line;
      char key[16];
      snprintf(key, sizeof key, "%08X", serial);
      EXPECT_EQ(next[key]++, k) << line;
    }
    EXPECT_EQ(next.size(), size_t(kDevices));
    for (const auto& n : next) EXPECT_EQ(n.second, kLines) << n.first;
    std::vector<std::string> err = lines(ReadWholeFile(captured.errPath));
    EXPECT_EQ(err.size(), size_t(3 * kDevices));
    for (const std::string& line : err) EXPECT_EQ(line.compare(0, 4, "5100"), 0) << line;
    // The console keeps every device's errors (warnings left out), prefixed.
    EXPECT_EQ(console.errors().size(), size_t(2 * kDevices));

    // Events: one object per line; per device in order, transfers thinned
    // out (the loop above is far faster than one per period) but with the
    // first at 0 and the last at the total.
    std::map<std::string, std::vector<Json>> byDevice;
    for (const std::string& line : lines(ReadWholeFile(eventsPath))) {
      Json e = Json::parse(line);  // throws, and fails the test, on a broken line
      ASSERT_TRUE(e["serial"].is_string()) << line;
      EXPECT_EQ(e["time"].get<std::string>().size(), 24u) << line;
      byDevice[e["serial"]].push_back(e);
    }
    ASSERT_EQ(byDevice.size(), size_t(kDevices));
    for (const auto& d : byDevice) {
      SCOPED_TRACE(d.first);
      const std::vector<Json>& e = d.second;
      ASSERT_GE(e.size(), 5u);
      EXPECT_EQ(e.front()["event"], "firmware_started");
      EXPECT_EQ(e[1]["event"], "transfer");
      EXPECT_EQ(e[1]["bytes"], 0);
      EXPECT_EQ(e[e.size() - 3]["event"], "transfer");
      EXPECT_EQ(e[e.size() - 3]["bytes"], kTotal);
      EXPECT_EQ(e[e.size() - 2]["event"], "rebooting");
      EXPECT_EQ(e.back()["event"], "confirmed");
      EXPECT_LT(e.size(), size_t(kLines / 2));
    }
  }
  for (unsigned i = 0; i < kDevices; ++i)
    EXPECT_EQ(firstErrors[i], "first error of device " + std::to_string(i));
}

// The pool runs every task exactly once, on no more threads than asked.
TEST(FleetDisplay, WorkerPoolRunsEachTaskOnce) {
  for (unsigned workers : {1u, 3u, 64u}) {
    std::vector<int> runs(40, 0);
    std::mutex lock;
    std::map<std::thread::id, int> threads;
    RunOnWorkers(runs.size(), workers, [&](size_t i) {
      std::lock_guard<std::mutex> guard(lock);
      runs[i]++;
      threads[std::this_thread::get_id()]++;
    });
    for (int r : runs) EXPECT_EQ(r, 1) << workers;
    EXPECT_LE(threads.size(), size_t(workers));
  }
}

}  // namespace
