// Console display through a real pseudo-terminal and through a plain file,
// and the diagnostic log's package gating.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "BirdFile.h"
#include "BuildList.h"
#include "CLI_Display.h"
#include "Log.h"
#include "Subprocess.h"

namespace {

// Reads until two seconds pass with no data, or until read gives end of file or an error.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs body in a child whose standard output is a raw pseudo-terminal and
// returns what it printed there.
std::string onTerminal(const std::function<void(CLI_Display&)>& body) {
  int master = -1, slave = -1;
  struct termios raw;
  // Raw mode stops the terminal from turning \n into \r\n, so the bytes can be compared exactly.
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return "<no pty>";
  pid_t pid = fork();
  // In the child the slave becomes standard output, so CLI_Display sees a terminal.
  if (pid == 0) {
    close(master);
    dup2(slave, 1);
    CLI_Display display;
    body(display);
    // _exit skips the exit handlers the child inherited from the test process.
    _exit(0);
  }
  // The parent drops its copy of the slave, so the master stops delivering once the child is gone.
  close(slave);
  std::string out = drain(master);
  close(master);
  waitpid(pid, nullptr, 0);
  return out;
}

// The same with standard output and error sent to files.
std::pair<std::string, std::string> onFiles(const std::function<void(CLI_Display&)>& body) {
  TempDir dir;
  std::string outPath = dir.path() + "/out", errPath = dir.path() + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    // Files stand in for the terminal, so CLI_Display sees no terminal on either stream.
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    CLI_Display display;
    body(display);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  auto slurp = [](const std::string& p) {
    std::string s;
    if (FILE* f = fopen(p.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      fclose(f);
    }
    return s;
  };
  return {slurp(outPath), slurp(errPath)};
}

// What display_progress(false) writes on a terminal: a return, 88 spaces, and a return.
const std::string kErase = "\r" + std::string(88, ' ') + "\r";

// Each bar redraw starts with a carriage return and shows the percentage padded to three places.
TEST(ProgressBar, ExactOutputOnATerminal) {
  struct Case {
    double fraction;
    const char* label;
    std::string expect;
  } cases[] = {
      {0.0, nullptr, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
      {0.5, nullptr, "\r[" + std::string(34, '=') + ">" + std::string(34, ' ') + "] ( 50% ) "},
      {1.0, nullptr, "\r[" + std::string(69, '=') + "> ] (100% ) "},
      // The label takes the room of four bar characters plus itself.
      {0.5, "Load", "\r (Load) [" + std::string(30, '=') + ">" + std::string(30, ' ') + "] ( 50% ) "},
  };
  for (const Case& c : cases) {
    std::string out = onTerminal([&](CLI_Display& d) { d.update_progress(c.fraction, c.label); });
    EXPECT_EQ(out, c.expect) << c.fraction;
  }
  EXPECT_EQ(onTerminal([](CLI_Display& d) {
              d.display_progress(true);
              d.display_progress(false);
            }),
            kErase);
}

// The spinner adds a dot on each call. Stopping it erases the line, and the next frame keeps
// counting, showing four dots.
TEST(Spinner, FramesContinueAfterAnErase) {
  std::string out = onTerminal([](CLI_Display& d) {
    for (int i = 0; i < 3; ++i) d.update_spinner(true, nullptr);
    d.update_spinner(false, "Downloading");
    d.update_spinner(true, "Downloading");
  });
  std::string expect = "\r .      \r\r ..      \r\r ...      \r" + kErase + "\r (Downloading) ....      \r";
  EXPECT_EQ(out, expect);
}

TEST(Display, SilentProgressWhenNotATerminal) {
  auto [out, err] = onFiles([](CLI_Display& d) {
    d.display_progress(true);
    d.update_progress(0.5, nullptr);
    d.update_spinner(true, "Downloading");
    d.update_spinner(false, "Downloading");
    d.display_progress(false);
    d.message(UpdaterDisplayInterface::INFO, "info %d", 1);
    d.message(UpdaterDisplayInterface::ERROR, "error %s\n", "two");
    d.mute_messages(true);
    d.message(UpdaterDisplayInterface::INFO, "muted");
    d.mute_messages(false);
    d.message(UpdaterDisplayInterface::INFO, "back");
  });
  // Nothing from progress or spinner appears off a terminal. Messages get a newline, and muted
  // ones are dropped.
  EXPECT_EQ(out, "info 1\nback\n");
  // An error that already ends in a newline still gets another one.
  EXPECT_EQ(err, "error two\n\n");
}

TEST(Display, LongMessagesAreCut) {
  auto [out, err] = onFiles([](CLI_Display& d) {
    d.message(UpdaterDisplayInterface::INFO, "%s", std::string(5000, 'x').c_str());
  });
  // A message is cut to 2047 characters before its newline.
  EXPECT_EQ(out, std::string(2047, 'x') + "\n");
}

TEST(DiagnosticLog, PackageGating) {
  TempDir dir;
  std::string path = dir.path() + "/log";
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  // Before SetOutput nothing is written, even for package 0.
  Log::log(0, "dropped before output is set\n");
  Log::SetOutput(f);
  Log::log(DEBUG_Updater, "not on\n");
  Log::log(0, "always\n");
  // As the expected output shows, 0x401 turns on DEBUG_Updater and DEBUG_Network_FIRM but not
  // DEBUG_Network.
  Log::ActivatePackage(0x401);
  Log::log(DEBUG_Updater, "updater\n");
  Log::log(DEBUG_Network_FIRM, "firm\n");
  Log::log(DEBUG_Network, "network off\n");
  Log::log(0x3000, "nxp off\n");
  Log::ActivatePackage(DEBUG_NXPSerial_E);
  Log::log(0x3000, "nxp on\n");
  // All bits set clears every package.
  Log::DeactivatePackage(0xFFFFFFFF);
  Log::log(DEBUG_Updater, "off again\n");
  // Detaches the log before the file is closed, so later logging does not reach it.
  Log::SetOutput(nullptr);
  rewind(f);
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "always\nupdater\nfirm\nnxp on\n");
}

// The image and build-list code lives below the updater and traces through a
// sink; the log takes it under the image and server packages like its own.
TEST(DiagnosticLog, FirmwareTraceFollowsItsPackages) {
  TempDir dir;
  std::string path = dir.path() + "/log";
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  std::string missing = dir.path() + "/missing.bird";
  // "1.x.3" cannot be converted, which gives the sort's exception trace.
  BuildList oddVersion = {{"7", "1.x.3"}};
  Log::SetOutput(f);
  Log::ActivatePackage(DEBUG_BirdFile);
  BirdFile image;
  EXPECT_FALSE(BirdFile::TryLoad(missing.c_str(), image, nullptr));
  BuildList_SortByVersion(oddVersion);
  Log::DeactivatePackage(DEBUG_BirdFile);
  Log::ActivatePackage(DEBUG_ServerComm);
  // The same calls with only DEBUG_ServerComm on add nothing, so each trace appears once in the
  // expected text.
  EXPECT_FALSE(BirdFile::TryLoad(missing.c_str(), image, nullptr));
  BuildList_SortByVersion(oddVersion);
  Log::DeactivatePackage(0xFFFFFFFF);
  Log::SetOutput(nullptr);
  rewind(f);
  char buf[1024] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "BIRDFILE: Loading File [" + missing + "]\nBIRDFILE: BIRD file not found [" + missing +
                                     "]\n_sortVersion: Exception converting version: 1.x.3\n");
}
}  // namespace
