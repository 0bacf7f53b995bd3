#include "aSharedSocket.h"

#include <czmq.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

struct aSharedSocket {
  std::mutex lock;  // every use of socket
  zsock_t* socket = nullptr;
  void* handle = nullptr;  // the libzmq socket
  int socketFd = -1;
  int wakeFd = -1;
  // Waiting thread only: false once a receive found nothing, so that the
  // socket's signal has been consumed and poll() may sleep on it.
  bool mayHaveInput = true;
};

aSharedSocket* aSharedSocket_Create(zsock_t* socket) {
  if (!socket) return nullptr;
  aSharedSocket* s = new (std::nothrow) aSharedSocket();
  if (!s) return nullptr;
  s->socket = socket;
  s->handle = zsock_resolve(socket);
  s->socketFd = zsock_fd(socket);
  s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wakeFd < 0 || s->socketFd < 0) {
    if (s->wakeFd >= 0) close(s->wakeFd);
    delete s;
    return nullptr;
  }
  return s;
}

void aSharedSocket_Destroy(aSharedSocket** shared) {
  if (!shared || !*shared) return;
  close((*shared)->wakeFd);
  delete *shared;
  *shared = nullptr;
}

void aSharedSocket_Wake(aSharedSocket* s) {
  if (!s) return;
  uint64_t one = 1;
  // A full counter (never in practice) already means "wake".
  ssize_t n = write(s->wakeFd, &one, sizeof one);
  (void)n;
}

aErr aSharedSocket_Send(aSharedSocket* s, const aSocketPart* parts, size_t count) {
  if (!s || !parts || count == 0) return aErrParam;
  aErr result = aErrNone;
  bool inputWaiting = false;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    for (size_t i = 0; i < count; ++i) {
      int flags = ZMQ_DONTWAIT | (i + 1 < count ? ZMQ_SNDMORE : 0);
      if (zmq_send(s->handle, parts[i].data, parts[i].size, flags) < 0) {
        int error = zmq_errno();
        result = error == EAGAIN ? aErrBusy : error == EHOSTUNREACH ? aErrNotFound : aErrIO;
        break;
      }
    }
    // The send may have taken the signal of input that arrived meanwhile.
    inputWaiting = (zsock_events(s->socket) & ZMQ_POLLIN) != 0;
  }
  if (inputWaiting) aSharedSocket_Wake(s);
  return result;
}

aErr aSharedSocket_Receive(aSharedSocket* s, std::vector<std::string>* parts, int* sourceFd) {
  if (!s || !parts) return aErrParam;
  parts->clear();
  if (sourceFd) *sourceFd = -1;
  std::lock_guard<std::mutex> hold(s->lock);
  zmq_msg_t message;
  zmq_msg_init(&message);
  aErr result = aErrNone;
  while (true) {
    // The first part decides; the rest of a message always comes with it.
    if (zmq_msg_recv(&message, s->handle, ZMQ_DONTWAIT) < 0) {
      result = parts->empty() && zmq_errno() == EAGAIN ? aErrNotReady : aErrIO;
      break;
    }
    parts->emplace_back(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
    if (sourceFd && *sourceFd < 0) *sourceFd = zmq_msg_get(&message, ZMQ_SRCFD);
    if (!zmq_msg_more(&message)) break;
  }
  zmq_msg_close(&message);
  s->mayHaveInput = result == aErrNone;
  return result;
}

void aSharedSocket_Wait(aSharedSocket* s, struct pollfd* extra, size_t extraCount, int timeoutMs) {
  if (!s) return;
  const size_t kMaxExtra = 4;
  if (extraCount > kMaxExtra) extraCount = kMaxExtra;
  for (size_t i = 0; i < extraCount; ++i) extra[i].revents = 0;
  // While input may be waiting, only the extra descriptors are looked at.
  if (s->mayHaveInput) timeoutMs = 0;
  struct pollfd fds[2 + kMaxExtra];
  fds[0] = {s->socketFd, POLLIN, 0};
  fds[1] = {s->wakeFd, POLLIN, 0};
  for (size_t i = 0; i < extraCount; ++i) fds[2 + i] = extra[i];
  if (poll(fds, nfds_t(2 + extraCount), timeoutMs) <= 0) return;
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    ssize_t n = read(s->wakeFd, &count, sizeof count);
    (void)n;
  }
  if (fds[0].revents | fds[1].revents) s->mayHaveInput = true;
  for (size_t i = 0; i < extraCount; ++i) extra[i].revents = fds[2 + i].revents;
}
