// The updater's -U, -G -U, -U -f and -U -r run end to end by device-sim with
// simulated devices visible: on the emulated USB bus (the loader leaves the
// bus and comes back), over TCP/IP after a USB miss, and through a routing
// device. device-sim runs the updater in a network namespace of its own; as a
// test_net_* executable this runs in one besides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DeviceSimRunFixture.h"
#include "PtyPair.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"
#include "UpdaterJson.h"
#include "UpdaterLock.h"

namespace {

bool sHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string sRead(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds a lock file the way an updater does: flock, and the holder's pid in
// the file.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string pid = std::to_string(getpid()) + "\n";
      held = write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
    }
  }
  ~HeldLock() {
    if (fd >= 0) close(fd);
  }
  bool held = false;

 private:
  int fd = -1;
};

class UpdateCli : public DeviceSimRunTest {
 protected:
  std::string settings(const std::string& serial) { return sRead(store + "/updater/" + serial + "/.settings"); }
};

TEST_F(UpdateCli, FileOverUsbIsInstalledRecordedInTheStoreAndConfirmed) {
  RunResult r = run({"--usb", "--serial", "40F5849A", "--down", "100"}, {"-U", "-d", "40F5849A", "-f", generic});
  SKIP_IF_NO_SIM(r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "Starting Load on Device\n")) << r.out;
  EXPECT_TRUE(sHas(r.out, "Transferring firmware block 2 of 2, 704 bytes\n")) << r.out;
  // The confirmation comes after the update time.
  size_t time = r.out.find("Update time: ");
  size_t confirmed = r.out.find("Device 40F5849A now runs version 2.13.1 build 3001\n");
  ASSERT_NE(time, std::string::npos) << r.out;
  ASSERT_NE(confirmed, std::string::npos) << r.out;
  EXPECT_LT(time, confirmed);
  // Not on a terminal: no progress bar, no spinner.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  // A device with no store entry gets one for the record; the path is kept as given.
  std::string s = settings("40F5849A");
  EXPECT_TRUE(sHas(s, "LATEST_TRANSFER=" + generic + "\n")) << s;
  EXPECT_TRUE(sHas(s, "LAST_TRANSFER_DATE=")) << s;
}

// A loader that enumerates without a serial number is found under the
// default one once the device's own number gives up.
TEST_F(UpdateCli, LoaderWithoutSerialNumberIsFoundUnderTheDefaultOne) {
  RunResult r = run({"--usb", "--serial", "40F5849A", "--loader-no-serial", "--down", "100"},
                    {"-U", "-d", "40F5849A", "-f", generic, "-X", "0x100"});
  SKIP_IF_NO_SIM(r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out + r.err, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5\n")) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "Device 40F5849A now runs version 2.13.1 build 3001\n")) << r.out;
}

TEST_F(UpdateCli, DownloadThenInstallFromTheBundledServer) {
  // The server runs next to the updater, in device-sim's namespace.
  std::string root = dir.path() + "/firmware";
  ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", root + "/40F5849A"}).status, 0);
  ASSERT_EQ(RunProgram({"/bin/cp", generic, root + "/40F5849A/3001.bird"}).status, 0);
  std::string script =
      "\"$1\" --root \"$2\" --port 0 >\"$2/server.out\" 2>/dev/null & pid=$!\n"
      "for i in $(seq 100); do grep -q listening \"$2/server.out\" && break; sleep 0.05; done\n"
      "port=$(sed -n 's|.*http://127\\.0\\.0\\.1:\\([0-9]*\\)/.*|\\1|p' \"$2/server.out\")\n"
      "\"$3\" -i \"$4\" -u 127.0.0.1:$port -G -U -d 40F5849A; st=$?\n"
      "kill $pid; wait $pid; exit $st\n";
  std::vector<std::string> args = {BuildTreeProgram("device-sim"), "--usb", "--serial", "40F5849A", "--down", "100",
                                   "--", "/bin/sh", "-c", script, "sh", BuildTreeProgram("update-server"), root,
                                   BuildTreeProgram("updater"), store};
  RunResult r = RunProgram(args, 60000);
  if (r.status == 125) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "Updating firmware with build: 3001\n")) << r.out;
  EXPECT_TRUE(sHas(r.out, "Device 40F5849A now runs version 2.13.1 build 3001\n")) << r.out;
  EXPECT_TRUE(sHas(settings("40F5849A"), "LATEST_TRANSFER=3001.bird\n"));
}

TEST_F(UpdateCli, LatestDownloadIsUsedWhenTheServerIsUnreachable) {
  ASSERT_EQ(RunProgram({BuildTreeProgram("updater"), "-i", store, "-I"}).status, 0);
  std::string folder = store + "/updater/40F5849A";
  ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", folder}).status, 0);
  ASSERT_EQ(RunProgram({"/bin/cp", generic, folder + "/3001.bird"}).status, 0);
  {
    std::ofstream out(folder + "/.settings");
    out << "LATEST_DOWNLOAD=3001.bird\n";
  }
  RunResult r = run({"--usb", "--serial", "40F5849A", "--down", "100"}, {"-u", "127.0.0.1:1", "-U", "-d", "40F5849A"});
  SKIP_IF_NO_SIM(r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "Updating with the Latest Download\n")) << r.out;
  EXPECT_TRUE(sHas(r.out, "Device 40F5849A now runs version 2.13.1 build 3001\n")) << r.out;
}

TEST_F(UpdateCli, MissingBuildFailsWithoutDownloading) {
  RunResult r = RunProgram({BuildTreeProgram("updater"), "-i", store, "-u", "127.0.0.1:1", "-U", "-d", "40F5849A",
                            "-b", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(sHas(r.err, "Failed to load bird file: build 5 of device 40F5849A is not in the store\n")) << r.err;
}

// An image given with -f that cannot be loaded is named, with the reason.
// An image that cannot be loaded is named with its cause, in the same words
// and under the same cause word for -U as for -C.
TEST_F(UpdateCli, ImageThatCannotBeLoadedIsNamedWithItsCause) {
  std::string missing = dir.path() + "/missing.bird";
  std::string text = dir.path() + "/notes.bird";
  std::ofstream(text) << "these are notes, not a firmware image\n";
  // The header of an image, then bytes that are no compressed body.
  std::string body = dir.path() + "/body.bird";
  std::ofstream(body) << "bird" << '\x01' << '\x01' << "not a compressed body at all";
  struct Case {
    std::string file;
    std::string reason;
    std::string cause;
  } cases[] = {
      {missing, "BIRD file not found: " + missing, "file_error"},
      {text, "Invalid BIRD file header in " + text + " (first bytes: 74 68 65 73 65 20)", "bad_image"},
      {body, "Bad compressed body in BIRD file " + body + " (zlib error -3)", "bad_image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult update = RunProgram({BuildTreeProgram("updater"), "-i", store, "-u", "127.0.0.1:1", "-U", "-d",
                                   "40F5849A", "-f", c.file, "--json"});
    RunResult check = RunProgram({BuildTreeProgram("updater"), "-i", store, "-C", "-f", c.file, "--json"});
    EXPECT_EQ(update.status, 1);
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(sHas(update.err, "Failed to load bird file: " + c.reason + "\n")) << update.err;
    EXPECT_TRUE(sHas(check.err, c.reason + "\n")) << check.err;
    nlohmann::json u = UpdaterDocument(update), k = UpdaterDocument(check);
    EXPECT_EQ(u["error"]["cause"], c.cause) << u;
    EXPECT_EQ(k["error"]["cause"], c.cause) << k;
    EXPECT_EQ(u["error"]["message"], "Failed to load bird file: " + c.reason) << u;
    EXPECT_EQ(k["error"]["message"], c.reason) << k;
  }
  EXPECT_FALSE(std::filesystem::exists(store + "/updater/40F5849A")) << "a store entry for a device never reached";
}

TEST_F(UpdateCli, RoutedUpdateFindsTheModuleOnTheRoutersBus) {
  RunResult r = run({"--usb", "--serial", "52000001", "--address", "2", "--model", "3", "--module", "0x10", "--serial",
                     "52000010", "--down", "100"},
                    {"-U", "-d", "52000010", "-r", "52000001", "-f", generic});
  SKIP_IF_NO_SIM(r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "Device 52000010 now runs version 2.13.1 build 3001\n")) << r.out;
}

// Over TCP/IP (the USB search finds nothing first): the image check and the
// device faults, each ending within its bound with a clear outcome.
TEST_F(UpdateCli, TcpIpAfterUsbMissWithImageChecksAndDeviceFaults) {
  // Each image has a 100-byte loader and version 2.0.0; the rest is the case's.
  auto image = [&](const std::string& name, std::vector<std::string> blocks) {
    std::string path = dir.path() + "/" + name;
    std::vector<std::string> argv = {BuildTreeProgram("birdtool"), "-o", path, "--loader-pattern", "0x10000000:100"};
    argv.insert(argv.end(), blocks.begin(), blocks.end());
    argv.insert(argv.end(), {"--version", "2.0.0"});
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return path;
  };
  std::string other = image("other.bird", {"--firmware-pattern", "0x8000:500", "--build", "77", "--serial",
                                           "11111111", "--model", "VT-Gateway"});
  std::string otherModel = image("other-model.bird", {"--firmware-pattern", "0x8000:500", "--build", "76",
                                                      "--serial", "1234ABCD", "--model", "VT-Sensor"});
  // Two loader blocks, for a loader transfer that fails at the first.
  std::string twoLoaders = image("two-loaders.bird", {"--loader-pattern", "0x10000100:100", "--firmware-pattern",
                                                      "0x8000:500", "--build", "78", "--serial", "1234ABCD",
                                                      "--model", "VT-Gateway"});
  std::string loaderOnly =
      image("loader-only.bird", {"--build", "79", "--serial", "1234ABCD", "--model", "VT-Gateway"});
  std::string offsetsOutside =
      image("offsets-outside.bird", {"--firmware-pattern", "0x8000:500", "--serial-offsets", "0x20000:0x20020",
                                     "--build", "80", "--serial", "FFFFFFFF", "--model", "VT-Gateway"});
  // Firmware blocks that share addresses: refused before anything is sent.
  std::string overlapping =
      image("overlapping.bird", {"--firmware-pattern", "0x8000:500", "--firmware-pattern", "0x8100:100", "--build",
                                 "79", "--serial", "1234ABCD", "--model", "VT-Gateway"});
  struct Case {
    const char* name;
    std::vector<std::string> device;
    std::vector<std::string> args;
    int status;
    const char* out;
    std::vector<std::string> err;     // each in standard error
    std::vector<std::string> absent;  // from standard output and error
  } cases[] = {
      {"plain", {}, {"-f", generic}, 0, "Device 1234ABCD now runs version 2.13.1 build 3001\n", {}, {}},
      {"other device's image", {}, {"-f", other}, 1, "",
       {"Birdfile failed validation: the image is made for device 11111111, not for device 1234ABCD\n"},
       {"Transferring"}},
      {"other model's image", {}, {"-f", otherModel}, 1, "",
       {"Birdfile failed validation: the image is for model [VT-Sensor], the device is model [VT-Gateway]\n"},
       {"Transferring"}},
      // Images that cannot install anything are refused before the device is touched.
      {"loader without firmware", {}, {"-f", loaderOnly}, 1, "",
       {"Firmware image " + loaderOnly + " has no firmware block; not sent\n"},
       {"Transferring", "Starting Load", "Update time"}},
      {"serial number outside the firmware", {}, {"-f", offsetsOutside}, 1, "",
       {"Firmware image " + offsetsOutside +
        " would carry no serial number: its serial-number offsets lie outside its firmware blocks; not sent\n"},
       {"Transferring", "Starting Load", "Update time"}},
      // A mistyped option is not quietly dropped from an update.
      {"mistyped option", {}, {"-f", generic, "-bb", "100"}, 1, "",
       {"Warning: ignored argument [-bb]", "Update refused: 2 argument(s)"}, {"Transferring", "now runs"}},
      {"overlapping firmware blocks", {}, {"-f", overlapping}, 1, "",
       {"firmware blocks 1 (0x00008000-0x000081F3) and 2 (0x00008100-0x00008163) overlap at 0x00008100"},
       {"Transferring", "Update time"}},
      {"bad sum retried", {"--fault", "bad-sum=2"}, {"-f", generic}, 0, "  Retry 1\n", {}, {"  Retry 2"}},
      // The first unit's SUM fails on four tries of the first block; the fifth try completes.
      {"block failing four times", {"--fault", "bad-sum=2:4"}, {"-f", generic}, 0,
       "  Retry 4\nTransferring firmware block 2 of 2", {}, {"  Retry 5"}},
      {"block failing five times", {"--fault", "bad-sum=2:5"}, {"-f", generic}, 1, "  Retry 4\n",
       {"NETWORK: Unable to validate transfer",
        "Update of device 1234ABCD failed: checksum mismatch: the device computed "},
       {"  Retry 5", "Update time", "now runs"}},
      {"prepare error not retried", {"--fault", "error=0x5F:3"}, {"-f", generic}, 1, "",
       {"Update of device 1234ABCD failed: the device refused the block at address "}, {"Retry", "now runs"}},
      {"block size 0", {"--fault", "prepare-size-zero"}, {"-f", generic}, 1, "",
       {"block size of 0", "Update of device 1234ABCD failed: the device announced 0 bytes per write"}, {"now runs"}},
      {"count mismatch", {"--fault", "data-count-mismatch", "--no-uei-data"}, {"-f", generic}, 1, "",
       {"after 5 tries", "Update of device 1234ABCD failed: the device did not take the data: it kept accepting "},
       {"now runs"}},
      // The loader's only SUM fails: the second loader block is not sent and the loader is not started.
      {"failed loader block", {"--fault", "bad-sum=1"}, {"-f", twoLoaders}, 1,
       "Transferring loader block 1 of 2, 104 bytes\nTransferred 0 blocks, 0 total bytes\n",
       {"Update of device 1234ABCD failed: checksum mismatch"},
       {"loader block 2 of 2", "Starting Load on Device", "Transferring firmware"}},
      // Silent before its serial number, before its model, before the loader
      // starts, from the first firmware PREPARE on, then from within the first
      // block: each time the device is said to have stopped answering, and the
      // image is not blamed.
      {"device silent before its serial number", {"--fault", "silent-after=1"}, {"-f", generic}, 1, "",
       {"Update of device 1234ABCD failed: the device stopped answering before anything was sent: it did not tell "
        "its serial number [18, aErrTimeout]\n"},
       {"Birdfile failed validation", "Transferring"}},
      {"device silent before its model", {"--fault", "silent-after=2"}, {"-f", generic}, 1, "",
       {"Update of device 1234ABCD failed: the device stopped answering before anything was sent: its model could "
        "not be read [18, aErrTimeout]\n"},
       {"Birdfile failed validation", "[Unknown]", "Transferring"}},
      {"device silent before its loader starts", {"--fault", "silent-after=3"}, {"-f", generic}, 1, "",
       {"Update of device 1234ABCD failed: the device did not answer the request to start its loader [18, "
        "aErrTimeout]\n"},
       {"Transferring"}},
      {"device falls silent", {"--fault", "silent-after=20"}, {"-f", generic}, 1, "",
       {"Update of device 1234ABCD failed: the device stopped answering during the transfer ["}, {"Retry", "now runs"}},
      {"device falls silent mid-block", {"--fault", "silent-after=40"}, {"-f", generic}, 1, "",
       {"NETWORK: Failed to transfer firmware", "Update of device 1234ABCD failed: the device stopped answering"},
       {"now runs"}},
      // The cause seen depends on how far the connection got before the device
      // dropped it (refused, or no answer on a loaded machine): some cause is named.
      {"device in use", {"--fault", "in-use"}, {"-f", generic}, 1, "", {"Failed to connect to module [1234ABCD]: the "},
       {"Transferring"}},
      // -m 0: plain DATA packets, and the device is not asked for the faster forms.
      {"plain packets with -m 0", {}, {"-f", generic, "-m", "0", "-X", "0x400"}, 0,
       "Device 1234ABCD now runs version 2.13.1 build 3001\n", {"val_UPGRADE_DATA, 26}"},
       {"val_UPGRADE_DATA_UEI", "CheckUEIDataSupport", "Protocol Version"}},
      // By default the firmware goes as UEI bytes (the loader as plain DATA), with pooled
      // packets since bit 31 of the features is set.
      {"UEI bytes and pooled packets", {}, {"-f", generic, "-X", "0x400"}, 0,
       "Device 1234ABCD now runs version 2.13.1 build 3001\n",
       {"NETWORK: Protocol Version: -2147483647 Error: 0\n", "val_UPGRADE_DATA_UEI, 256}"}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> device = {"--netns", "--serial", "1234ABCD", "--down", "100"};
    device.insert(device.end(), k.device.begin(), k.device.end());
    std::vector<std::string> args = {"-U", "-d", "1234ABCD"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    RunResult r = run(device, args);
    SKIP_IF_NO_SIM(r);
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_TRUE(sHas(r.out, k.out)) << r.out;
    for (const std::string& e : k.err) EXPECT_TRUE(sHas(r.err, e)) << e << "\n" << r.err;
    for (const std::string& a : k.absent) EXPECT_FALSE(sHas(r.out + r.err, a)) << a << "\n" << r.out << r.err;
  }
}

// A device that is not there is never reached: the failed update leaves no
// store entry for it, so -I does not list it as a device. A device that was
// reached keeps its entry even when its update fails.
TEST_F(UpdateCli, DeviceThatIsNotThereLeavesNothingInTheStore) {
  RunResult r = run({"--netns", "--serial", "1234ABCD", "--down", "100", "--fault", "bad-sum=2:5"},
                    {"-U", "-d", "0BADCAFE", "-f", generic});
  SKIP_IF_NO_SIM(r);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(sHas(r.err, "Failed to connect to module [0BADCAFE]")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(store + "/updater/0BADCAFE")) << "a store entry for a device never reached";
  RunResult info = RunProgram({BuildTreeProgram("updater"), "-i", store, "-I"}, 30000);
  EXPECT_FALSE(sHas(info.out + info.err, "0BADCAFE")) << info.out << info.err;

  RunResult reached = run({"--netns", "--serial", "1234ABCD", "--down", "100", "--fault", "bad-sum=2:5"},
                          {"-U", "-d", "1234ABCD", "-f", generic});
  SKIP_IF_NO_SIM(reached);
  EXPECT_EQ(reached.status, 1) << reached.out << reached.err;
  EXPECT_TRUE(std::filesystem::is_directory(store + "/updater/1234ABCD")) << reached.err;
}

// A device that another program holds: the failure says so.
TEST_F(UpdateCli, ADeviceHeldByAnotherProgramIsReportedAsInUse) {
  RunResult r = run({"--usb", "--serial", "40F5849A", "--fault", "in-use"}, {"-U", "-d", "40F5849A", "-f", generic});
  SKIP_IF_NO_SIM(r);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(sHas(r.err, "Failed to connect to module [40F5849A]: the device is in use by another program\n")) << r.err;
  EXPECT_FALSE(sHas(r.out, "Transferring")) << r.out;
}

// The bounds that take real time, each tested once.
// A loader that never comes back on USB: 15 searches, the USB context
// refreshed every third.
TEST_F(UpdateCli, LoaderThatNeverComesBackEndsTheUpdateAfterFifteenSearches) {
  RunResult r = run({"--usb", "--serial", "40F5849A", "--down", "25000"},
                    {"-U", "-d", "40F5849A", "-f", generic, "-X", "0x10000"});
  SKIP_IF_NO_SIM(r);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(sHas(r.err,
                   "Update of device 40F5849A failed: the device did not come back after restarting into its loader "
                   "[25, aErrConnection]\n"))
      << r.err;
  size_t refreshes = 0;
  for (size_t at = r.err.find("refreshing libusb context"); at != std::string::npos;
       at = r.err.find("refreshing libusb context", at + 1))
    ++refreshes;
  EXPECT_EQ(refreshes, 5u) << r.err;
  EXPECT_FALSE(sHas(r.out, "Update time")) << r.out;
}

// A direct link that stays up after REBOOT: after 30 s the device is asked
// what it runs, and its answer decides.
TEST_F(UpdateCli, LinkThatStaysUpAfterRebootIsDecidedByWhatTheDeviceRuns) {
  RunResult r = run({"--netns", "--serial", "1234ABCD", "--down", "100", "--fault", "no-drop-after-reboot"},
                    {"-U", "-d", "1234ABCD", "-f", generic});
  SKIP_IF_NO_SIM(r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "Device 1234ABCD kept its link up 30 s after reboot; asking it what it runs\n")) << r.out;
  EXPECT_TRUE(sHas(r.out, "Device 1234ABCD now runs version 2.13.1 build 3001\n")) << r.out << r.err;
  EXPECT_FALSE(sHas(r.err, "did not start")) << r.err;
  EXPECT_TRUE(sHas(settings("1234ABCD"), "LATEST_TRANSFER=" + generic + "\n"));
}

// A device that comes back running another build than the image's: the
// update failed, and no transfer is recorded.
TEST_F(UpdateCli, DeviceBackOnAnotherBuildFailsTheUpdate) {
  std::string other = dir.path() + "/other.bird";
  ASSERT_EQ(RunProgram({BuildTreeProgram("birdtool"), "-o", other, "--loader-pattern", "0x10000000:100",
                        "--firmware-pattern", "0x8000:500", "--build", "77", "--version", "2.0.0", "--serial",
                        "11111111", "--model", "VT-Gateway"})
                .status,
            0);
  // Sent with -OVERRIDE; the device's boot ROM refuses another device's image and keeps what it ran.
  RunResult r = run({"--netns", "--serial", "1234ABCD", "--down", "100"}, {"-U", "-d", "1234ABCD", "-f", other, "-OVERRIDE"});
  SKIP_IF_NO_SIM(r);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(sHas(r.err, "Update of device 1234ABCD failed: it came back running version 2.12.0 build 1000, not the "
                          "image's build 77\n"))
      << r.err;
  EXPECT_FALSE(sHas(settings("1234ABCD"), "LATEST_TRANSFER")) << settings("1234ABCD");
}

// The folder the updaters this test starts keep their locks in (each test
// process has its own, see TestLockFolder.cpp).
std::string sLockFolder() {
  const char* folder = getenv("VT_LOCK_DIR");
  return folder ? folder : "";
}

// Another updater holds the device: this one names it and leaves the device
// alone. The lock is the machine's, not the store's.
TEST_F(UpdateCli, DeviceLockedByAnotherUpdaterIsNotTouched) {
  ASSERT_FALSE(sLockFolder().empty());
  HeldLock lock(UpdaterLock::DevicePath(sLockFolder(), 0x1234ABCD));
  ASSERT_TRUE(lock.held);
  RunResult r = run({"--netns", "--serial", "1234ABCD", "--down", "100"}, {"-U", "-d", "1234ABCD", "-f", generic});
  SKIP_IF_NO_SIM(r);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(sHas(r.err, "Device 1234ABCD is being updated by another updater (pid " + std::to_string(getpid()) +
                              "); not touched\n"))
      << r.err;
  EXPECT_FALSE(sHas(r.out + r.err, "Transferring")) << r.out;
  EXPECT_FALSE(sHas(r.out + r.err, "Failed to connect")) << r.err;
  EXPECT_FALSE(sHas(settings("1234ABCD"), "LATEST_TRANSFER"));
}

// Two updaters on one device, over USB and over TCP, sharing a store or each
// with its own (root's and a user's, say): the second starts once the first
// has started the device's loader, and is refused while the first completes.
// The device stays away 3 s after each restart, so the first is still at
// work then.
TEST_F(UpdateCli, SecondUpdaterOnOneDeviceIsRefusedAndTheFirstCompletes) {
  std::string script =
      "\"$1\" -i \"$2\" -U -d 40F5849A -f \"$3\" >\"$4/first.out\" 2>&1 & first=$!\n"
      "for i in $(seq 400); do grep -q 'Starting Load' \"$4/first.out\" && break; sleep 0.05; done\n"
      "\"$1\" -i \"$5\" -U -d 40F5849A -f \"$3\"; second=$?\n"
      "wait $first; echo \"first exit $?, first pid $first\"; cat \"$4/first.out\"; exit $second\n";
  struct Case {
    const char* transport;
    bool ownStore;
  };
  for (const Case& c : {Case{"--usb", false}, Case{"--usb", true}, Case{"--netns", true}}) {
    SCOPED_TRACE(std::string(c.transport) + (c.ownStore ? ", own store" : ", shared store"));
    std::string second = c.ownStore ? dir.path() + "/second-store" : store;
    RunResult r = RunProgram({BuildTreeProgram("device-sim"), c.transport, "--serial", "40F5849A", "--down", "3000",
                              "--", "/bin/sh", "-c", script, "sh", BuildTreeProgram("updater"), store, generic,
                              dir.path(), second},
                             90000);
    if (r.status == 125) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    size_t at = r.out.find("first exit 0, first pid ");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    std::string pid = r.out.substr(at + 24, r.out.find('\n', at) - at - 24);
    EXPECT_TRUE(sHas(r.err, "Device 40F5849A is being updated by another updater (pid " + pid + "); not touched\n"))
        << r.err;
    EXPECT_TRUE(sHas(r.out, "Device 40F5849A now runs version 2.13.1 build 3001\n")) << r.out;
    EXPECT_FALSE(sHas(r.out + r.err, "aErrConnection")) << r.out << r.err;
  }
}

// Recovery, and -N's identification, on a serial port another updater holds
// (its lock in the machine's folder, named after the port's real path), or
// another serial program holds (a LCK.. file naming a running process), are
// refused the same way; a LCK.. file whose process is gone is taken over.
TEST_F(UpdateCli, SerialPortHeldByAnotherProgramIsNotTouched) {
  ASSERT_FALSE(sLockFolder().empty());
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  std::string port = dir.path() + "/ttyLINK0";
  ASSERT_EQ(symlink(pty.slaveName().c_str(), port.c_str()), 0);
  std::string uucp = UpdaterLock::UucpPath(sLockFolder(), port);
  ASSERT_EQ(uucp, sLockFolder() + "/LCK.." + pty.slaveName().substr(5).replace(3, 1, "_")) << uucp;
  // A process that ran and ended: its pid names no one.
  RunResult gone = RunProgram({"/bin/sh", "-c", "echo $$"});
  ASSERT_EQ(gone.status, 0);
  const std::vector<std::vector<std::string>> commands = {{"-U", "-t", "RECOVER", "-s", port, "-f", generic},
                                                           {"-N", "-s", port}};
  char text[16];
  snprintf(text, sizeof text, "%10d\n", int(getpid()));
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> argv = {BuildTreeProgram("updater"), "-i", store};
    argv.insert(argv.end(), command.begin(), command.end());
    {
      HeldLock lock(UpdaterLock::PortPath(sLockFolder(), pty.slaveName()));
      ASSERT_TRUE(lock.held);
      RunResult r = RunProgram(argv);
      EXPECT_EQ(r.status, 1) << command[0] << "\n" << r.out << r.err;
      EXPECT_TRUE(sHas(r.err, "Serial port " + port + " is in use by another updater (pid " +
                                  std::to_string(getpid()) + "); not touched\n"))
          << command[0] << "\n" << r.err;
      EXPECT_FALSE(sHas(r.err, "Could not get Device Identifier")) << r.err;
      EXPECT_FALSE(sHas(r.err, "Got no response from chip")) << r.err;
    }
    ASSERT_TRUE(WriteWholeFile(uucp, text));
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 1) << command[0] << "\n" << r.out << r.err;
    EXPECT_TRUE(sHas(r.err, "Serial port " + port + " is in use by another program (pid " + std::to_string(getpid()) +
                                ", " + uucp + " is held by pid " + std::to_string(getpid()) + "); not touched\n"))
        << command[0] << "\n" << r.err;
    EXPECT_FALSE(sHas(r.err, "Could not get Device Identifier")) << r.err;
    EXPECT_EQ(ReadWholeFile(uucp), text);
    // Stale: taken over, and removed at the end (nothing answers on the
    // line, so the command fails, but not on the lock).
    ASSERT_TRUE(WriteWholeFile(uucp, std::string(10 - gone.out.size() + 1, ' ') + gone.out));
    r = RunProgram(argv);
    EXPECT_FALSE(sHas(r.err, "in use by")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(uucp)) << ReadWholeFile(uucp);
  }
}

// A device that stays away past the confirmation's 30 s: a warning, and the
// update itself still succeeded.
TEST_F(UpdateCli, DeviceAwayPastTheConfirmationIsAWarning) {
  RunResult r = run({"--netns", "--serial", "1234ABCD", "--down", "35000"}, {"-U", "-d", "1234ABCD", "-f", generic});
  SKIP_IF_NO_SIM(r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "Update time: ")) << r.out;
  EXPECT_TRUE(sHas(r.err, "Warning: device 1234ABCD did not come back within 30 s after the update; its firmware "
                          "could not be confirmed\n"))
      << r.err;
}

// A signal during the firmware transfer: the updater stops between packets,
// says where the device is left, records nothing, prints its document with
// --json and ends by the signal (status 128 + N in the shell); the same
// command run again finishes the update. The image is large (some 130 KiB
// in 26-byte packets, each answered), so the transfer is still going when
// the signal comes after its first progress line.
TEST_F(UpdateCli, SignalDuringTheTransferLeavesTheDeviceInItsLoader) {
  std::string big = dir.path() + "/big.bird";
  RunResult made = WriteLargeGatewayImage(big);
  ASSERT_EQ(made.status, 0) << made.err;
  // The updater in the background with the default signal actions (a
  // script's background job would ignore SIGINT), signalled once its first
  // firmware block is under way, then the same command again.
  std::string script =
      "upd=$1 store=$2 image=$3 out=$4 sig=$5; shift 5\n"
      "env --default-signal \"$upd\" -i \"$store\" -U -d 40F5849A -f \"$image\" \"$@\" >\"$out/first.out\" "
      "2>\"$out/first.err\" & pid=$!\n"
      "for i in $(seq 600); do cat \"$out/first.out\" \"$out/first.err\" | grep -q 'Transferring firmware block 1 of' "
      "&& break; sleep 0.05; done\n"
      "kill -$sig $pid; wait $pid; echo $? >\"$out/first.status\"\n"
      "cat \"$store/updater/40F5849A/.settings\" >\"$out/first.settings\" 2>/dev/null\n"
      "\"$upd\" -i \"$store\" -U -d 40F5849A -f \"$image\" >\"$out/again.out\" 2>\"$out/again.err\"\n"
      "echo $? >\"$out/again.status\"\n";
  struct Case {
    const char* sig;
    int status;
    bool json;
  } cases[] = {{"INT", 130, false}, {"TERM", 143, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + (c.json ? ", --json" : ""));
    std::string out = dir.path() + "/" + c.sig;
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", out}).status, 0);
    std::vector<std::string> argv = {BuildTreeProgram("device-sim"), "--usb", "--serial", "40F5849A", "--down", "100",
                                     "--", "/bin/sh", "-c", script, "sh", BuildTreeProgram("updater"),
                                     out + "/store", big, out, c.sig};
    if (c.json) argv.push_back("--json");
    RunResult r = RunProgram(argv, 180000);
    if (r.status == 125) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string said = ReadWholeFile(out + "/first.err"), printed = ReadWholeFile(out + "/first.out");
    EXPECT_EQ(ReadWholeFile(out + "/first.status"), std::to_string(c.status) + "\n") << said;
    EXPECT_TRUE(sHas(said, "Interrupted during the firmware transfer: device 40F5849A waits in its loader; run the "
                           "same command again to finish\n"))
        << said;
    EXPECT_FALSE(sHas(said, "failed")) << said;
    EXPECT_FALSE(sHas(printed + said, "Transferring firmware block 10 of 10")) << printed << said;
    // Nothing recorded: the interrupted transfer did not happen in full.
    EXPECT_FALSE(sHas(ReadWholeFile(out + "/first.settings"), "LATEST_TRANSFER"))
        << ReadWholeFile(out + "/first.settings");
    if (c.json) {
      RunResult first;
      first.status = c.status;
      first.out = printed;
      first.err = said;
      nlohmann::json doc = UpdaterDocument(first);
      ASSERT_TRUE(doc.is_object()) << printed;
      EXPECT_EQ(doc["ok"], false);
      EXPECT_EQ(doc["error"]["cause"], "interrupted") << doc;
      EXPECT_EQ(doc["update"]["result"], "interrupted") << doc;
      EXPECT_FALSE(doc["update"].contains("confirmed")) << doc;
    } else {
      EXPECT_FALSE(sHas(printed, "Update time")) << printed;
    }
    // What the line promised: the same command finishes the update.
    EXPECT_EQ(ReadWholeFile(out + "/again.status"), "0\n") << ReadWholeFile(out + "/again.err");
    EXPECT_TRUE(sHas(ReadWholeFile(out + "/again.out"), "Device 40F5849A now runs version 2.13.1 build 3001\n"))
        << ReadWholeFile(out + "/again.out") << ReadWholeFile(out + "/again.err");
  }
}

}  // namespace
