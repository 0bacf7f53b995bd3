// device-sim running a command with its devices visible: on the emulated USB
// bus, and over TCP/IP with UDP discovery inside the network namespaces it
// makes. The command here is discovery-probe, which enumerates, connects to
// each device and asks for its serial number. As a test_net_* executable this
// runs in a namespace of its own besides.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Subprocess.h"

namespace {

// Splits at newlines with getline, so a trailing newline adds no empty last element and a last
// line without one is still kept.
std::vector<std::string> sLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Sorting makes the comparisons independent of the order in which the command reports its devices.
std::vector<std::string> sSortedLines(const std::string& text) {
  std::vector<std::string> lines = sLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Puts the built device-sim program in front of the given arguments and passes 30000 to
// RunProgram, which the tests check through r.timedOut.
RunResult sDeviceSim(std::vector<std::string> args) {
  args.insert(args.begin(), BuildTreeProgram("device-sim"));
  return RunProgram(args, 30000);
}

std::string sProbe() { return std::string(VT_BIN_DIR) + "/tests/discovery-probe"; }

bool sHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(DeviceSimCommand, UsbDevicesAndARoutingDeviceAreSeenByTheCommand) {
  // --device starts a second device and --module puts a module behind it. Only the two USB serials
  // reach the probe's output; the module shows up only in device-sim's own report. Model 0x11 is
  // printed in decimal as 17.
  RunResult r = sDeviceSim({"--usb", "--serial", "40F5849A", "--model", "0x11",
                            "--device", "--usb", "--serial", "52000001", "--address", "2", "--model", "3",
                            "--module", "0x10", "--serial", "52000010",
                            "--", sProbe(), "USB"});
  // A run that was cut off has no output worth comparing.
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 2) << r.err;  // the probe's status: devices found
  // Standard output is the command's alone.
  EXPECT_EQ(sSortedLines(r.out), (std::vector<std::string>{
                                     "USB 40F5849A model 17 module 0 router 0 answers 40F5849A",
                                     "USB 52000001 model 3 module 0 router 0 answers 52000001",
                                 }))
      << r.err;
  // Standard error carries device-sim's report of what it made, ending with "ready"; a module
  // given no --model is reported as model 19.
  EXPECT_TRUE(sHas(r.err, "usb 40F5849A\n")) << r.err;
  EXPECT_TRUE(sHas(r.err, "device 52000001 address 0x02 model 3\nmodule 52000010 address 0x10 model 19\n")) << r.err;
  EXPECT_TRUE(sHas(r.err, "ready\n")) << r.err;
}

TEST(DeviceSimCommand, NetworkDevicesAnswerDiscoveryInsideTheNamespace) {
  // The first device has no --address and is reported as module 4; the second, with --address 6,
  // as module 6 and with model 19.
  RunResult r = sDeviceSim({"--netns", "--serial", "11111111", "--model", "13", "--device", "--serial", "22222222",
                            "--address", "6", "--", sProbe(), "TCPIP"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 2) << r.err;
  std::vector<std::string> lines = sSortedLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
  // The ports are ephemeral: compare around them.
  EXPECT_EQ(lines[0].rfind("TCPIP 11111111 model 13 module 4 router 4 at 10.77.0.2:", 0), 0u) << lines[0];
  EXPECT_TRUE(sHas(lines[0], " answers 11111111")) << lines[0];
  EXPECT_EQ(lines[1].rfind("TCPIP 22222222 model 19 module 6 router 6 at 10.77.0.2:", 0), 0u) << lines[1];
  EXPECT_TRUE(sHas(lines[1], " answers 22222222")) << lines[1];
  EXPECT_TRUE(sHas(r.err, "discovery 10.77.0.2\n")) << r.err;
}

// Without --netns the command sees only loopback; with it, it sees the host end of the link
// device-sim made as well.
TEST(DeviceSimCommand, TheCommandSeesOnlyTheNetworkDeviceSimMade) {
  struct {
    std::vector<std::string> run;
    std::vector<std::string> interfaces;
  } cases[] = {
      {{"--serial", "1"}, {"lo 127.0.0.1/8"}},
      {{"--netns", "--serial", "1"}, {"lo 127.0.0.1/8", "vt-host 10.77.0.1/24"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.run;
    // awk prints each IPv4 address as "interface address/prefix", the form of the expected lines.
    for (const char* a : {"--", "/bin/sh", "-c", "ip -o -4 addr | awk '{print $2, $4}'"}) args.push_back(a);
    RunResult r = sDeviceSim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sSortedLines(r.out), c.interfaces) << r.err;
  }
}

// The shell convention 128 + SIGTERM is expected when the command dies by that signal. 127 is
// expected when the program cannot be run, 125 for a bad option value and 2 for a malformed
// command line.
TEST(DeviceSimCommand, ExitStatusIsTheCommands) {
  struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } cases[] = {
      {{"--serial", "1", "--", "/bin/sh", "-c", "exit 3"}, 3, ""},
      {{"--serial", "1", "--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{"--serial", "1", "--", "/nonexistent/program"}, 127, "cannot run /nonexistent/program"},
      {{"--serial", "xyz", "--", "/bin/true"}, 125, "hexadecimal"},
      {{"--serial", "1", "--"}, 2, "-- needs a command"},  // a bad command line
  };
  for (const auto& c : cases) {
    RunResult r = sDeviceSim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_TRUE(sHas(r.err, c.error)) << r.err;
  }
}

TEST(DeviceSimCommand, SignalsArePassedToTheCommand) {
  TempDir dir;
  const std::string marker = dir.path() + "/trapped";
  // Forked by hand rather than through RunProgram, so the test can signal device-sim while it
  // runs.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The shell tells how it ended; device-sim must wait for that.
    ExecProgram({BuildTreeProgram("device-sim"), "--serial", "1", "--", "/bin/sh", "-c",
                 "trap 'exit 42' TERM; : > " + marker + "; while :; do sleep 0.05; done"});
  }
  // One 20-second deadline covers both the wait for the marker and the wait for the exit.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The shell creates the marker only after setting its trap, so SIGTERM is not sent before the
  // trap is in place.
  while (access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // WNOHANG polling lets a device-sim that never exits fail the test at the deadline instead of
  // hanging it.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The child is killed and reaped so that no process outlives the failed test.
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "device-sim did not end after SIGTERM";
  }
  // A normal exit with 42 shows that device-sim passed the signal on, and that its status is the
  // shell's trap exit rather than a death by the signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}
