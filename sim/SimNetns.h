// Network namespaces for simulated network devices, so that UDP discovery and
// its multicast never reach the machine's own interfaces: device-sim --netns
// and the tests make a namespace for the host side and a nested one for the
// devices, joined by a veth pair.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Moves the calling thread into a new network namespace with loopback up.
// Without the privilege for that, the whole process moves into a new user
// namespace too (where it keeps its user id as root), which only works while
// it has a single thread. False with *why set when neither can be done.
bool SimNetns_Enter(std::string* why);

// A thread that lives in a network namespace of its own (made when the thread
// starts, with loopback up) and runs the jobs given to it. Sockets and threads
// made by a job belong to that namespace.
class SimNetnsThread {
 public:
  SimNetnsThread();
  ~SimNetnsThread();
  SimNetnsThread(const SimNetnsThread&) = delete;
  SimNetnsThread& operator=(const SimNetnsThread&) = delete;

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
// prefix, "10.77.0.1/24"). Returns once both ends carry traffic (the kernel
// brings a new link into service a little after it is set up); false with
// *why set when it cannot be made.
bool SimNetns_AddVeth(SimNetnsThread& peer, const std::string& hostName, const std::string& hostAddress,
                      const std::string& peerName, const std::string& peerAddress, std::string* why);
