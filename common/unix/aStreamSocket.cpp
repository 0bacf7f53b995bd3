// TCP socket stream: non-blocking, reconnects by itself when the connection is
// reset, bounded retries when the peer stops reading. Input is read in blocks
// into a small buffer and delivered from there, one system call per block.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aStream.h"
#include "aTime.h"

#define aSOCKET_RETRY_DELAY_MS 60
#define aSOCKET_MAX_SEND_RETRY 10
#define aSOCKET_CHECK 0xDEAD
#define aSOCKET_CONNECTED 0x1

namespace {
struct SocketRecord {
  uint16_t port = 0;  // host order
  sockaddr_in address{};
  std::atomic<int> fd{-1};
  std::atomic<uint32_t> flags{0};
  uint16_t check = aSOCKET_CHECK;
  // Reader and writer may both find the connection reset; only one of them
  // reconnects (the other sees that the descriptor has already changed).
  std::mutex connectLock;
  // Reader state: bytes received and not yet delivered.
  uint8_t in[512];
  size_t inCount = 0;
  size_t inPos = 0;
  bool peerClosed = false;
};
}  // namespace

static void sCloseSocket(SocketRecord* r) {
  int fd = r->fd.exchange(-1);
  if (fd >= 0) {
    close(fd);
    aTime_MSSleep(10);
  }
  r->flags &= ~aSOCKET_CONNECTED;
}

// Connects (or reconnects) in blocking mode, then switches to non-blocking.
// Called with connectLock held.
static aErr sConnect(SocketRecord* r) {
  sCloseSocket(r);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return aErrIO;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&r->address), sizeof r->address) != 0) {
    int e = errno;
    close(fd);
    return (e == EAGAIN || e == ECONNRESET || e == ETIMEDOUT || e == ECONNREFUSED) ? aErrConnection : aErrIO;
  }
  int on = 1;
  timeval noTimeout{0, 0};
  linger reset{1, 0};  // closing resets the connection at once
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 || ioctl(fd, FIONBIO, &on) != 0) {
    close(fd);
    return aErrIO;
  }
  r->fd = fd;
  r->flags |= aSOCKET_CONNECTED;
  return aErrNone;
}

// Reconnects unless another thread already replaced the descriptor seen failing.
static aErr sReconnect(SocketRecord* r, int failedFd) {
  std::lock_guard<std::mutex> guard(r->connectLock);
  if (r->fd != failedFd && (r->flags & aSOCKET_CONNECTED)) return aErrNone;
  return sConnect(r);
}

static bool sLost(int e) { return e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT; }

static aErr sDeliver(SocketRecord* r, uint8_t* byte) {
  *byte = r->in[r->inPos++];
  if (r->inPos == r->inCount) r->inPos = r->inCount = 0;
  return aErrNone;
}

// One recv into the input buffer: 1 bytes arrived, 0 peer closed, -1 errno set.
static ssize_t sFill(SocketRecord* r, int fd) {
  ssize_t n;
  do {
    n = recv(fd, r->in, sizeof r->in, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    r->inCount = size_t(n);
    r->inPos = 0;
    r->peerClosed = false;
    return 1;
  }
  if (n == 0) r->peerClosed = true;
  return n;
}

static aErr sSocketGet(uint8_t* byte, void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  if (r->inPos < r->inCount) return sDeliver(r, byte);
  if (!(r->flags & aSOCKET_CONNECTED)) return aErrConnection;
  int fd = r->fd;
  ssize_t got = sFill(r, fd);
  if (got > 0) return sDeliver(r, byte);
  if (got == 0) return aErrNotReady;  // the peer closed: nothing will come, but it is no error
  if (errno == EAGAIN || errno == EWOULDBLOCK) return aErrNotReady;
  if (!sLost(errno)) return aErrConnection;
  r->flags &= ~aSOCKET_CONNECTED;
  aErr err = sReconnect(r, fd);
  if (err != aErrNone) return err;
  got = sFill(r, r->fd);
  if (got > 0) return sDeliver(r, byte);
  if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK || sLost(errno)) return aErrNotReady;
  return aErrIO;
}

static aErr sSocketWait(uint32_t timeoutMs, void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  if (r->inPos < r->inCount || !(r->flags & aSOCKET_CONNECTED)) return aErrNone;
  if (r->peerClosed) {
    // A closed peer keeps the socket readable forever; waiting on it would
    // spin. Nothing more can arrive on this connection, so just let the time pass.
    aTime_MSSleep(timeoutMs);
    return aErrNotReady;
  }
  pollfd p{r->fd, POLLIN, 0};
  int n = poll(&p, 1, int(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs));
  if (n > 0) return aErrNone;
  if (n == 0 || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

static aErr sSocketWrite(const uint8_t* data, size_t length, void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  if (!(r->flags & aSOCKET_CONNECTED)) return aErrConnection;
  size_t sent = 0;
  int attempts = 0;
  while (sent < length) {
    int fd = r->fd;
    ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      attempts = 1;  // progress
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
      aErr err = sReconnect(r, fd);
      if (err != aErrNone) return err;
    } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      return aErrIO;
    }
    if (++attempts >= aSOCKET_MAX_SEND_RETRY) return aErrBusy;
    aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
  }
  return aErrNone;
}

static aErr sSocketPut(const uint8_t* byte, void* ref) { return sSocketWrite(byte, 1, ref); }

static aErr sSocketDelete(void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  sCloseSocket(r);
  r->flags = 0;
  r->check = 0;
  delete r;
  return aErrNone;
}

aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStream** out) {
  if (!out) return aErrResource;
  SocketRecord* r = new (std::nothrow) SocketRecord;
  if (!r) return aErrResource;
  r->port = port;
  r->address.sin_family = AF_INET;
  r->address.sin_port = htons(port);
  r->address.sin_addr.s_addr = ipAddress;
  aErr err;
  {
    std::lock_guard<std::mutex> guard(r->connectLock);
    err = sConnect(r);
  }
  aStream* s = err == aErrNone ? aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, r) : nullptr;
  if (!s) {
    sSocketDelete(r);
    return aErrResource;
  }
  aStream_SetWaitProc(s, sSocketWait);
  *out = s;
  return aErrNone;
}
