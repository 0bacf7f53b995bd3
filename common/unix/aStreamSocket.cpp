// TCP socket stream: non-blocking, reconnects by itself when the connection is
// reset, bounded retries when the peer stops reading. Input is read in blocks
// into a small buffer and delivered from there, one system call per block.
//
// The link engine reads on one thread and writes on another, and either may
// find the connection lost and replace it. A descriptor is therefore only
// used inside a "use" taken under the record's lock: a reconnect marks the
// stream as reconnecting (new uses wait), shuts the old socket down so that
// a reader blocked in poll or recv returns at once, waits until the last use
// has ended and only then closes the descriptor. No thread ever makes a
// system call on a closed descriptor, or on a number the kernel has meanwhile
// handed to some other open.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
#define aSOCKET_CLOSE_PAUSE_MS 10
#define aSOCKET_CHECK 0xDEAD
#define aSOCKET_CONNECTED 0x1
#define aSOCKET_CONNECT_SLICE_MS 50

namespace {
struct SocketRecord {
  uint16_t port = 0;  // host order
  sockaddr_in address{};
  uint16_t check = aSOCKET_CHECK;
  // Connection state, all under lock. generation changes whenever the
  // descriptor is given up, so a thread can tell whether the connection it
  // saw failing has already been replaced.
  std::mutex lock;
  std::condition_variable changed;  // users dropped to 0, a reconnect ended
  int fd = -1;
  uint32_t flags = 0;
  unsigned users = 0;         // threads inside a system call on fd
  bool reconnecting = false;  // fd is being replaced: new uses wait
  uint64_t generation = 0;
  bool peerClosed = false;  // the peer ended the current connection
  // Reader state (the one reading thread): bytes received, not yet delivered.
  uint8_t in[512];
  size_t inCount = 0;
  size_t inPos = 0;
};

// One thread's use of the current descriptor.
struct Use {
  int fd = -1;
  uint64_t generation = 0;
  bool peerClosed = false;
};
}  // namespace

// Takes a use of the descriptor, after any reconnect under way has ended;
// false when the stream has no connection.
static bool sAcquire(SocketRecord* r, Use* use) {
  std::unique_lock<std::mutex> guard(r->lock);
  r->changed.wait(guard, [r] { return !r->reconnecting; });
  if (!(r->flags & aSOCKET_CONNECTED)) return false;
  ++r->users;
  use->fd = r->fd;
  use->generation = r->generation;
  use->peerClosed = r->peerClosed;
  return true;
}

// Ends a use. sawEnd: the system call found the end of the input. That only
// means the peer closed when no reconnect is shutting the socket down.
static void sRelease(SocketRecord* r, const Use& use, bool sawEnd) {
  std::lock_guard<std::mutex> guard(r->lock);
  if (sawEnd && !r->reconnecting && r->generation == use.generation) r->peerClosed = true;
  if (--r->users == 0) r->changed.notify_all();
}

// The cause of a failed connect, as the caller can tell it apart.
static aErr sConnectError(int e) {
  switch (e) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EAGAIN:
      return aErrConnection;  // refused
    case ETIMEDOUT:
      return aErrTimeout;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return aErrNotFound;  // no route to the address
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return aErrBusy;  // no local address and port free for it
    default:
      return aErrIO;
  }
}

// Set once the process is stopping: connects under way give up.
static std::atomic<bool> sConnectsCancelled{false};

void aStream_CancelSocketConnects(void) { sConnectsCancelled.store(true); }

bool aStream_SocketConnectsCancelled(void) { return sConnectsCancelled.load(); }

// Waits for a non-blocking connect to end, in short slices so that a stop
// request is seen soon, until the deadline.
static aErr sAwaitConnect(int fd) {
  const uint64_t deadline = aTime_GetMonotonicMS() + aSOCKET_CONNECT_TIMEOUT_MS;
  for (;;) {
    if (sConnectsCancelled.load()) return aErrCancel;
    uint64_t now = aTime_GetMonotonicMS();
    if (now >= deadline) return aErrTimeout;
    uint64_t left = deadline - now;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, int(left < aSOCKET_CONNECT_SLICE_MS ? left : aSOCKET_CONNECT_SLICE_MS));
    if (n < 0 && errno != EINTR) return aErrIO;
    if (n <= 0) continue;
    int e = 0;
    socklen_t length = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &length) != 0) return aErrIO;
    return e == 0 ? aErrNone : sConnectError(e);
  }
}

// A new connected, non-blocking socket. The connect itself never blocks: an
// address that does not answer costs at most aSOCKET_CONNECT_TIMEOUT_MS, and
// the cause of a failure (refused, timed out, unreachable, in use, stopped)
// stays visible to the caller. Touches no shared state.
static aErr sOpen(const SocketRecord* r, int* out) {
  if (sConnectsCancelled.load()) return aErrCancel;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return aErrIO;
  aErr err = aErrNone;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&r->address), sizeof r->address) != 0) {
    int e = errno;
    err = (e == EINPROGRESS || e == EINTR) ? sAwaitConnect(fd) : sConnectError(e);
  }
  if (err != aErrNone) {
    close(fd);
    return err;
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
  *out = fd;
  return aErrNone;
}

// Replaces the connection whose generation failed, unless another thread has
// already done so. Serialised: a second thread that finds the connection lost
// waits for the first one's reconnect and uses its result.
static aErr sReconnect(SocketRecord* r, uint64_t failedGeneration) {
  std::unique_lock<std::mutex> guard(r->lock);
  r->changed.wait(guard, [r] { return !r->reconnecting; });
  if (r->generation != failedGeneration && (r->flags & aSOCKET_CONNECTED)) return aErrNone;
  r->reconnecting = true;
  r->flags &= ~aSOCKET_CONNECTED;
  int old = r->fd;
  if (old >= 0) shutdown(old, SHUT_RDWR);  // wakes a reader blocked on it
  r->changed.wait(guard, [r] { return r->users == 0; });
  r->fd = -1;
  r->peerClosed = false;
  ++r->generation;
  guard.unlock();
  if (old >= 0) {
    close(old);
    aTime_MSSleep(aSOCKET_CLOSE_PAUSE_MS);
  }
  int fd = -1;
  aErr err = sOpen(r, &fd);  // may block: nobody holds the lock meanwhile
  guard.lock();
  if (err == aErrNone) {
    r->fd = fd;
    r->flags |= aSOCKET_CONNECTED;
  }
  r->reconnecting = false;
  r->changed.notify_all();
  return err;
}

static bool sLost(int e) { return e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT; }

static aErr sDeliver(SocketRecord* r, uint8_t* byte) {
  *byte = r->in[r->inPos++];
  if (r->inPos == r->inCount) r->inPos = r->inCount = 0;
  return aErrNone;
}

// One recv into the input buffer, inside a use: 1 bytes arrived, 0 the end
// of the input, -1 with *error set, -2 no connection. *generation: the
// connection it read from.
static ssize_t sFill(SocketRecord* r, int* error, uint64_t* generation) {
  Use use;
  if (!sAcquire(r, &use)) return -2;
  *generation = use.generation;
  ssize_t n;
  do {
    n = recv(use.fd, r->in, sizeof r->in, 0);
  } while (n < 0 && errno == EINTR);
  *error = n < 0 ? errno : 0;
  sRelease(r, use, n == 0);
  if (n > 0) {
    r->inCount = size_t(n);
    r->inPos = 0;
    return 1;
  }
  return n;
}

static aErr sSocketGet(uint8_t* byte, void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  if (r->inPos < r->inCount) return sDeliver(r, byte);
  uint64_t generation = 0;
  int e = 0;
  ssize_t got = sFill(r, &e, &generation);
  if (got > 0) return sDeliver(r, byte);
  if (got == -2) return aErrConnection;
  if (got == 0) return aErrNotReady;  // the peer closed: nothing will come, but it is no error
  if (e == EAGAIN || e == EWOULDBLOCK) return aErrNotReady;
  if (!sLost(e)) return aErrConnection;
  aErr err = sReconnect(r, generation);
  if (err != aErrNone) return err;
  got = sFill(r, &e, &generation);
  if (got > 0) return sDeliver(r, byte);
  if (got == -2) return aErrConnection;
  if (got == 0 || e == EAGAIN || e == EWOULDBLOCK || sLost(e)) return aErrNotReady;
  return aErrIO;
}

static aErr sSocketWait(uint32_t timeoutMs, void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  if (r->inPos < r->inCount) return aErrNone;
  Use use;
  {
    std::unique_lock<std::mutex> guard(r->lock);
    if (r->peerClosed || r->reconnecting) {
      // A closed peer keeps the socket readable forever; waiting on it would
      // spin. Nothing more can arrive on this connection, so wait for the
      // next one (the writer connects again) or for the time to pass.
      uint64_t generation = r->generation;
      bool replaced = r->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [r, generation] {
        return !r->reconnecting && (r->generation != generation || !r->peerClosed);
      });
      return replaced ? aErrNone : aErrNotReady;
    }
    if (!(r->flags & aSOCKET_CONNECTED)) return aErrNone;  // the get reports it
    ++r->users;
    use.fd = r->fd;
    use.generation = r->generation;
  }
  pollfd p{use.fd, POLLIN, 0};
  int n = poll(&p, 1, int(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs));
  int e = errno;
  sRelease(r, use, false);
  if (n > 0) return aErrNone;
  if (n == 0 || e == EINTR) return aErrNotReady;
  return aErrIO;
}

static aErr sSocketWrite(const uint8_t* data, size_t length, void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  size_t sent = 0;
  int attempts = 0;
  bool first = true;
  while (sent < length) {
    Use use;
    if (!sAcquire(r, &use)) return aErrConnection;
    if (first && use.peerClosed) {
      // The reader has seen the peer end this connection: whatever is sent
      // on it now is lost, though send() would report success. Connect again
      // first, as after a reset.
      sRelease(r, use, false);
      first = false;
      aErr err = sReconnect(r, use.generation);
      if (err != aErrNone) return err;
      continue;
    }
    first = false;
    ssize_t n = send(use.fd, data + sent, length - sent, MSG_NOSIGNAL);
    int e = n < 0 ? errno : 0;
    sRelease(r, use, false);
    if (n > 0) {
      sent += size_t(n);
      attempts = 1;  // progress
      continue;
    }
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && (e == EPIPE || e == ECONNRESET || e == ENOTCONN)) {
      aErr err = sReconnect(r, use.generation);
      if (err != aErrNone) return err;
    } else if (!(n < 0 && (e == EAGAIN || e == EWOULDBLOCK))) {
      return aErrIO;
    }
    if (++attempts >= aSOCKET_MAX_SEND_RETRY) return aErrBusy;
    aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
  }
  return aErrNone;
}

static aErr sSocketPut(const uint8_t* byte, void* ref) { return sSocketWrite(byte, 1, ref); }

static bool sSocketPeerClosed(void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  std::lock_guard<std::mutex> guard(r->lock);
  return r->peerClosed && !r->reconnecting && (r->flags & aSOCKET_CONNECTED);
}

// Only called once no other thread uses the stream.
static aErr sSocketDelete(void* ref) {
  SocketRecord* r = static_cast<SocketRecord*>(ref);
  if (r->fd >= 0) {
    close(r->fd);
    aTime_MSSleep(aSOCKET_CLOSE_PAUSE_MS);
  }
  r->fd = -1;
  r->flags = 0;
  r->check = 0;
  delete r;
  return aErrNone;
}

aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStream** out) {
  if (!out) return aErrParam;
  SocketRecord* r = new (std::nothrow) SocketRecord;
  if (!r) return aErrResource;
  r->port = port;
  r->address.sin_family = AF_INET;
  r->address.sin_port = htons(port);
  r->address.sin_addr.s_addr = ipAddress;
  int fd = -1;
  aErr err = sOpen(r, &fd);
  if (err == aErrNone) {
    r->fd = fd;
    r->flags = aSOCKET_CONNECTED;
  }
  aStream* s = err == aErrNone ? aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, r) : nullptr;
  if (!s) {
    sSocketDelete(r);
    return err != aErrNone ? err : aErrResource;
  }
  aStream_SetWaitProc(s, sSocketWait);
  aStream_SetPeerClosedProc(s, sSocketPeerClosed);
  *out = s;
  return aErrNone;
}
