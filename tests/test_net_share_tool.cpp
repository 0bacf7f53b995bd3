// link-share against simulated devices on TCP, serial and USB: another
// process finds the server by discovery (loopback, or beacons on an
// interface) and shares the device; SIGTERM stops it cleanly. Runs in a
// network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "NetNamespace.h"
#include "ShareSimFixture.h"
#include "SimNetns.h"
#include "Subprocess.h"
#include "aDiscovery.h"
#include "aLinkTable.h"

using Torvelin::Vantorium::Module;

namespace {

// A program running in the background with its standard output on a pipe.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      ExecProgram(argv);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Reads until text appears in the output or timeoutMs pass.
  bool waitFor(const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output.find(text) == std::string::npos) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buffer[512];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output.append(buffer, size_t(n));
    }
    return true;
  }
  // Signals the program and waits up to timeoutMs for its exit status (-1: none).
  int stop(int signal, int timeoutMs) {
    kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        waitFor("\x01", 200);  // the rest of the output
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string output;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(LinkShareTool, PublishesADeviceThatAnotherProcessFindsAndShares) {
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  {
    Background share({BuildTreeProgram("link-share"), "-t", "tcp", "--device",
                      "127.0.0.1:" + std::to_string(device.sim->tcp->port()), "40F5849A"});
    ASSERT_TRUE(share.waitFor("ready\n", 10000)) << share.output;
    EXPECT_NE(share.output.find("share 40F5849A tcp tcp://127.0.0.1:"), std::string::npos) << share.output;

    // A third process finds it and asks the device through it.
    RunResult find = RunProgram({BuildTreeProgram("link-share"), "--find"}, 20000);
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_NE(find.out.find("server 40F5849A tcp model 19 module 0x04 tcp://127.0.0.1:"), std::string::npos)
        << find.out;
    EXPECT_NE(find.out.find(" build 1000\n1 server\n"), std::string::npos) << find.out;

    // Found by discovery from this process, and used by two modules at once.
    linkSpec* found = aDiscovery_FindModule(AETHER, 0x40F5849A, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, linkType(AETHER_TCPIP));
    EXPECT_EQ(found->model, 0x13u);
    aLinkSpec_Destroy(&found);
    Module first(4, uint8_t(0)), second(4, uint8_t(0));
    ASSERT_EQ(first.discoverAndConnect(AETHER, 0x40F5849A), aErrNone);
    ASSERT_EQ(second.discoverAndConnect(AETHER_TCPIP, 0x40F5849A), aErrNone);
    std::atomic<int> failures{0};
    auto ask = [&failures](Module* m) {
      for (int i = 0; i < 30; ++i) {
        uint32_t build = 0;
        if (m->getBuild(&build) != aErrNone || build == 0) failures++;
      }
    };
    std::thread t1(ask, &first), t2(ask, &second);
    t1.join();
    t2.join();
    EXPECT_EQ(failures, 0);

    // A clean stop on SIGTERM; the clients notice.
    EXPECT_EQ(share.stop(SIGTERM, 5000), 0);
    EXPECT_NE(share.output.find("stopped\n"), std::string::npos) << share.output;
    bool noticed = false;
    for (int i = 0; i < 100 && !noticed; ++i) {
      noticed = !first.isConnected();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(noticed);
  }
  // The device is free again: the tool closed it.
  uint32_t direct = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), device.sim->tcp->port());
  EXPECT_NE(direct, 0u);
  aLink_Destroy(&direct);
}

TEST(LinkShareTool, SigintStopsItToo) {
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  {
    Background share({BuildTreeProgram("link-share"), "--transport", "tcp", "--device",
                      "127.0.0.1:" + std::to_string(device.sim->tcp->port()), "40f5849a"});
    ASSERT_TRUE(share.waitFor("ready\n", 10000)) << share.output;
    EXPECT_EQ(share.stop(SIGINT, 5000), 0);
  }
}

// A device on a serial line, published on a network interface: a client in
// another network namespace finds it by beacons and asks it through the
// server.
TEST(LinkShareTool, PublishesASerialDeviceOnAnInterfaceFoundByBeacons) {
  SimNetnsThread peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  std::string why;
  ASSERT_TRUE(SimNetns_AddVeth(peer, "vtls0", "10.79.0.1/24", "vtls1", "10.79.0.2/24", &why)) << why;
  ShareSim device;
  ASSERT_TRUE(device.serveDevice(&why, ShareSim::Module(), SimTransport::kPty)) << why;
  Background share({BuildTreeProgram("link-share"), "-t", "serial", "--port", device.sim->pty->path(), "--interface",
                    "10.79.0.1", "40F5849A"});
  ASSERT_TRUE(share.waitFor("ready\n", 10000)) << share.output;
  EXPECT_NE(share.output.find("share 40F5849A serial tcp://10.79.0.1:"), std::string::npos) << share.output;
  RunResult find;
  peer.run([&] { find = RunProgram({BuildTreeProgram("link-share"), "--find", "--interface", "10.79.0.2"}, 20000); });
  EXPECT_EQ(find.status, 0) << find.err;
  EXPECT_NE(find.out.find("server 40F5849A serial model 19 module 0x04 tcp://10.79.0.1:"), std::string::npos)
      << find.out;
  EXPECT_NE(find.out.find(" build 1000\n1 server\n"), std::string::npos) << find.out;
  EXPECT_EQ(share.stop(SIGTERM, 5000), 0);
}

// A device on the (emulated) USB bus, published by link-share and used by
// another process. device-sim runs its command in a network namespace of its
// own, so both processes run there, under one script.
TEST(LinkShareTool, PublishesAUsbDevice) {
  // Plain shell tools only: under a sanitizer build device-sim passes the
  // sanitizer's runtime on to every command, and some tools (mktemp) fail
  // its leak check.
  const char* script =
      "\"$1\" 40F5849A >\"$2\" & p=$!\n"
      "i=0; until grep -qx ready \"$2\" || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done\n"
      "\"$1\" --find\n"
      "kill -TERM $p; wait $p; echo \"share-exit $?\"\n"
      "cat \"$2\"\n";
  TempDir dir;
  RunResult r = RunProgram({BuildTreeProgram("device-sim"), "--usb", "--serial", "40F5849A", "--", "/bin/sh", "-c",
                            script, "sh", BuildTreeProgram("link-share"), dir.path() + "/share.out"},
                           40000);
  if (r.status == 125) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("server 40F5849A usb model 19 module 0x04 tcp://127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" build 1000\n1 server\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("share-exit 0\nshare 40F5849A usb tcp://127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ready\nstopped\n"), std::string::npos) << r.out;
}

// A TCP device that refuses or does not answer: link-share gives up and says
// why; SIGTERM while it connects stops it at once.
TEST(LinkShareTool, ConnectFailuresAreNamedAndASignalEndsTheWait) {
  SimNetnsThread peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  std::string why;
  ASSERT_TRUE(NetNs_RouteIntoSilence(peer, "10.9.9.0/24", "10.80.0.1/24", "10.80.0.2/24", &why)) << why;
  struct Case {
    const char* device;
    const char* cause;
  } cases[] = {
      {"127.0.0.1:1", "cannot publish tcp device 40F5849A: the connection was refused or did not come up (error 25)\n"},
      {"10.9.9.9:9000", "cannot publish tcp device 40F5849A: no answer, timed out (error 18)\n"},
  };
  for (const Case& c : cases) {
    // The bound on the connect is 5 s; the kernel's own is over two minutes.
    RunResult r = RunProgram({BuildTreeProgram("link-share"), "-t", "tcp", "--device", c.device, "40F5849A"}, 30000);
    EXPECT_EQ(r.status, 1) << c.device << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  }

  Background share({BuildTreeProgram("link-share"), "-t", "tcp", "--device", "10.9.9.9:9000", "40F5849A"});
  ASSERT_TRUE(NetNs_WaitForPendingConnect("10.9.9.9", 9000, 10000));
  // Far less than the connect's own bound: the signal ends the wait.
  EXPECT_EQ(share.stop(SIGTERM, 2000), 1);
}

// A listening socket on loopback that never reads or writes: the kernel
// accepts the connection, and the "device" never answers the link's handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int fd : accepted_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // Takes the next connection (kept open, never answered); false when none
  // comes within timeoutMs.
  bool acceptOne(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    int fd = accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }
  // Waits for the first bytes on the last connection taken (the program's
  // first query to the device) and reads them, unanswered.
  bool awaitQuery(int timeoutMs) {
    if (accepted_.empty()) return false;
    pollfd p{accepted_.back(), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buffer[256];
    return read(accepted_.back(), buffer, sizeof buffer) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// A device that accepts the connection and then never answers is given up
// after the same 5 s as one that does not accept, with the same cause; a
// signal ends the whole start-up (connect and the link's first exchange),
// not only the connect.
TEST(LinkShareTool, ASilentDeviceIsGivenUpAsNoAnswerAndASignalEndsTheStartUp) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  std::string device = "127.0.0.1:" + std::to_string(silent.port());
  auto started = std::chrono::steady_clock::now();
  RunResult r = RunProgram({BuildTreeProgram("link-share"), "-t", "tcp", "--device", device, "40F5849A"}, 30000);
  auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot publish tcp device 40F5849A: no answer, timed out (error 18)\n"), std::string::npos)
      << r.err;
  // The bound is 5 s; the server's own queries used to add up to over 12 s.
  EXPECT_LT(tookMs, 10000) << r.err;

  // A listener of its own, so that the connection taken is this run's.
  SilentListener second;
  ASSERT_NE(second.port(), 0);
  Background share({BuildTreeProgram("link-share"), "-t", "tcp", "--device",
                    "127.0.0.1:" + std::to_string(second.port()), "40F5849A"});
  // Connected, and the first query sent: link-share now waits for the
  // device's first answer, and the signal ends that wait.
  ASSERT_TRUE(second.acceptOne(10000));
  ASSERT_TRUE(second.awaitQuery(10000));
  EXPECT_EQ(share.stop(SIGINT, 2000), 1);
}

// --interface means that address: loopback stays on loopback even when the
// machine has another interface; an address the machine lacks is bad usage.
TEST(LinkShareTool, InterfaceLoopbackStaysOnLoopback) {
  SimNetnsThread peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  std::string why;
  ASSERT_TRUE(SimNetns_AddVeth(peer, "vtls0", "10.79.0.1/24", "vtls1", "10.79.0.2/24", &why)) << why;
  ShareSim device;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  Background share({BuildTreeProgram("link-share"), "-t", "tcp", "--device",
                    "127.0.0.1:" + std::to_string(device.sim->tcp->port()), "--interface", "127.0.0.1", "40F5849A"});
  ASSERT_TRUE(share.waitFor("ready\n", 10000)) << share.output;
  EXPECT_NE(share.output.find("share 40F5849A tcp tcp://127.0.0.1:"), std::string::npos) << share.output;
  // Found by local discovery, as without the option.
  RunResult find = RunProgram({BuildTreeProgram("link-share"), "--find"}, 20000);
  EXPECT_NE(find.out.find("server 40F5849A tcp model 19 module 0x04 tcp://127.0.0.1:"), std::string::npos)
      << find.out;
  EXPECT_EQ(share.stop(SIGTERM, 5000), 0);
  for (const char* absent : {"10.79.0.9", "0.0.0.0"}) {
    RunResult r = RunProgram({BuildTreeProgram("link-share"), "--interface", absent, "40F5849A"}, 20000);
    EXPECT_EQ(r.status, 2) << absent << r.err;
    EXPECT_NE(r.err.find("Usage: link-share"), std::string::npos) << r.err;
  }
}

TEST(LinkShareTool, BadUsageAndMissingDevices) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"XYZ"}, 2},
      {{"123456789"}, 2},
      {{"-t", "carrier-pigeon", "40F5849A"}, 2},
      {{"-t", "serial", "40F5849A"}, 2},
      {{"-t", "tcp", "--device", "127.0.0.1", "40F5849A"}, 2},
      {{"--interface", "nowhere", "40F5849A"}, 2},
      {{"40F5849A", "40F5849B"}, 2},
      {{"--find", "40F5849A"}, 2},
      {{"-t", "usb", "40F5849A"}, 1},  // no USB device here
      {{"-h"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BuildTreeProgram("link-share")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, 20000);
    std::string all;
    for (const auto& a : c.args) all += a + " ";
    EXPECT_EQ(r.status, c.status) << all << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage: link-share"), std::string::npos) << all;
    }
    if (c.status == 1) {
      EXPECT_NE(r.err.find("link-share: "), std::string::npos) << all;
    }
  }
}

}  // namespace
