// Several host processes on the emulated USB bus, as with real usbfs: a
// process that holds a device keeps its interface, so another opener gets
// "busy"; a process killed in the middle of a transfer takes its claim and its
// transfers with it, and the next process finds the device free. The
// updater's -U falls back to TCP/IP when USB fails, so this runs as a
// test_net_* executable, in a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ApiSimFixture.h"
#include "Subprocess.h"

namespace {

bool sHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UsbClients : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(sim.serve(&why)) << why;
    node.attach(sim.device, SimNode::Hooks());
    store = dir.path() + "/store";
  }
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    sim.destroyLink();
    node.detach();
  }
  // -D over USB in a process of its own; bounded, so a hang shows as a failure.
  RunResult discover() {
    return RunProgram({BuildTreeProgram("updater"), "-i", store, "-D", "-t", "USB"}, 60000);
  }
  // The report line of the device, empty when it is missing.
  static std::string deviceLine(const std::string& out) {
    size_t at = out.find("    40F5849A  ");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
  }

  SimLink sim{SimTransport::kUsb};  // the device 40F5849A at address 4
  SimNode node{ApiSim::DefaultModule()};
  TempDir dir;
  std::string store;
  pid_t child = -1;
};

// This process holds the device through a link; a second process's -D finds
// it busy, then, once the link is closed, finds it free.
TEST_F(UsbClients, ADeviceHeldByAnotherProcessIsReportedInUse) {
  ASSERT_NE(sim.connect(), 0u);
  RunResult r = discover();
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_TRUE(sHas(deviceLine(r.out), "Device in use.")) << r.out << r.err;
  // The holder still talks to its device.
  EXPECT_EQ(AskDevice(sim.id, sim.device.config().address, {0x5F, 0}, {0x5F, 0}).size(), 6u);

  sim.destroyLink();
  r = discover();
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string line = deviceLine(r.out);
  EXPECT_FALSE(line.empty()) << r.out << r.err;
  EXPECT_FALSE(sHas(line, "Error")) << r.out << r.err;
}

// An updater killed while it sends an image over USB leaves no trace on the
// bus: the next -D completes and reads the device.
TEST_F(UsbClients, AClientKilledMidTransferLeavesTheDeviceFree) {
  std::string image = dir.path() + "/big.bird";
  RunResult made = RunProgram({BuildTreeProgram("birdtool"), "-o", image, "--loader-pattern", "0x10000000:200000",
                               "--flags", "2", "--firmware-pattern", "0x8000:3000", "--serial-offsets",
                               "0x8200:0x8220", "--build", "3001", "--version", "2.13.1", "--serial", "FFFFFFFF",
                               "--model", "VT-Gateway", "--descriptor", "2.13.1:3001:Fresh"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto upgradePackets = [this] {
    uint64_t n = 0;
    for (const SimPacket& p : sim.device.received())
      if (!p.data.empty() && p.data[0] == 0x5F) ++n;
    return n;
  };
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    ExecProgram({BuildTreeProgram("updater"), "-i", store, "-U", "-d", "40F5849A", "-f", image});
  }
  // Well into the loader's blocks: the updater has transfers in flight.
  ASSERT_TRUE(sim.device.waitFor([&] { return upgradePackets() >= 50; }, 30000));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  child = -1;

  RunResult r = discover();
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string line = deviceLine(r.out);
  EXPECT_FALSE(line.empty()) << r.out << r.err;
  EXPECT_FALSE(sHas(line, "Error")) << r.out << r.err;
}

// Updates over the emulated bus, one after the other beside a busy loop that
// takes a core: each is exact at the first try (no retry of any unit).
// Two images of different builds take turns, so each update has work to do.
TEST_F(UsbClients, UpdatesInARowEachSucceedWithoutARetry) {
  std::string images[2];
  for (int i = 0; i < 2; ++i) {
    images[i] = dir.path() + "/image" + std::to_string(i) + ".bird";
    std::string build = std::to_string(3001 + i);
    RunResult made = RunProgram({BuildTreeProgram("birdtool"), "-o", images[i], "--loader-pattern",
                                 "0x10000000:300", "--flags", "2", "--firmware-pattern", "0x8000:200000",
                                 "--serial-offsets", "0x8200:0x8220", "--build", build, "--version", "2.13.1",
                                 "--serial", "FFFFFFFF", "--model", "VT-Gateway", "--descriptor",
                                 "2.13.1:" + build + ":Fresh"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const int kUpdates = 2;
  std::vector<RunResult> results;
  for (int i = 0; i < kUpdates; ++i)
    results.push_back(
        RunProgram({BuildTreeProgram("updater"), "-i", store, "-U", "-d", "40F5849A", "-f", images[i % 2]}, 240000));
  stop = true;
  busy.join();
  for (int i = 0; i < kUpdates; ++i) {
    const RunResult& r = results[size_t(i)];
    EXPECT_EQ(r.status, 0) << "update " << i << ":\n" << r.out << r.err;
    EXPECT_FALSE(sHas(r.out + r.err, "Retry")) << "update " << i << ":\n" << r.out << r.err;
  }
}

}  // namespace
