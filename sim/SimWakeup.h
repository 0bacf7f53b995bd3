// A wake-up for a simulator thread that waits in poll(): the thread polls
// fd() for input beside its other descriptors, and another thread rings it to
// make that wait return, to stop the thread or to have it look at something
// new. An eventfd underneath: rings add up until drained, never block and
// never fill up.
#pragma once

class SimWakeup {
 public:
  SimWakeup() = default;
  ~SimWakeup() { close(); }
  SimWakeup(const SimWakeup&) = delete;
  SimWakeup& operator=(const SimWakeup&) = delete;

  // Makes the descriptor (one already open is closed first); false when the
  // system has none to give.
  bool open();
  // Closes the descriptor; safe on one never opened or already closed.
  void close();
  // Makes fd() readable until drain(). Safe from any thread; nothing happens
  // when the wake-up is not open.
  void ring();
  // Takes back the rings so far: fd() stays quiet until the next ring().
  void drain();
  // For poll(); -1 when not open, which poll() passes over.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
