/*
 * Starts programs for tests with fork and execv, ExecProgram being the last step of every forked
 * child. RunProgram gathers standard output and error through two pipes until both close or its
 * deadline passes. StartProgram sends output to files instead: the test then polls those files
 * with WaitForFileText and reaps the child with WaitProgram.
 */
#include "Subprocess.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

// execv takes argv[0] as a path and does not search PATH. The c_str pointers stay valid because
// the process is either replaced or exits here. Empty args go straight to exit 127.
void ExecProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (!args.empty()) execv(argv[0], argv.data());
  _exit(127);
}

RunResult RunProgram(const std::vector<std::string>& args, int timeoutMs) {
  RunResult r;
  int outPipe[2], errPipe[2];
  if (args.empty() || pipe(outPipe) != 0) return r;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    ExecProgram(args);
  }
  // The parent must drop its write ends: while any copy stays open, read never returns 0 and the
  // loop would run on to the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Both pipes are polled together so that a child filling its stderr pipe cannot block while the
  // parent waits on stdout.
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A negative descriptor marks a closed stream, which poll also ignores. A hangup reads as 0
      // and closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // exit(3) gives 3; a timeout or death by a signal gives -1.
  r.status = (!r.timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string BuildTreeProgram(const std::string& name) { return std::string(VT_TEST_BIN_DIR) + "/" + name; }

TempDir::TempDir() {
  // mkdtemp rewrites the Xs in place. On failure dir stays empty and the destructor removes
  // nothing.
  char templ[] = "/tmp/vt-test.XXXXXX";
  const char* made = mkdtemp(templ);
  dir = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

int StartProgram(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath) {
  if (args.empty()) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failure here ends only the child; the parent has already received a valid pid.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The test's own signal dispositions are not the program's.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    ExecProgram(args);
  }
  return pid;
}

bool WaitForFileText(const std::string& path, const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The whole file is reread each round, so text split across reads is still found, and a
    // missing file just retries.
    FILE* f = fopen(path.c_str(), "r");
    if (f) {
      std::string content;
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      fclose(f);
      if (content.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
}

int WaitProgram(int pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // EINTR retries; any other error, such as no such child, gives -1.
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    poll(nullptr, 0, 10);
  }
}
