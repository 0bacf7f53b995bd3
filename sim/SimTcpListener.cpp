/*
 * Serves one device connection at a time over TCP. start() opens a loopback listener, and
 * optionally a second one on the announced address with the same port, plus a wakeup, then runs
 * run() on its own thread. run() polls the wakeup, the listeners and the current client: an
 * accepted connection replaces the previous one and is attached to the device with a sender that
 * writes to its socket, and received bytes go to device_.receive. Other threads act only through
 * atomics and a wakeup ring, and clientLock_ guards clientFd_, which stop() also touches.
 */
#include "SimTcpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

SimTcpListener::SimTcpListener(SimDevice& device) : device_(device) {}

SimTcpListener::~SimTcpListener() { stop(); }

// A listening socket on address:port (network byte order address, host
// order port); -1 when it cannot be made.
static int sListen(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a restarted simulator bind the same port while old connections still sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SimTcpListener::closeListeners() {
  for (int* fd : {&listenFd_, &alsoFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  wakeup_.close();
}

bool SimTcpListener::start(uint16_t port, uint32_t alsoAddress) {
  // A second start() keeps the running sockets and thread and succeeds.
  if (running_) return true;
  listenFd_ = sListen(htonl(INADDR_LOOPBACK), port);
  if (listenFd_ < 0) return false;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port; reading it back lets port() report it and the second
  // listener reuse it (for example 41234 on both addresses).
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closeListeners();
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // A device that announces an address and port in its discovery replies
  // must accept connections there: the same port on that address.
  if (alsoAddress && alsoAddress != htonl(INADDR_LOOPBACK)) {
    alsoFd_ = sListen(alsoAddress, port_);
    if (alsoFd_ < 0) {
      closeListeners();
      return false;
    }
  }
  if (!wakeup_.open()) {
    closeListeners();
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void SimTcpListener::stop() {
  if (!running_) return;
  // Cleared before the ring, so the loop sees false once poll returns and exits.
  running_ = false;
  wakeup_.ring();
  {
    // Unblocks a device write stuck on a host that stopped reading.
    std::lock_guard<std::mutex> guard(clientLock_);
    if (clientFd_ >= 0) shutdown(clientFd_, SHUT_RDWR);
  }
  // The listeners are closed only after the thread has stopped polling them.
  thread_.join();
  closeListeners();
}

void SimTcpListener::dropConnection() {
  dropRequested_ = true;
  wakeup_.ring();
}

void SimTcpListener::refuseConnections() {
  refusing_ = true;
  dropConnection();
}

// The shutdown makes any send blocked on this socket return, and the descriptor is closed only
// after detach, so the fd captured by the sender stays valid until then.
void SimTcpListener::closeClient() {
  int fd;
  {
    std::lock_guard<std::mutex> guard(clientLock_);
    fd = clientFd_;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  if (fd < 0) return;
  device_.detach(clientPort_);
  std::lock_guard<std::mutex> guard(clientLock_);
  close(clientFd_);
  clientFd_ = -1;
  clientPort_ = 0;
}

// Loops over partial sends; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and any failure
// just stops sending.
static void sSendAll(int fd, const uint8_t* bytes, size_t length) {
  while (length) {
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the host went away; the reader notices
    bytes += n;
    length -= size_t(n);
  }
}

void SimTcpListener::run() {
  uint8_t buffer[4096];
  while (running_) {
    int client;
    {
      std::lock_guard<std::mutex> guard(clientLock_);
      client = clientFd_;
    }
    // poll ignores a negative alsoFd_; the client slot is counted only when there is a client.
    pollfd fds[4] = {{wakeup_.fd(), POLLIN, 0}, {listenFd_, POLLIN, 0}, {alsoFd_, POLLIN, 0}, {client, POLLIN, 0}};
    int n = poll(fds, client >= 0 ? 4 : 3, -1);
    if (n < 0 && errno != EINTR) break;
    // The wakeup comes first; continue rechecks running_ and rereads clientFd_.
    if (fds[0].revents) {
      wakeup_.drain();
      // exchange consumes the request, so several rings merged into one drain close the client
      // once.
      if (dropRequested_.exchange(false)) closeClient();
      continue;
    }
    // When both listeners are ready the loopback one is taken and the other is accepted on the
    // next pass.
    int ready = (fds[1].revents & POLLIN) ? listenFd_ : (fds[2].revents & POLLIN) ? alsoFd_ : -1;
    if (ready >= 0) {
      int fd = accept4(ready, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && refusing_) {
        // Counted before the host can see the close and ask for the count.
        ++refused_;
        close(fd);
      } else if (fd >= 0) {
        // The old host is detached and closed before the new socket is stored.
        closeClient();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard<std::mutex> guard(clientLock_);
          clientFd_ = fd;
        }
        ++connections_;
        // clientPort_ is written only here and in closeClient, both on this thread, so it needs no
        // lock.
        clientPort_ = device_.attach([fd](const uint8_t* bytes, size_t length) { sSendAll(fd, bytes, length); });
      }
      continue;
    }
    if (client >= 0 && fds[3].revents) {
      // Blocks, not bytes: the device must not be what a benchmark measures.
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got > 0) {
        device_.receive(clientPort_, buffer, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeClient();
      }
    }
  }
  // Reached on stop or when poll fails: the client is detached and closed either way.
  closeClient();
}
