// Network namespaces for tests that send or answer UDP discovery, so that
// nothing ever reaches the machine's own interfaces.
//
// A test executable named test_net_* runs, as a whole, in a namespace of its
// own with only loopback (ctest starts it through netns/netns-run.sh, and its
// main refuses to run tests anywhere else). Where a test wants answers it
// makes a nested namespace (NamespaceThread) for the answering side and joins
// the two with a veth pair (NetNs_AddVeth).
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// True when this process runs in a network namespace other than the one
// netns-run.sh was started in. *why says what is missing otherwise.
bool NetNs_Isolated(std::string* why);

// A thread that lives in a network namespace of its own (made when the thread
// starts, with loopback up) and runs the jobs given to it. Sockets and threads
// made by a job belong to that namespace.
class NamespaceThread {
 public:
  NamespaceThread();
  ~NamespaceThread();
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  pid_t tid() const { return tid_; }
  // Runs job in the namespace and waits for it.
  void run(std::function<void()> job);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  uint64_t done_ = 0;
  bool started_ = false, stop_ = false, ok_ = false;
  std::string error_;
  pid_t tid_ = 0;
  std::thread thread_;
};

// Joins the calling thread's namespace and peer's with a veth pair: hostName
// with hostAddress here, peerName with peerAddress there (addresses with their
// prefix, "10.77.0.1/24"), both up. False with *why set when it cannot.
bool NetNs_AddVeth(NamespaceThread& peer, const std::string& hostName, const std::string& hostAddress,
                   const std::string& peerName, const std::string& peerAddress, std::string* why);
