// Crash safety of the store, measured on the real updater executable: -G is
// killed with SIGKILL at many points of a large download and of the settings
// save that follows it, and run with writes failing (RLIMIT_FSIZE). No image
// or settings file may ever be truncated or half-written under its final name,
// and the next run in that folder clears the temporary files left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"

namespace fs = std::filesystem;

namespace {
const unsigned kSerial = 0x40F5849A;
const char kSerialText[] = "40F5849A";
const unsigned kBuild = 1234;
const char kImageName[] = "1234.bird";
// Settings lines written before the runs; every version of the file must
// hold all of them.
const int kSettingsLines = 20000;

std::string KeptLine(int i) {
  char line[64];
  snprintf(line, sizeof line, "KEEP_%05d=value-%05d", i, i);
  return line;
}

class StoreCrashSafety : public ::testing::Test {
 protected:
  // A served image of imageBytes firmware bytes and a device folder whose
  // settings hold kSettingsLines lines (so saving them takes a while).
  void prepare(size_t imageBytes) {
    std::string served = root.path() + "/" + kSerialText;
    fs::create_directories(served);
    ASSERT_TRUE(WriteTestImage(served + "/" + kImageName, kBuild, "2.12.3", kSerial, imageBytes));
    image = ReadWholeFile(served + "/" + kImageName);
    ASSERT_GT(image.size(), imageBytes / 2);
    fs::create_directories(folder());
    std::string text;
    for (int i = 0; i < kSettingsLines; ++i) text += KeptLine(i) + "\n";
    ASSERT_TRUE(WriteWholeFile(folder() + "/.settings", text));
    server = StartTestServer(root.path());
    ASSERT_TRUE(server);
  }

  std::string folder() const { return store.path() + "/updater/" + kSerialText; }

  std::vector<std::string> argv() const {
    return {BuildTreeProgram("updater"), "-G", "-d", kSerialText, "-b", std::to_string(kBuild),
            "-u", "127.0.0.1:" + std::to_string(server->Port()), "-i", store.path()};
  }

  // Starts updater -G with its output discarded; with fileLimit set, writes
  // past that many bytes fail (EFBIG) instead of raising SIGXFSZ.
  pid_t start(rlim_t fileLimit = RLIM_INFINITY) const {
    std::vector<std::string> args = argv();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      if (fileLimit != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      ExecProgram(args);
    }
    return pid;
  }

  // Waits (at most 120 s) for the run to end; its exit status, -1 when killed.
  static int finish(pid_t pid) {
    int status = 0;
    for (int waited = 0; waited < 120000; waited += 5) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "updater -G did not end within 120 s";
    return -1;
  }

  // Runs updater -G and kills it delay after a temporary file of target
  // appears in the device folder (or the run ends first). True when the
  // kill came while the run was still going.
  bool killAfterTemporary(const std::string& target, std::chrono::microseconds delay) {
    pid_t pid = start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return false;
      if (!temporaryFiles(target).empty()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
  }

  // Names of temporary files of target ("" for any) in the device folder.
  std::vector<std::string> temporaryFiles(const std::string& target = "") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (IsTemporaryFileName(name, target, nullptr)) names.push_back(name);
    }
    return names;
  }

  // What must hold whenever no run is going: the image, when it is there
  // under its name, is complete; the settings are one whole version holding
  // every line written before; a recorded download names a complete image;
  // nothing else but temporary files lies in the folder.
  void checkStore(const std::string& when) {
    SCOPED_TRACE(when);
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name == kImageName) {
        EXPECT_TRUE(ReadWholeFile(it->path().string()) == image) << "image under its final name is not the served one";
      } else if (name != ".settings") {
        EXPECT_TRUE(IsTemporaryFileName(name, "", nullptr)) << "unexpected file " << name;
      }
    }
    std::string settings = ReadWholeFile(folder() + "/.settings");
    ASSERT_FALSE(settings.empty()) << "settings file missing or empty";
    EXPECT_EQ(settings.back(), '\n') << "settings end in the middle of a line";
    for (int i = 0; i < kSettingsLines; i += 997)
      ASSERT_NE(settings.find(KeptLine(i) + "\n"), std::string::npos) << "settings lost " << KeptLine(i);
    ASSERT_NE(settings.find(KeptLine(kSettingsLines - 1) + "\n"), std::string::npos) << "settings cut short";
    if (settings.find(std::string("LATEST_DOWNLOAD=") + kImageName + "\n") != std::string::npos) {
      EXPECT_TRUE(ReadWholeFile(folder() + "/" + kImageName) == image) << "settings name an image that is not whole";
    }
  }

  TempDir root;
  TempDir store;
  std::unique_ptr<UpdateServer> server;
  std::string image;
};

TEST_F(StoreCrashSafety, KilledDownloadsAndSettingsSavesLeaveWholeFilesAndTheNextRunCleansUp) {
  prepare(4u << 20);
  // A full run, timed, gives the span over which the plain kills are spread.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(finish(start()), 0);
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
  checkStore("after a full run");
  // Back to the state before it: no image, the settings written by prepare.
  fs::remove(folder() + "/" + kImageName);
  std::string text;
  for (int i = 0; i < kSettingsLines; ++i) text += KeptLine(i) + "\n";
  ASSERT_TRUE(WriteWholeFile(folder() + "/.settings", text));

  int leftImageTemps = 0, leftSettingsTemps = 0;
  // Kills spread over the whole run: connecting, downloading, decoding,
  // writing, renaming, saving the settings.
  for (int i = 1; i <= 6; ++i) {
    pid_t pid = start();
    std::this_thread::sleep_for(span * i / 7);
    kill(pid, SIGKILL);
    finish(pid);
    checkStore("kill at " + std::to_string(i) + "/7 of a run");
  }
  // Kills while the image and while the settings are being written.
  const int delaysUs[] = {0, 300, 1000, 3000, 8000, 20000};
  for (int us : delaysUs) {
    if (killAfterTemporary(kImageName, std::chrono::microseconds(us)) && !temporaryFiles(kImageName).empty())
      ++leftImageTemps;
    checkStore("kill " + std::to_string(us) + " us into writing the image");
    if (killAfterTemporary(".settings", std::chrono::microseconds(us)) && !temporaryFiles(".settings").empty())
      ++leftSettingsTemps;
    checkStore("kill " + std::to_string(us) + " us into saving the settings");
  }
  // The kills did land inside the writes, so the cleanup below has work.
  EXPECT_GT(leftImageTemps, 0);
  EXPECT_GT(leftSettingsTemps, 0);

  ASSERT_EQ(finish(start()), 0);
  checkStore("after the run that follows the kills");
  EXPECT_TRUE(temporaryFiles().empty()) << "left over: " << temporaryFiles().front();
  EXPECT_TRUE(ReadWholeFile(folder() + "/" + kImageName) == image);
  EXPECT_NE(ReadWholeFile(folder() + "/.settings").find(std::string("LATEST_DOWNLOAD=") + kImageName + "\n"),
            std::string::npos);
}

TEST_F(StoreCrashSafety, FailedWritesLeaveTheOldFilesAndNoTemporaryFile) {
  // An image of about 256 kB and settings of about 460 kB: a limit of half
  // the image stops the image; a limit of the old settings' size lets the
  // image through and stops the save of the (longer) new settings.
  prepare(256u << 10);
  const std::string before = ReadWholeFile(folder() + "/.settings");
  ASSERT_LT(image.size(), before.size());

  // The image cannot be written: the run fails and leaves everything as it was.
  EXPECT_EQ(finish(start(image.size() / 2)), 1);
  checkStore("image write failed");
  EXPECT_FALSE(fs::exists(folder() + "/" + kImageName));
  EXPECT_TRUE(temporaryFiles().empty()) << "left over: " << temporaryFiles().front();
  EXPECT_TRUE(ReadWholeFile(folder() + "/.settings") == before);

  // The settings cannot be saved: the image is stored whole, the old
  // settings stay as they were.
  int status = finish(start(before.size()));
  checkStore("settings save failed (exit status " + std::to_string(status) + ")");
  EXPECT_TRUE(ReadWholeFile(folder() + "/" + kImageName) == image);
  EXPECT_TRUE(ReadWholeFile(folder() + "/.settings") == before) << "settings changed by a failed save";
  EXPECT_TRUE(temporaryFiles().empty()) << "left over: " << temporaryFiles().front();

  // Without a limit the same run succeeds and records the download.
  EXPECT_EQ(finish(start()), 0);
  checkStore("after an unlimited run");
  EXPECT_TRUE(ReadWholeFile(folder() + "/" + kImageName) == image);
}

}  // namespace
