// What the five programs share on their command line: --version, --help on
// standard output, and, in the four other than the updater (whose command line
// keeps rules of its own), "unknown option" and exit status 2 for every bad
// command line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Subprocess.h"

namespace {

// The updater is run on its own in each test because its version line sets the version every tool
// here must print.
const char* const kTools[] = {"birdtool", "link-share", "device-sim", "update-server"};

// Returns the first run of three dot-separated numbers, e.g. "2.10.3" out of "updater 2.10.3 (x)",
// or an empty string when there is none.
std::string VersionIn(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")) ? m.str() : "";
}

}  // namespace

TEST(ToolCli, VersionIsPrintedWithStatusZero) {
  RunResult u = RunProgram({BuildTreeProgram("updater"), "--version"});
  EXPECT_EQ(u.status, 0) << u.err;
  const std::string version = VersionIn(u.out);
  ASSERT_FALSE(version.empty()) << u.out;
  // Guards against --version falling through to the usage text.
  EXPECT_EQ(u.out.find("Application Usage"), std::string::npos) << "only the version line:\n" << u.out;
  for (const char* tool : kTools) {
    RunResult r = RunProgram({BuildTreeProgram(tool), "--version"});
    EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
    // Each tool prints exactly its name, a space, the same version and a newline, e.g. "birdtool
    // 1.4.0\n" when the updater printed 1.4.0.
    EXPECT_EQ(r.out, std::string(tool) + " " + version + "\n") << tool;
    EXPECT_EQ(r.err, "") << tool;
  }
}

TEST(ToolCli, HelpGoesToStandardOutput) {
  RunResult u = RunProgram({BuildTreeProgram("updater"), "--help"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.err, "") << "updater";
  EXPECT_NE(u.out.find("--version"), std::string::npos) << "updater:\n" << u.out;
  for (const char* tool : kTools) {
    RunResult r = RunProgram({BuildTreeProgram(tool), "--help"});
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_EQ(r.err, "") << tool;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << tool << ":\n" << r.out;
  }
  // The server's options are described like the other tools' ones, under its
  // name rather than the path it was started by.
  RunResult s = RunProgram({BuildTreeProgram("update-server"), "--help"});
  // rfind with position 0 is a starts-with test: the usage line must begin with the bare name, not
  // with the path it was started by.
  EXPECT_EQ(s.out.rfind("Usage: update-server --root DIR", 0), 0u) << s.out;
  // Each pattern starts with a newline and two spaces and ends with a space, so it only matches an
  // option-table entry, not a mention inside other text.
  for (const char* line : {"\n  --root DIR ", "\n  --port N ", "\n  --fault ", "\n  --max-connections N "})
    EXPECT_NE(s.out.find(line), std::string::npos) << line << "\n" << s.out;
}

TEST(ToolCli, BadCommandLinesExitWithTwo) {
  // errHas is a substring of standard error; the tools word errors differently, e.g. update-server
  // quotes '--bogus' and link-share puts a colon before it.
  struct Case {
    std::vector<std::string> args;
    const char* errHas;
  } cases[] = {
      {{"birdtool", "--bogus"}, "unknown option --bogus"},
      {{"birdtool", "extra"}, "unexpected argument extra"},
      {{"birdtool", "-o", "x.bird", "--bogus", "1"}, "unknown option --bogus"},
      {{"birdtool", "-o"}, "needs a value"},
      {{"birdtool", "-o", "x.bird", "--flags", "8"}, "flags must be 0 to 7"},
      {{"birdtool"}, "Usage: birdtool"},
      {{"update-server", "--bogus"}, "unknown option '--bogus'"},
      {{"update-server", "extra"}, "unexpected argument 'extra'"},
      {{"update-server", "--root"}, "--root needs a value"},
      {{"update-server"}, "--root is required"},
      {{"device-sim", "--bogus"}, "unknown option --bogus"},
      {{"device-sim", "extra"}, "unexpected argument extra"},
      {{"device-sim", "--version", "2.10"}, "X.Y.Z"},
      {{"link-share", "--bogus"}, "unknown option: --bogus"},
      {{"link-share"}, "no serial number"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    // Only the program slot is replaced with the build-tree path; c.args keeps the bare name for
    // failure messages.
    argv[0] = BuildTreeProgram(argv[0]);
    RunResult r = RunProgram(argv, 5000);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": " << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

TEST(ToolCli, UpdateServerRefusesARootThatIsNotAReadableFolder) {
  TempDir dir;
  const std::string file = dir.path() + "/file";
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "echo x > '" + file + "'"}).status, 0);
  // One root that does not exist and one that is a regular file; both must be refused.
  for (const std::string& root : {std::string("/nonexistent/images"), file}) {
    // Bounded: an update-server that wrongly starts is killed after 5 s.
    RunResult r = RunProgram({BuildTreeProgram("update-server"), "--root", root}, 5000);
    EXPECT_FALSE(r.timedOut) << root << " was served";
    // Status 1, not 2: the command line is well formed, and only the root it names cannot be
    // served.
    EXPECT_EQ(r.status, 1) << root;
    EXPECT_NE(r.err.find("cannot serve " + root), std::string::npos) << r.err;
  }
}
