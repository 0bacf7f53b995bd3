#include "SimTcpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

SimTcpListener::SimTcpListener(SimDevice& device) : device_(device) {}

SimTcpListener::~SimTcpListener() { stop(); }

bool SimTcpListener::start(uint16_t port) {
  if (running_) return true;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 4) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void SimTcpListener::stop() {
  if (!running_) return;
  running_ = false;
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  {
    // Unblocks a device write stuck on a host that stopped reading.
    std::lock_guard<std::mutex> guard(clientLock_);
    if (clientFd_ >= 0) shutdown(clientFd_, SHUT_RDWR);
  }
  thread_.join();
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void SimTcpListener::dropConnection() {
  dropRequested_ = true;
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void SimTcpListener::refuseConnections() {
  refusing_ = true;
  dropConnection();
}

void SimTcpListener::closeClient() {
  int fd;
  {
    std::lock_guard<std::mutex> guard(clientLock_);
    fd = clientFd_;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  if (fd < 0) return;
  device_.detach();
  std::lock_guard<std::mutex> guard(clientLock_);
  close(clientFd_);
  clientFd_ = -1;
}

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
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
    int n = poll(fds, client >= 0 ? 3 : 2, -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
      if (dropRequested_.exchange(false)) closeClient();
      continue;
    }
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && refusing_) {
        close(fd);
        ++refused_;
      } else if (fd >= 0) {
        closeClient();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard<std::mutex> guard(clientLock_);
          clientFd_ = fd;
        }
        ++connections_;
        device_.attach([fd](const uint8_t* bytes, size_t length) { sSendAll(fd, bytes, length); });
      }
      continue;
    }
    if (client >= 0 && fds[2].revents) {
      // Blocks, not bytes: the device must not be what a benchmark measures.
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got > 0) {
        device_.receive(buffer, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeClient();
      }
    }
  }
  closeClient();
}
