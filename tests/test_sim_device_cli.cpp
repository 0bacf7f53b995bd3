// device-sim's command line and description files, and device-sim run by
// hand: a routing device with three modules on its bus plus two network
// devices, reached through the link engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "SimLauncher.h"
#include "SimLinkFixture.h"
#include "Subprocess.h"

namespace {

// Wraps SimLauncher_Parse so that a failure always shows as an empty vector and the reason goes to
// *error. The help flag is read and ignored.
std::vector<SimDeviceSpec> sParse(const std::vector<std::string>& args, std::string* error = nullptr) {
  std::vector<SimDeviceSpec> devices;
  std::string why;
  bool help = false;
  // Drops devices parsed before the failing option, so callers can test for failure with empty().
  if (!SimLauncher_Parse(args, &devices, &why, &help)) devices.clear();
  if (error) *error = why;
  return devices;
}

// One device per line; lines starting with '#' and blank lines hold none. The device order
// matters: the first, second and third TCP ports printed at startup are used below for the routing
// device, Left and 22222222.
const char kDescription[] =
    "# A routing device with three modules on its bus\n"
    "--serial 52000001 --address 2 --model 3 --module 0x10 --serial 5200A010 --module 0x12 --module 0x20\n"
    "\n"
    "# Two network devices\n"
    "--serial 11111111 --model 13 --version 2.10.4 --name Left\n"
    "--serial 22222222 --model 13 --address 6 --fault bad-sum=1 --fault silent-after=50\n";

}  // namespace

TEST(DeviceSimCli, OptionsDescribeSeveralDevices) {
  // --device starts the second device. An option after --module belongs to that bus module, so the
  // first --serial and --fault after "--module 0x10" set bus[0]. The first device gives no
  // transport and still has TCP.
  std::vector<SimDeviceSpec> d =
      sParse({"--serial", "52000001", "--address", "2", "--module", "0x10", "--serial", "5200A010", "--fault",
              "prepare-size-zero", "--module", "0x12", "--device", "--serial", "11111111", "--pty", "--tcp=0",
              "--version", "2.10.4", "--build", "77", "--name", "Left", "--largest-write", "512", "--usb",
              "--loader-no-serial", "--no-uei-data", "--no-pooled", "--fault", "error=3:8=5"});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].module.serialNumber, 0x52000001u);
  EXPECT_EQ(d[0].module.address, 2);
  ASSERT_EQ(d[0].bus.size(), 2u);
  EXPECT_EQ(d[0].bus[0].serialNumber, 0x5200A010u);
  EXPECT_TRUE(d[0].bus[0].faults.prepareBlockSizeZero);
  EXPECT_FALSE(d[0].module.faults.prepareBlockSizeZero) << "faults follow the last --module";
  EXPECT_EQ(d[0].bus[1].address, 0x12);
  EXPECT_TRUE(d[0].tcp);
  EXPECT_FALSE(d[0].pty);
  EXPECT_TRUE(d[1].tcp && d[1].pty);
  // The value that --version 2.10.4 is parsed into.
  EXPECT_EQ(d[1].module.version, 0x2A000004u);
  EXPECT_EQ(d[1].module.build, 77u);
  EXPECT_EQ(d[1].module.name, "Left");
  EXPECT_EQ(d[1].module.upgrade.largestWrite, 512);
  EXPECT_TRUE(d[1].module.usb);
  EXPECT_FALSE(d[1].module.loaderKnowsSerial);
  EXPECT_FALSE(d[1].module.ueiData);
  EXPECT_FALSE(d[1].module.pooledPackets);
  // "error=3:8=5" is split as command 3, option 8 and code 5.
  EXPECT_EQ(d[1].module.faults.errorCommand, 3);
  EXPECT_EQ(d[1].module.faults.errorOption, 8);
  EXPECT_EQ(d[1].module.faults.errorCode, 5);
}

TEST(DeviceSimCli, BadOptionsAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--address", "3"}, "even address"},
      {{"--address", "0"}, "even address"},
      {{"--module", "0x11"}, "even address"},
      {{"--address", "2", "--module", "2"}, "routing device's address"},
      {{"--module", "0x10", "--module", "0x10"}, "same address"},
      {{"--serial", "xyz"}, "hexadecimal"},
      {{"--version", "2.10"}, "X.Y.Z"},
      {{"--version", "2.300.1"}, "X.Y.Z"},
      {{"--name", std::string(33, 'n')}, "32 characters"},
      {{"--tcp=70000"}, "TCP port"},
      {{"--fault", "bad-sum=0"}, "bad-sum"},
      {{"--fault", "explode"}, "unknown fault"},
      {{"--discovery", "10.0.0"}, "IPv4"},
      {{"--pty", "--discovery", "10.0.0.1"}, "needs --tcp"},
      {{"--serial"}, "hexadecimal"},
      {{"--tcp", "-f", "x"}, "only option"},
      {{"-f", "/nonexistent/devices.txt"}, "cannot read"},
      {{"--frobnicate"}, "unknown option"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(sParse(c.args, &error).empty()) << c.args[0];
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.args[0] << ": " << error;
  }
}

TEST(DeviceSimCli, DescriptionFile) {
  TempDir dir;
  std::string path = dir.path() + "/devices.txt";
  std::ofstream(path) << kDescription;
  std::vector<SimDeviceSpec> d = sParse({"-f", path});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].bus.size(), 3u);
  EXPECT_EQ(d[0].bus[0].serialNumber, 0x5200A010u);
  EXPECT_EQ(d[1].module.name, "Left");
  EXPECT_EQ(d[2].module.faults.badSumAt, 1u);
  EXPECT_EQ(d[2].module.faults.silentAfter, 50u);

  // Inside a file each line is already a device, so --device is refused. The error names the file
  // and the line, here "bad.txt:2".
  std::string bad = dir.path() + "/bad.txt";
  std::ofstream(bad) << "--serial 1\n--device --serial 2\n";
  std::string error;
  EXPECT_TRUE(sParse({"-f", bad}, &error).empty());
  EXPECT_NE(error.find("bad.txt:2: --device is not allowed"), std::string::npos) << error;
  std::string empty = dir.path() + "/empty.txt";
  // A file holding only comments and blank lines is an error, not an empty list of devices.
  std::ofstream(empty) << "# nothing\n\n";
  EXPECT_TRUE(sParse({"-f", empty}, &error).empty());
  EXPECT_NE(error.find("no device"), std::string::npos) << error;
}

TEST(DeviceSimCli, HelpDocumentsEveryFault) {
  // The help text must name every fault and the options that describe several devices, and asking
  // for it exits 0.
  RunResult r = RunProgram({BuildTreeProgram("device-sim"), "-h"});
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"bad-sum=N", "data-count-mismatch", "prepare-size-zero", "no-drop-after-reboot",
                           "silent-after=N", "error=CMD[:OPT][=CODE]", "in-use", "--module", "-f, --file",
                           "--discovery"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  // The real program exits with status 2 on a bad command line and prefixes its reason with
  // "device-sim:".
  r = RunProgram({BuildTreeProgram("device-sim"), "--address", "5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("device-sim: --address needs an even address"), std::string::npos) << r.err;
}

TEST(DeviceSimCli, RunByHandFromADescriptionFile) {
  TempDir dir;
  std::string path = dir.path() + "/devices.txt";
  std::ofstream(path) << kDescription;
  std::string program = BuildTreeProgram("device-sim");
  // The shell prints the background pid first and then waits, so the pipe stays open until
  // device-sim ends. pclose then returns device-sim's own exit status.
  FILE* out = popen((program + " -f " + path + " & echo $! ; wait").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256];
  ASSERT_TRUE(fgets(line, sizeof line, out));
  int pid = atoi(line);
  std::vector<unsigned> ports;
  std::map<std::string, int> lines;
  // Startup lines are read up to "ready". Each is counted by its first word, and TCP ports are
  // kept in the order they are printed.
  while (fgets(line, sizeof line, out)) {
    unsigned port = 0;
    if (sscanf(line, "tcp 127.0.0.1 %u", &port) == 1) ports.push_back(port);
    lines[std::string(line, strcspn(line, " \n"))]++;
    if (strcmp(line, "ready\n") == 0) break;
  }
  EXPECT_EQ(lines["device"], 3);
  EXPECT_EQ(lines["module"], 3);
  ASSERT_EQ(ports.size(), 3u);

  // The routing device answers for the module on its bus.
  uint32_t id = aLink_CreateTCPIP(0x52000001, htonl(INADDR_LOOPBACK), uint16_t(ports[0]));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 2000));
  // Address 2 is the routing device itself, reached with the serial number of its file line.
  EXPECT_EQ(AskDevice(id, 2, {8, 0, 0x10, 2, 3, 0, 0}, {8, 0, 0x10}), (std::vector<uint8_t>{8, 0, 0x10, 0, 0}));
  EXPECT_EQ(AskDevice(id, 2, {8, 0, 0x14, 2, 3, 0, 0}, {8, 0, 0x14}), (std::vector<uint8_t>{8, 0, 0x14, 0, 0x86}));
  // Address 0x10 is a bus module. The reply carries its serial 5200A010, so the routing device
  // answers for it.
  EXPECT_EQ(AskDevice(id, 0x10, {3, 0x49, 0x20}, {3, 9}), (std::vector<uint8_t>{3, 9, 0, 0x52, 0x00, 0xA0, 0x10}));
  aLink_Destroy(&id);

  // The two network devices.
  id = aLink_CreateTCPIP(0x11111111, htonl(INADDR_LOOPBACK), uint16_t(ports[1]));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 2000));
  // Left's line gives no --address, yet it answers at 4. The bytes after the status match the
  // value --version 2.10.4 gives.
  EXPECT_EQ(AskDevice(id, 4, {3, 0x47, 0x20}, {3, 7}), (std::vector<uint8_t>{3, 7, 0, 0x2A, 0, 0, 4}));
  aLink_Destroy(&id);
  id = aLink_CreateTCPIP(0x22222222, htonl(INADDR_LOOPBACK), uint16_t(ports[2]));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 2000));
  // The reply carries 22222222, the serial of the device set to address 6.
  EXPECT_EQ(AskDevice(id, 6, {3, 0x49, 0x20}, {3, 9}), (std::vector<uint8_t>{3, 9, 0, 0x22, 0x22, 0x22, 0x22}));
  aLink_Destroy(&id);

  // pclose returning 0 needs device-sim to exit with status 0 on SIGTERM.
  kill(pid, SIGTERM);
  EXPECT_EQ(pclose(out), 0);
}

// One device served on TCP and on a pseudo-terminal at once: each link gets
// the answers to its own requests, and the pty keeps working after the TCP
// host has come and gone.
TEST(DeviceSimCli, OneDeviceOnTwoTransportsAnswersEachOnItsOwnLink) {
  std::string program = BuildTreeProgram("device-sim");
  FILE* out = popen((program + " --tcp --pty --serial 33333333 --address 6 & echo $! ; wait").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256];
  ASSERT_TRUE(fgets(line, sizeof line, out));
  int pid = atoi(line);
  // Whatever happens below, the device-sim goes (else pclose would wait).
  struct Stop {
    int pid;
    FILE* out;
    ~Stop() {
      kill(pid, SIGTERM);
      pclose(out);
    }
  } stop{pid, out};
  unsigned port = 0;
  std::string pty;
  while (fgets(line, sizeof line, out)) {
    char path[200];
    // The tcp line is skipped so that it is not also matched against the pty pattern.
    if (sscanf(line, "tcp 127.0.0.1 %u", &port) == 1) continue;
    // The width 199 leaves room for the terminating zero in path.
    if (sscanf(line, "pty %199s", path) == 1) pty = path;
    if (strcmp(line, "ready\n") == 0) break;
  }
  ASSERT_NE(port, 0u);
  ASSERT_FALSE(pty.empty());

  uint32_t serial = aLink_CreateSerial(0x33333333, pty.c_str(), 115200);
  ASSERT_NE(serial, 0u);
  uint32_t tcp = aLink_CreateTCPIP(0x33333333, htonl(INADDR_LOOPBACK), uint16_t(port));
  ASSERT_NE(tcp, 0u);
  ASSERT_TRUE(WaitForStatus(tcp, kLinkStateRunning, 2000));
  ASSERT_TRUE(WaitForStatus(serial, kLinkStateRunning, 2000));
  const std::vector<uint8_t> serialReply = {3, 9, 0, 0x33, 0x33, 0x33, 0x33};
  // The requests alternate between the links. The TCP request carries the round number and must
  // come back with it, so a reply meant for one link cannot pass on the other.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(AskDevice(serial, 6, {3, 0x49, 0x20}, {3, 9}), serialReply) << "pty, round " << round;
    EXPECT_EQ(AskDevice(tcp, 6, {23, 0x71, uint8_t(round)}, {23, 0x71}), (std::vector<uint8_t>{23, 0x71, uint8_t(round)}))
        << "tcp, round " << round;
  }
  // Nothing may stay queued on TCP once every request has had its reply.
  EXPECT_EQ(ReceiveQueueLength(tcp), 0u) << "nothing meant for the pty arrived on TCP";
  // The TCP host leaves; the pty carries on.
  aLink_Destroy(&tcp);
  // The same request as before, now with only the pty link open.
  EXPECT_EQ(AskDevice(serial, 6, {3, 0x49, 0x20}, {3, 9}), serialReply) << "pty after the TCP host left";
  aLink_Destroy(&serial);
}
