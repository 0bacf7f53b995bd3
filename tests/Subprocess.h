// Runs a program in a child process and captures what it prints.
#pragma once
#include <string>
#include <vector>

struct RunResult {
  int status = -1;   // exit status, or -1 when killed or timed out
  bool timedOut = false;
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs argv[0] with the given arguments, standard input from /dev/null.
// The child is killed after timeoutMs.
RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 20000);

// In a forked child: replaces it with argv[0] run with the given arguments;
// exits with 127 when that cannot be done.
[[noreturn]] void ExecProgram(const std::vector<std::string>& argv);

// Path of an executable in the build tree (build/<name>).
std::string BuildTreeProgram(const std::string& name);

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }

 private:
  std::string dir;
};

// A program started in the background, its standard output and error going
// to files, standard input from /dev/null. -1 when it could not be started.
int StartProgram(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath);

// Waits until the file holds text, up to timeoutMs; false when it did not.
bool WaitForFileText(const std::string& path, const std::string& text, int timeoutMs);

// Waits for a child started by StartProgram to end, up to timeoutMs (then it
// is killed): its raw wait status, or -1 when it had to be killed.
int WaitProgram(int pid, int timeoutMs);
