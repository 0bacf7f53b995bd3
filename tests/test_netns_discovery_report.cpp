// -D over TCP/IP: UDP discovery finds simulated network devices, the updater
// connects to each and prints the report. UDP discovery sends multicast on
// every non-loopback interface, so this whole test executable moves into a
// network namespace of its own before any test runs (and every test skips
// when it cannot); the simulated devices live in a second namespace behind a
// veth pair. Nothing is ever sent on the machine's own interfaces.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd.h"
#include "SimLauncher.h"

namespace {

// The process enters its own network namespace while it is still single-threaded.
std::string sNamespaceError;
// On failure the errno text is kept for the skip message each test prints.
const bool kInNamespace = [] {
  if (unshare(CLONE_NEWNET) == 0) return true;
  sNamespaceError = strerror(errno);
  return false;
}();

// A thread in a further namespace of its own that runs the jobs given to it;
// threads started by a job stay in that namespace.
class NetworkSide {
 public:
  // The worker unshares a further network namespace for itself only; its thread id lets ip move a
  // veth end into that namespace. The constructor waits for started_, so ok() and tid() are valid
  // once it returns.
  NetworkSide() {
    thread_ = std::thread([this] {
      bool ok = unshare(CLONE_NEWNET) == 0;
      {
        std::lock_guard<std::mutex> g(lock_);
        ok_ = ok;
        tid_ = pid_t(syscall(SYS_gettid));
        started_ = true;
      }
      changed_.notify_all();
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> g(lock_);
          // Returns only when stop_ is set and the queue is empty, so every queued job runs before
          // the thread exits.
          changed_.wait(g, [&] { return stop_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // The job runs without the lock, so it may take long without blocking callers that queue
        // more work.
        job();
        {
          std::lock_guard<std::mutex> g(lock_);
          ++done_;
        }
        changed_.notify_all();
      }
    });
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return started_; });
  }
  // Sets stop_ and joins; queued jobs still run first.
  ~NetworkSide() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool ok() const { return ok_; }
  pid_t tid() const { return tid_; }
  // Blocks until this job has run. Jobs run in order, so with done_ 3 and one queued job the
  // ticket is 5 and the wait ends once done_ reaches 5; jobs may therefore capture the caller's
  // locals by reference.
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> g(lock_);
    uint64_t ticket = done_ + jobs_.size() + 1;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    changed_.wait(g, [&] { return done_ >= ticket; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  uint64_t done_ = 0;
  bool started_ = false, stop_ = false, ok_ = false;
  pid_t tid_ = 0;
  std::thread thread_;
};

class NetnsDiscoveryReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kInNamespace) GTEST_SKIP() << "cannot make a network namespace here (unshare: " << sNamespaceError << ")";
    network.reset(new NetworkSide());
    if (!network->ok()) GTEST_SKIP() << "cannot make the devices' network namespace";
    int rc = system(("ip link set lo up && ip link add vtH type veth peer name vtD netns " +
                     std::to_string(network->tid()) + " && ip addr add 10.79.0.1/24 dev vtH && ip link set vtH up" +
                     " 2>/dev/null").c_str());
    int rc2 = -1;
    // vtD can only be configured from inside its own namespace.
    network->run([&] {
      rc2 = system("ip addr add 10.79.0.2/24 dev vtD 2>/dev/null && ip link set vtD up && ip link set lo up");
    });
    // Either failing ip command skips the test instead of failing it.
    if (rc != 0 || rc2 != 0) GTEST_SKIP() << "cannot set up a veth pair between namespaces (ip failed)";
    // HOME points at a directory under the test temp dir for the updater that runs inside this
    // process.
    home = ::testing::TempDir() + "netns_discovery_home";
    mkdir(home.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (network) {
      // The launcher is stopped on the thread that started it; deleting vtH removes its peer too.
      network->run([&] { launcher.stop(); });
      system("ip link del vtH 2>/dev/null");
    }
  }

  // The devices start on the network side, so their sockets live behind the veth pair; their
  // printed output goes to a fixed buffer that is thrown away, and the size minus one keeps room
  // for its terminator.
  void serve(const std::vector<std::string>& options) {
    std::vector<SimDeviceSpec> specs;
    std::string error;
    bool help = false;
    ASSERT_TRUE(SimLauncher_Parse(options, &specs, &error, &help)) << error;
    bool started = false;
    network->run([&] {
      char printed[1024] = "";
      FILE* out = fmemopen(printed, sizeof printed - 1, "w");
      started = launcher.start(specs, out, &error);
      fclose(out);
    });
    ASSERT_TRUE(started) << error;
  }

  // Runs updater_main in this process and returns the stdout lines after the one containing after.
  // For "x\nSearching\nA\nB\n" this yields "A" and "B", since the loop stops when the last newline
  // ends the text.
  std::vector<std::string> run(std::vector<std::string> args, const std::string& after) {
    args.insert(args.begin(), "updater");
    std::vector<char*> argv;
    // argv points into args' own storage, which lives until the call returns.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    updater_main(int(args.size()), argv.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    size_t start = out.find(after);
    EXPECT_NE(start, std::string::npos) << out;
    if (start == std::string::npos) return lines;
    size_t pos = out.find('\n', start);
    while (pos != std::string::npos && pos + 1 < out.size()) {
      size_t next = out.find('\n', pos + 1);
      lines.push_back(out.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
      pos = next;
    }
    return lines;
  }

  std::unique_ptr<NetworkSide> network;
  SimLauncher launcher;
  std::string home;
};

}  // namespace

TEST_F(NetnsDiscoveryReport, TcpReportLinesByteForByte) {
  serve({"--tcp", "--discovery", "10.79.0.2", "--serial", "40F5849A", "--address", "6", "--model", "0x13", "--version",
         "2.10.4", "--build", "777", "--name", "Net 1", "--device", "--tcp", "--discovery", "10.79.0.2", "--serial",
         "0BADCAFE", "--address", "8", "--model", "0x0D", "--version", "2.10.3", "--build", "12"});
  std::vector<std::string> lines = run({"-D", "-t", "TCP"}, "Searching for Vantorium devices");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Discovered Devices: (TCPIP)");
  EXPECT_EQ(lines[1],
            "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  std::vector<std::string> devices(lines.begin() + 2, lines.end());
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices[0], "    0BADCAFE  08       00      VT-Ether       2.10.3 (        12)        [10.79.0.2]        ");
  EXPECT_EQ(devices[1], "    40F5849A  06       00      VT-Gateway     2.10.4 (       777)        [10.79.0.2]        Net 1");
}

TEST_F(NetnsDiscoveryReport, RoutedDiscoveryFindsTheRouterOverTcpAfterAUsbMiss) {
  serve({"--tcp", "--discovery", "10.79.0.2", "--serial", "D272031D", "--address", "2", "--model", "3", "--module",
         "0x10", "--serial", "52000010", "--version", "2.10.4", "--build", "31", "--model", "4"});
  // No -t: the router is looked for on USB first and then over TCP/IP.
  std::vector<std::string> lines = run({"-D", "-r", "D272031D"}, "Searching for Vantorium Network");
  // The header, the column line and one row for the module behind the router.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Discovered Devices: (Unknown)");
  EXPECT_EQ(lines[2].substr(0, 12), "    52000010");
  EXPECT_NE(lines[2].find("VT-IO16        2.10.4 (        31)        [10.79.0.2]"), std::string::npos) << lines[2];
}
