// -D over TCP/IP: UDP discovery finds simulated network devices, the updater
// connects to each and prints the report. As a test_net_* executable it runs
// only in a network namespace of its own; the simulated devices live in a
// nested namespace behind a veth pair. Nothing is ever sent on the machine's
// own interfaces.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FrontEnd.h"
#include "NetNamespace.h"
#include "SimLauncher.h"
#include "aErr.h"

namespace {

class NetDiscoveryReport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(NetNs_Isolated(&why)) << why;
    network.reset(new SimNetnsThread());
    if (!network->ok()) GTEST_SKIP() << "cannot make the devices' network namespace: " << network->error();
    if (!SimNetns_AddVeth(*network, "vtH", "10.79.0.1/24", "vtD", "10.79.0.2/24", &why))
      GTEST_SKIP() << "cannot join the namespaces: " << why;
    home = ::testing::TempDir() + "netns_discovery_home";
    mkdir(home.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (network) {
      network->run([&] { launcher.stop(); });
      system("ip link del vtH 2>/dev/null");
    }
  }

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

  std::vector<std::string> run(std::vector<std::string> args, const std::string& after) {
    args.insert(args.begin(), "updater");
    std::vector<char*> argv;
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

  std::unique_ptr<SimNetnsThread> network;
  SimLauncher launcher;
  std::string home;
};

}  // namespace

TEST_F(NetDiscoveryReport, TcpReportLinesByteForByte) {
  serve({"--tcp", "--discovery", "10.79.0.2", "--serial", "40F5849A", "--address", "6", "--model", "0x13", "--version",
         "2.10.4", "--build", "777", "--name", "Net 1", "--device", "--tcp", "--discovery", "10.79.0.2", "--serial",
         "0BADCAFE", "--address", "8", "--model", "0x0D", "--version", "2.10.3", "--build", "12", "--device", "--tcp", "--discovery", "10.79.0.2",
         "--serial", "00C0FFEE", "--address", "10", "--fault", "in-use", "--device", "--tcp", "--discovery",
         "10.79.0.2", "--serial", "00DEAD00", "--address", "12", "--silent"});
  std::vector<std::string> lines = run({"-D", "-t", "TCP"}, "Searching for Vantorium devices");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Discovered Devices: (TCPIP)");
  EXPECT_EQ(lines[1],
            "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  std::vector<std::string> devices(lines.begin() + 2, lines.end());
  std::sort(devices.begin(), devices.end());
  // A device held by another host, or one that does not answer, gets the
  // line that says so and where it is, not zeros for what it did not tell.
  EXPECT_EQ(devices[0], "    00C0FFEE  [Error (" + std::to_string(aErrBusy) +
                            "): Device in use. Close all other Torvelin associated applications.]  [10.79.0.2]");
  EXPECT_EQ(devices[1], "    00DEAD00  [Error (" + std::to_string(aErrTimeout) + "): Device did not answer.]  [10.79.0.2]");
  // Below 2.10.4 a device is not asked its name: "-", not an empty column.
  EXPECT_EQ(devices[2], "    0BADCAFE  08       00      VT-Ether       2.10.3 (        12)        [10.79.0.2]        -");
  EXPECT_EQ(devices[3], "    40F5849A  06       00      VT-Gateway     2.10.4 (       777)        [10.79.0.2]        Net 1");
}

TEST_F(NetDiscoveryReport, RoutedDiscoveryFindsTheRouterOverTcpAfterAUsbMiss) {
  serve({"--tcp", "--discovery", "10.79.0.2", "--serial", "D272031D", "--address", "2", "--model", "3", "--module",
         "0x10", "--serial", "52000010", "--version", "2.10.4", "--build", "31", "--model", "4"});
  // No -t: the router is looked for on USB first and then over TCP/IP.
  std::vector<std::string> lines = run({"-D", "-r", "D272031D"}, "Searching for Vantorium Network");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Discovered Devices: (TCPIP)");
  EXPECT_EQ(lines[2].substr(0, 12), "    52000010");
  EXPECT_NE(lines[2].find("VT-IO16        2.10.4 (        31)        [10.79.0.2]"), std::string::npos) << lines[2];
}
