#include "SimNetns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Runs one command line quietly; true when it succeeded. The interface
// names and addresses come from this program, never from outside. Libraries
// preloaded into this program (umockdev's, a sanitizer runtime) stay out of
// the tools it runs.
bool sShell(const std::string& line) {
  return system(("env -u LD_PRELOAD " + line + " >/dev/null 2>&1").c_str()) == 0;
}

std::string sOutput(const std::string& line) {
  std::string out;
  FILE* p = popen(("env -u LD_PRELOAD " + line + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// A link carries traffic once the kernel put it in service: operational
// state UP (until then its queue drops what is sent).
bool sLinkUp(const std::string& name) {
  std::string text = sOutput("ip -o link show dev " + name);
  return text.find("state UP") != std::string::npos && text.find("qdisc noop") == std::string::npos;
}

bool sWriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

}  // namespace

bool SimNetns_Enter(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    int first = errno;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("cannot make a network namespace: ") + strerror(first);
      return false;
    }
    // Root inside the user namespace, to be allowed to configure the network.
    sWriteFile("/proc/self/setgroups", "deny");
    if (!sWriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !sWriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      *why = "cannot map the user into the new user namespace";
      return false;
    }
  }
  if (!sShell("ip link set lo up")) {
    *why = "cannot bring loopback up in the new network namespace (is ip from iproute2 installed?)";
    return false;
  }
  return true;
}

SimNetnsThread::SimNetnsThread() {
  thread_ = std::thread([this] {
    bool ok = unshare(CLONE_NEWNET) == 0;
    std::string error = ok ? "" : std::string("unshare: ") + strerror(errno);
    if (ok && !sShell("ip link set lo up")) {
      ok = false;
      error = "cannot bring loopback up in the new namespace";
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      ok_ = ok;
      error_ = error;
      tid_ = pid_t(syscall(SYS_gettid));
      started_ = true;
    }
    changed_.notify_all();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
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
  if (!sShell("ip link add " + hostName + " type veth peer name " + peerName + " netns " +
              std::to_string(peer.tid())) ||
      !sShell("ip addr add " + hostAddress + " dev " + hostName) || !sShell("ip link set " + hostName + " up")) {
    *why = "cannot make the veth pair " + hostName + "/" + peerName + " (ip failed)";
    return false;
  }
  bool ok = false;
  peer.run([&] { ok = sShell("ip addr add " + peerAddress + " dev " + peerName) && sShell("ip link set " + peerName + " up"); });
  if (!ok) {
    *why = "cannot set up " + peerName + " in the peer namespace (ip failed)";
    return false;
  }
  // Bounded: a link that is not in service after a few seconds never will be.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool hostUp = sLinkUp(hostName), peerUp = false;
    peer.run([&] { peerUp = sLinkUp(peerName); });
    if (hostUp && peerUp) return true;
    if (std::chrono::steady_clock::now() > end) break;
    usleep(20 * 1000);
  }
  *why = "the veth pair " + hostName + "/" + peerName + " did not come up";
  return false;
}
