// The client stream: a link's stream to a link server, over one DEALER
// socket. The link's send thread sends on it and its receive thread
// receives, through aSharedSocket; no relay thread sits between them and
// the server, so a request and its reply cross as few threads as possible.
//
// A monitor on the socket tells when the connection to the server is down,
// and the server tells when its device link is: the stream then reports the
// peer closed, so that callers waiting for replies wake at once instead of at
// their time-outs, and requests are refused as on a direct link.
#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "aServerDefs.h"
#include "aSharedSocket.h"
#include "aStream.h"
#include "aTime.h"
#include "aTrace.h"
#include "aZmqContext.h"

namespace {

// A full queue to the server is retried for about 100 ms.
const int kSendAttempts = 100;

struct ClientStream {
  zsock_t* server = nullptr;
  aSharedSocket* shared = nullptr;
  zsock_t* monitor = nullptr;  // receive thread: events of the server socket
  // Receive thread: the frame being read.
  std::vector<std::string> parts;
  size_t position = 0;
  bool reading = false;
  std::atomic<bool> peerClosed{false};
  // The server told that its device link is gone (receive thread).
  std::atomic<bool> deviceDown{false};
};

// Receive thread: takes every event the monitor holds.
void sMonitorEvents(ClientStream* c) {
  while (zsock_events(c->monitor) & ZMQ_POLLIN) {
    zmsg_t* event = zmsg_recv(c->monitor);
    if (!event) break;
    zframe_t* head = zmsg_first(event);
    if (head && zframe_size(head) >= 2) {
      uint16_t kind = 0;
      memcpy(&kind, zframe_data(head), sizeof kind);
      if (kind == ZMQ_EVENT_DISCONNECTED) {
        aTrace(kTraceClientStream, "Client: server connection lost\n");
        c->peerClosed = true;
      } else if (kind == ZMQ_EVENT_CONNECTED) {
        c->peerClosed = false;
        // A new connection (maybe to a new server) starts afresh: the server
        // tells again, on the first request, if its device is gone.
        c->deviceDown = false;
      }
    }
    zmsg_destroy(&event);
  }
}

aErr sGet(uint8_t* byte, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server) return aErrIO;
  if (!c->reading) {
    // The link's receive thread waits in the wait procedure; here only what
    // is already there is taken, so a stopping link is never held up.
    aErr err = aSharedSocket_Receive(c->shared, &c->parts);
    if (err != aErrNone) return err;
    if (c->parts.size() != 1 || c->parts[0].empty()) return aErrIndexRange;
    if (c->parts[0].size() == 1) {
      // A notice of the server's device link, never a packet: the link reads
      // the peer as closed while the device is gone.
      bool down = uint8_t(c->parts[0][0]) == aSERVER_NOTICE_DEVICE_DOWN;
      if (down != c->deviceDown) aTrace(kTraceClientStream, down ? "Client: device gone\n" : "Client: device back\n");
      c->deviceDown = down;
      return aErrNotReady;
    }
    c->reading = true;
    c->position = 0;
  }
  const std::string& frame = c->parts[0];
  *byte = uint8_t(frame[c->position++]);
  if (c->position >= frame.size()) c->reading = false;
  return aErrNone;
}

aErr sWait(uint32_t timeoutMs, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server) return aErrIO;
  if (c->reading) return aErrNone;
  struct pollfd monitor = {zsock_fd(c->monitor), POLLIN, 0};
  aSharedSocket_Wait(c->shared, &monitor, 1, int(timeoutMs));
  // The monitor is touched by this thread alone, and always read until
  // empty: its descriptor turns readable exactly when new events arrive.
  if (monitor.revents) sMonitorEvents(c);
  return aErrNone;
}

bool sPeerClosed(void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  return c && (c->peerClosed || c->deviceDown);
}

aErr sPut(const uint8_t*, void*) { return aErrUnimplemented; }

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server || !data) return aErrParam;
  aSocketPart part = {data, length};
  for (int i = 0; i < kSendAttempts; ++i) {
    aErr err = aSharedSocket_Send(c->shared, &part, 1);
    if (err != aErrBusy) {
      if (err != aErrNone) aTrace(kTraceClientStream, "Client send error: %d\n", int(err));
      return aErrNone;
    }
    aTime_MSSleep(1);
  }
  aTrace(kTraceClientStream, "Client send error: queue to the server full\n");
  return aErrNone;
}

void sRelease(ClientStream* c) {
  aSharedSocket_Destroy(&c->shared);
  if (c->server && c->monitor) zmq_socket_monitor(zsock_resolve(c->server), nullptr, 0);
  zsock_destroy(&c->monitor);
  zsock_destroy(&c->server);
  delete c;
}

aErr sDelete(void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!c || !c->server) return aErrIO;
  sRelease(c);
  aTrace(kTraceClientStream, "Client deleted\n");
  return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** out) {
  if (!out) return aErrParam;
  *out = nullptr;
  aZmqContext_Init();
  ClientStream* c = new (std::nothrow) ClientStream();
  if (!c) return aErrMemory;
  c->server = zsock_new(ZMQ_DEALER);
  c->monitor = zsock_new(ZMQ_PAIR);
  if (!c->server || !c->monitor) {
    sRelease(c);
    return aErrMemory;
  }
  zsock_set_linger(c->server, 0);
  zsock_set_linger(c->monitor, 0);
  zsock_set_sndtimeo(c->server, 0);
  // A server that comes back is found again quickly.
  zsock_set_reconnect_ivl(c->server, 100);
  // Named by a number never used twice in this process: a record's address
  // is reused by the allocator while the endpoint of the record freed there
  // may still be registered (ZeroMQ closes sockets in the background), and
  // binding the name again would fail.
  static std::atomic<uint64_t> sMonitorCount{0};
  char monitorEndpoint[64];
  snprintf(monitorEndpoint, sizeof monitorEndpoint, "inproc://vt-client-monitor-%llu",
           static_cast<unsigned long long>(++sMonitorCount));
  if (zmq_socket_monitor(zsock_resolve(c->server), monitorEndpoint, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) !=
          0 ||
      zsock_connect(c->monitor, "%s", monitorEndpoint) != 0) {
    sRelease(c);
    return aErrResource;
  }
  // A new in-process pipe signals its reader only once a read has found it
  // empty: look once now, so that the first event wakes sWait.
  sMonitorEvents(c);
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
  c->shared = aSharedSocket_Create(c->server);
  aStream* stream = c->shared ? aStream_Create(sGet, sPut, sWrite, sDelete, c) : nullptr;
  if (!stream) {
    sRelease(c);
    return aErrResource;
  }
  aStream_SetWaitProc(stream, sWait);
  aStream_SetPeerClosedProc(stream, sPeerClosed);
  *out = stream;
  return aErrNone;
}
