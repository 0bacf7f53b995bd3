// Serves a simulated device over TCP on the loopback interface (and, for a
// device that answers network discovery, on the address it announces), as a
// network module does: bare packet bytes in both directions. One host at a
// time; a new connection replaces the old one (the host's stream reconnects
// that way).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "SimDevice.h"
#include "SimWakeup.h"

class SimTcpListener {
 public:
  explicit SimTcpListener(SimDevice& device);
  ~SimTcpListener();
  SimTcpListener(const SimTcpListener&) = delete;
  SimTcpListener& operator=(const SimTcpListener&) = delete;

  // Listens on 127.0.0.1:port (0: an ephemeral port) and, when alsoAddress
  // (IPv4, network byte order) is not 0, on the same port of that address
  // too. False when it cannot.
  bool start(uint16_t port = 0, uint32_t alsoAddress = 0);
  void stop();
  uint16_t port() const { return port_; }
  // Connections accepted and served so far.
  int connections() const { return connections_; }
  // Closes the current connection, as a device that resets would.
  void dropConnection();
  // A device held by another host: from now on every connection is accepted
  // and closed at once, never served; the current one is dropped.
  void refuseConnections();
  // Connections closed at once so far.
  int refused() const { return refused_; }

 private:
  void run();
  void closeClient();
  void closeListeners();

  SimDevice& device_;
  int listenFd_ = -1;
  int alsoFd_ = -1;  // the announced address, when there is one
  SimWakeup wakeup_;
  std::mutex clientLock_;
  int clientFd_ = -1;
  SimDevice::Port clientPort_ = 0;  // the listener thread only
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> refused_{0};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> dropRequested_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
};
