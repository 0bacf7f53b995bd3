/*
 * Simulates network namespaces by running the ip tool. SimNetns_Enter moves the caller into a new
 * network namespace; when that is not permitted it moves the whole process into a new user
 * namespace as well. SimNetnsThread owns a worker thread that makes its own namespace and then
 * runs queued jobs there one at a time, and run() blocks until the caller's job is done.
 * SimNetns_AddVeth makes the veth pair from the caller's namespace, configures the far end through
 * peer.run, and then polls both ends until they are up. Every network change goes through sRun.
 */
#include "SimNetns.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Runs a program found on PATH (ip) quietly, without a shell and without the
// libraries preloaded into this program (umockdev's, a sanitizer runtime).
// True when it succeeded; its standard output goes to *out when asked for.
// The arguments come from this program, never from outside.
bool sRun(const std::vector<std::string>& args, std::string* out = nullptr) {
  // argv points into the strings of args, so args must outlive the spawn; the trailing nullptr
  // ends the list as execve requires.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The environment pointers are reused as they are; only the LD_PRELOAD entries are left out.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) envp.push_back(*e);
  envp.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // The pipe exists only when output is wanted. O_CLOEXEC keeps both ends out of the child except
  // the write end duplicated onto fd 1, because dup2 clears close-on-exec on the new descriptor.
  if (out && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting errno.
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    // Closing this process's copy of the write end is what lets read return 0 once the child
    // exits; without it the loop would never end.
    close(pipeFds[1]);
    char buffer[512];
    ssize_t n;
    // When the spawn failed the loop is skipped. A read of 0 is end of file, EINTR is retried, and
    // any other error stops reading.
    while (spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) out->append(buffer, size_t(n));
      else if (errno != EINTR) break;
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) return false;
  int status = 0;
  // Exit status 0 counts as success; being killed by a signal or a failing waitpid counts as
  // failure.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A link carries traffic once the kernel put it in service: operational
// state UP (until then its queue drops what is sent).
bool sLinkUp(const std::string& name) {
  std::string text;
  if (!sRun({"ip", "-o", "link", "show", "dev", name}, &text)) return false;
  // A line such as "... qdisc noqueue state UP ..." counts as up. A link whose qdisc is still noop
  // does not count, even while it reports UP.
  return text.find("state UP") != std::string::npos && text.find("qdisc noop") == std::string::npos;
}

bool sWriteFile(const char* path, const std::string& text) {
  // There is no O_CREAT, so only files that already exist, such as the /proc maps, can be written.
  // A short write counts as failure.
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

}  // namespace

bool SimNetns_Enter(std::string* why) {
  // The plain unshare needs privilege. Its errno is kept because the later calls overwrite errno,
  // so the message reports this first failure.
  if (unshare(CLONE_NEWNET) != 0) {
    int first = errno;
    // The ids are read before the user namespace exists, so the maps name the ids as they are seen
    // from outside.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("cannot make a network namespace: ") + strerror(first);
      return false;
    }
    // Root inside the user namespace, to be allowed to configure the network.
    sWriteFile("/proc/self/setgroups", "deny");
    // This maps one id, the outside one, to root. For example, uid 1000 gives the line "0 1000
    // 1\n".
    if (!sWriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !sWriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      *why = "cannot map the user into the new user namespace";
      return false;
    }
  }
  // Loopback starts down in every new network namespace.
  if (!sRun({"ip", "link", "set", "lo", "up"})) {
    *why = "cannot bring loopback up in the new network namespace (is ip from iproute2 installed?)";
    return false;
  }
  return true;
}

// The constructor waits for started_, so ok(), error() and tid() are settled when it returns;
// those fields are not written again afterwards.
SimNetnsThread::SimNetnsThread() {
  thread_ = std::thread([this] {
    // unshare changes the namespace of the calling thread only, here the worker.
    bool ok = unshare(CLONE_NEWNET) == 0;
    std::string error = ok ? "" : std::string("unshare: ") + strerror(errno);
    if (ok && !sRun({"ip", "link", "set", "lo", "up"})) {
      ok = false;
      error = "cannot bring loopback up in the new namespace";
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      ok_ = ok;
      error_ = error;
      // The kernel thread id, not the process id, names this thread for "ip ... netns <id>".
      tid_ = pid_t(syscall(SYS_gettid));
      started_ = true;
    }
    changed_.notify_all();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [&] { return stop_ || !jobs_.empty(); });
        // The worker returns only when the queue is empty, so jobs queued before stop_ are still
        // run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs without the lock, so other callers can queue work while it runs.
      job();
      {
        std::lock_guard<std::mutex> g(lock_);
        ++done_;
      }
      changed_.notify_all();
    }
  });
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait(g, [&] { return started_; });
}

SimNetnsThread::~SimNetnsThread() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// The ticket is the value done_ will have after this job finishes. For example, with the worker
// idle and done_ at 3, the ticket is 4.
void SimNetnsThread::run(std::function<void()> job) {
  std::unique_lock<std::mutex> g(lock_);
  uint64_t ticket = done_ + jobs_.size() + 1;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
  changed_.wait(g, [&] { return done_ >= ticket; });
}

bool SimNetns_AddVeth(SimNetnsThread& peer, const std::string& hostName, const std::string& hostAddress,
                      const std::string& peerName, const std::string& peerAddress, std::string* why) {
  if (!peer.ok()) {
    *why = "no peer namespace: " + peer.error();
    return false;
  }
  // The pair is made in the caller's namespace. The peer end moves straight into the worker's
  // namespace, which is named by its thread id.
  if (!sRun({"ip", "link", "add", hostName, "type", "veth", "peer", "name", peerName, "netns",
             std::to_string(peer.tid())}) ||
      !sRun({"ip", "addr", "add", hostAddress, "dev", hostName}) || !sRun({"ip", "link", "set", hostName, "up"})) {
    *why = "cannot make the veth pair " + hostName + "/" + peerName + " (ip failed)";
    return false;
  }
  bool ok = false;
  // peerName exists only inside the worker's namespace, so it can be configured only from a job.
  peer.run([&] {
    ok = sRun({"ip", "addr", "add", peerAddress, "dev", peerName}) && sRun({"ip", "link", "set", peerName, "up"});
  });
  if (!ok) {
    *why = "cannot set up " + peerName + " in the peer namespace (ip failed)";
    return false;
  }
  // Bounded: a link that is not in service after a few seconds never will be.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each end must be checked from its own namespace; the peer end is checked inside a job.
    bool hostUp = sLinkUp(hostName), peerUp = false;
    peer.run([&] { peerUp = sLinkUp(peerName); });
    if (hostUp && peerUp) return true;
    if (std::chrono::steady_clock::now() > end) break;
    // At 20 ms per round the 5 s bound allows roughly 250 rounds.
    usleep(20 * 1000);
  }
  *why = "the veth pair " + hostName + "/" + peerName + " did not come up";
  return false;
}
