// The client stream: a link's stream to a link server. ZeroMQ sockets must
// not be shared between threads, while a link reads its stream on the
// receive thread and writes it on the send thread; so one task thread owns
// the socket connected to the server and the link's two threads talk to it
// through two in-process socket pairs:
//
//   send thread -> outgoing pair -> task -> server
//   server -> task -> incoming pair -> receive thread
//
// The task also watches the connection to the server: while it is down the
// stream reports the peer closed, so that callers waiting for replies wake
// at once instead of at their time-outs.
#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>

#include "aServer.h"
#include "aStream.h"
#include "aTime.h"
#include "aTrace.h"

namespace {

const int kPollMs = 1000;
const int kSendAttempts = 100;

struct ClientStream {
  zsock_t* server = nullptr;          // task
  zsock_t* outgoingBound = nullptr;   // send thread
  zsock_t* outgoingConnected = nullptr;  // task
  zsock_t* incomingBound = nullptr;   // receive thread
  zsock_t* incomingConnected = nullptr;  // task
  zsock_t* monitor = nullptr;         // task: events of the server socket
  zactor_t* task = nullptr;
  zpoller_t* poller = nullptr;        // receive thread, on incomingBound
  zframe_t* frame = nullptr;          // receive thread: the frame being read
  size_t position = 0;
  std::atomic<bool> peerClosed{false};
};

// Forwards a frame without blocking, retrying for about 100 ms.
bool sForward(zsock_t* to, zframe_t** frame, int attempts, const char* what) {
  for (int i = 0; i < attempts; ++i) {
    if (zframe_send(frame, to, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
      zframe_destroy(frame);
      return true;
    }
    aTrace(kTraceClientStream, "%s: %d\n", what, zmq_errno());
    if (i + 1 < attempts) aTime_MSSleep(1);
  }
  zframe_destroy(frame);
  return false;
}

void sMonitorEvent(ClientStream* c) {
  zmsg_t* event = zmsg_recv(c->monitor);
  zframe_t* head = event ? zmsg_first(event) : nullptr;
  if (head && zframe_size(head) >= 2) {
    uint16_t kind = 0;
    memcpy(&kind, zframe_data(head), sizeof kind);
    if (kind == ZMQ_EVENT_DISCONNECTED) {
      aTrace(kTraceClientStream, "Client: server connection lost\n");
      c->peerClosed = true;
    } else if (kind == ZMQ_EVENT_CONNECTED) {
      c->peerClosed = false;
    }
  }
  zmsg_destroy(&event);
}

void sBrokerTask(zsock_t* pipe, void* argument) {
  ClientStream* c = static_cast<ClientStream*>(argument);
  zpoller_t* poller = zpoller_new(pipe, c->server, c->outgoingConnected, c->monitor, nullptr);
  zsock_signal(pipe, 0);
  while (poller) {
    void* which = zpoller_wait(poller, kPollMs);
    if (zpoller_terminated(poller) || which == pipe) break;
    if (which == c->server) {
      zframe_t* frame = zframe_recv(c->server);
      if (frame) sForward(c->incomingConnected, &frame, kSendAttempts, "Client send error Frontend->incomming");
    } else if (which == c->outgoingConnected) {
      zframe_t* frame = zframe_recv(c->outgoingConnected);
      if (frame) sForward(c->server, &frame, 1, "Client send error Frontend->client");
    } else if (which == c->monitor) {
      sMonitorEvent(c);
    }
  }
  zpoller_destroy(&poller);
  aTrace(kTraceClientStream, "Client task exit\n");
}

aErr sGet(uint8_t* byte, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server) return aErrIO;
  if (!c->frame) {
    // The link's receive thread waits in the wait procedure; here only what
    // is already there is taken, so a stopping link is never held up.
    if (!(zsock_events(c->incomingBound) & ZMQ_POLLIN)) return aErrNotReady;
    c->frame = zframe_recv(c->incomingBound);
    if (!c->frame) return aErrIO;
    c->position = 0;
    if (zframe_size(c->frame) == 0) {
      zframe_destroy(&c->frame);
      return aErrIndexRange;
    }
  }
  *byte = zframe_data(c->frame)[c->position++];
  if (c->position >= zframe_size(c->frame)) zframe_destroy(&c->frame);
  return aErrNone;
}

aErr sWait(uint32_t timeoutMs, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server) return aErrIO;
  if (c->frame) return aErrNone;
  void* which = zpoller_wait(c->poller, int(timeoutMs));
  return which ? aErrNone : aErrNotReady;
}

bool sPeerClosed(void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  return c && c->peerClosed;
}

aErr sPut(const uint8_t*, void*) { return aErrUnimplemented; }

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server || !data) return aErrParam;
  zframe_t* frame = zframe_new(data, length);
  if (!frame) return aErrMemory;
  sForward(c->outgoingBound, &frame, kSendAttempts, "--Client send error outgoing->frontend");
  return aErrNone;
}

void sRelease(ClientStream* c) {
  if (c->task) {
    zsock_set_sndtimeo(c->task, 250);
    zsock_set_rcvtimeo(c->task, 250);
    zactor_destroy(&c->task);
  }
  zpoller_destroy(&c->poller);
  zframe_destroy(&c->frame);
  if (c->server) zmq_socket_monitor(zsock_resolve(c->server), nullptr, 0);
  zsock_destroy(&c->monitor);
  zsock_destroy(&c->server);
  zsock_destroy(&c->outgoingBound);
  zsock_destroy(&c->outgoingConnected);
  zsock_destroy(&c->incomingBound);
  zsock_destroy(&c->incomingConnected);
  delete c;
}

aErr sDelete(void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server) return aErrIO;
  aTrace(kTraceClientStream, "Client delete: start\n");
  sRelease(c);
  aTrace(kTraceClientStream, "Client delete: end\n");
  return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** out) {
  if (!out) return aErrParam;
  *out = nullptr;
  aServer_InitZsys();
  ClientStream* c = new (std::nothrow) ClientStream();
  if (!c) return aErrMemory;
  c->server = zsock_new(ZMQ_DEALER);
  c->outgoingBound = zsock_new(ZMQ_PAIR);
  c->outgoingConnected = zsock_new(ZMQ_PAIR);
  c->incomingBound = zsock_new(ZMQ_PAIR);
  c->incomingConnected = zsock_new(ZMQ_PAIR);
  c->monitor = zsock_new(ZMQ_PAIR);
  if (!c->server || !c->outgoingBound || !c->outgoingConnected || !c->incomingBound || !c->incomingConnected ||
      !c->monitor) {
    sRelease(c);
    return aErrMemory;
  }
  for (zsock_t* s : {c->server, c->outgoingBound, c->outgoingConnected, c->incomingBound, c->incomingConnected,
                     c->monitor})
    zsock_set_linger(s, 0);
  // A server that comes back is found again quickly.
  zsock_set_reconnect_ivl(c->server, 100);
  const void* self = c;
  if (zsock_bind(c->outgoingBound, "inproc://vt-client-out-%p", self) != 0 ||
      zsock_connect(c->outgoingConnected, "inproc://vt-client-out-%p", self) != 0) {
    aTrace(kTraceClientStream, "client: outgoing connecting fail\n");
    sRelease(c);
    return aErrConnection;
  }
  if (zsock_bind(c->incomingBound, "inproc://vt-client-in-%p", self) != 0 ||
      zsock_connect(c->incomingConnected, "inproc://vt-client-in-%p", self) != 0) {
    aTrace(kTraceClientStream, "client: incoming connecting fail\n");
    sRelease(c);
    return aErrConnection;
  }
  char monitorEndpoint[64];
  snprintf(monitorEndpoint, sizeof monitorEndpoint, "inproc://vt-client-monitor-%p", self);
  if (zmq_socket_monitor(zsock_resolve(c->server), monitorEndpoint, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) !=
          0 ||
      zsock_connect(c->monitor, "inproc://vt-client-monitor-%p", self) != 0) {
    sRelease(c);
    return aErrResource;
  }
  char dotted[INET_ADDRSTRLEN] = {0};
  in_addr address{};
  address.s_addr = ipAddress;
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  int rc = zsock_connect(c->server, "tcp://%s:%u", dotted, unsigned(port));
  if (rc != 0) {
    aTrace(kTraceClientStream, "Error connecting to socket: %d(rc)\n", rc);
    sRelease(c);
    return aErrConnection;
  }
  c->poller = zpoller_new(c->incomingBound, nullptr);
  c->task = c->poller ? zactor_new(sBrokerTask, c) : nullptr;
  if (!c->task) {
    sRelease(c);
    return aErrResource;
  }
  aStream* stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
  if (!stream) {
    sRelease(c);
    return aErrResource;
  }
  aStream_SetWaitProc(stream, sWait);
  aStream_SetPeerClosedProc(stream, sPeerClosed);
  *out = stream;
  return aErrNone;
}
