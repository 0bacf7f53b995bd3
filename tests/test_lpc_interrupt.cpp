// A signal during an LPC recovery: the updater stops between two boot-loader
// commands, says where it left the chip, prints its document with --json,
// and ends by the signal; the boot loader is left in command mode, so the
// same command run again finishes the recovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "LpcRecoveryFixture.h"
#include "UpdaterJson.h"

namespace {

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + long(at), v.begin() + long(at + n));
}

// A chip paced at the line speed, so that the 32 KiB recovery takes several
// boot-loader writes of 4096 bytes, each a noticeable time on the line.
class LpcInterrupt : public LpcRecoveryRun {
 protected:
  void SetUp() override {
    config.pace = true;
    LpcRecoveryRun::SetUp();
    if (HasFatalFailure()) return;
    AddImage(501, BirdWriter::Pattern(32768, 7));
  }
  std::vector<std::string> command(bool json) {
    std::vector<std::string> args = {BuildTreeProgram("updater"), "-U", "-t", "RECOVER", "-s", sim->path(),
                                     "-i", store.path(), "-u", "127.0.0.1:" + std::to_string(server->Port())};
    if (json) args.push_back("--json");
    return args;
  }
};

TEST_F(LpcInterrupt, SignalStopsBetweenCommandsAndTheSameCommandFinishes) {
  struct Case {
    int sig;
    bool json;
  } cases[] = {{SIGINT, false}, {SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.json ? ", --json" : ""));
    sim->reset();
    sim->setFlash(0, std::vector<uint8_t>(16, 0));
    std::string out = root.path() + "/run.out", err = root.path() + "/run.err";
    int pid = StartProgram(command(c.json), out, err);
    ASSERT_GT(pid, 0);
    // Progress goes to standard error with --json.
    ASSERT_TRUE(WaitForFileText(c.json ? err : out, "Transferring firmware block 1 of 1", 60000))
        << ReadWholeFile(out) << ReadWholeFile(err);
    kill(pid, c.sig);
    int status = WaitProgram(pid, 60000);
    ASSERT_NE(status, -1) << ReadWholeFile(err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status << "\n" << ReadWholeFile(err);
    std::string said = ReadWholeFile(err);
    const std::string line = "Interrupted during the recovery: ";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_NE(said.find(" bytes of the firmware were written to the erased flash of the chip on " + sim->path() +
                        ", which waits in its boot loader; run the same command again to finish\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Recovery failed"), std::string::npos) << said;
    EXPECT_EQ(ReadWholeFile(out).find("Transferred 1 blocks"), std::string::npos) << ReadWholeFile(out);
    EXPECT_NE(Slice(sim->flash(), 0, 32768), images[501]);
    EXPECT_EQ(sim->startedAt(), -1);
    if (c.json) {
      RunResult first;
      first.status = status;
      first.out = ReadWholeFile(out);
      first.err = said;
      nlohmann::json doc = UpdaterDocument(first);
      EXPECT_EQ(doc["ok"], false);
      EXPECT_EQ(doc["error"]["cause"], "interrupted") << doc;
      EXPECT_EQ(doc["error"]["message"].get<std::string>().rfind(line, 0), 0u) << doc;
      EXPECT_EQ(doc["update"]["result"], "interrupted") << doc;
    } else {
      EXPECT_EQ(ReadWholeFile(out).find("Update time"), std::string::npos);
    }

    // The boot loader still answers: the same command finishes the recovery.
    RunResult again = RunProgram(command(false), 120000);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(Slice(sim->flash(), 0, 32768), images[501]);
  }
}

}  // namespace

namespace {

// A chip left in the middle of a write to RAM (an updater ended at once by a
// second signal, or killed, after the boot loader took "W"): the boot loader
// takes every line as data and asks for a checksum every 20 lines; it has no
// command that abandons the write. The probe does not answer such a chip
// with guesses about loader images: it says the boot loader does not
// answer and what to do.
TEST_F(LpcRecoveryRun, ABootLoaderLeftInAWriteIsNamedWithWhatToDo) {
  std::string answers;
  auto sink = [&](const std::string& text) { answers += text; };
  // Echo off, as the recovery sets it for its writes.
  for (const char* line : {"?", "Synchronized\r\n", "12000\r\n", "U 23130\r\n", "A 0\r\n", "W 268436480 4096\r\n"})
    sim->receive(reinterpret_cast<const uint8_t*>(line), strlen(line), 0, sink);
  // The chip took the write and waits for its data.
  ASSERT_EQ(answers.substr(answers.size() - 6), "0\r\n0\r\n") << answers;

  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"-N", "-s", sim->path()}}, {{"-U", "-t", "RECOVER", "-s", sim->path(), "--json"}}};
  for (const Case& c : cases) {
    RunResult r = Updater(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("The boot loader on " + sim->path() +
                         " does not answer; reset the device into its boot loader and try again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("loader image"), std::string::npos) << r.err;
    if (c.args.back() == "--json") {
      nlohmann::json doc = UpdaterDocument(r);
      EXPECT_EQ(doc["error"]["cause"], "no_answer") << doc;
    }
  }
}

}  // namespace
