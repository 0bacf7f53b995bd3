#include "NetNamespace.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string sNamespaceOf(const char* path) {
  char link[128];
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return "";
  return std::string(link, size_t(n));
}

// Runs one shell command line, quietly; true when it succeeded.
bool sShell(const std::string& line) { return system((line + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool NetNs_Isolated(std::string* why) {
  const char* host = getenv("VT_HOST_NETNS");
  if (!host || !*host) {
    *why = "not started through netns-run.sh (VT_HOST_NETNS is not set)";
    return false;
  }
  std::string own = sNamespaceOf("/proc/thread-self/ns/net");
  if (own.empty()) {
    *why = "cannot tell which network namespace this is";
    return false;
  }
  if (own == host) {
    *why = "still in the network namespace netns-run.sh was started in";
    return false;
  }
  return true;
}

NamespaceThread::NamespaceThread() {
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

NamespaceThread::~NamespaceThread() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void NamespaceThread::run(std::function<void()> job) {
  std::unique_lock<std::mutex> g(lock_);
  uint64_t ticket = done_ + jobs_.size() + 1;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
  changed_.wait(g, [&] { return done_ >= ticket; });
}

bool NetNs_AddVeth(NamespaceThread& peer, const std::string& hostName, const std::string& hostAddress,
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
  if (!ok) *why = "cannot set up " + peerName + " in the peer namespace (ip failed)";
  return ok;
}
