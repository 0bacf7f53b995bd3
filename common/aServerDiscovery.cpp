// The link server's discovery: on loopback, a responder thread that answers
// the multicast request on the first free pair of discovery ports; on a
// network interface, a CZMQ beacon whose requests the broker takes and
// answers by publishing the server's specifier for a while. Either answers
// only once the server knows its device's model.
#include <arpa/inet.h>

#include <cstring>

#include "aDiscovery.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aTrace.h"
#include "zBeaconInterface.h"

namespace {

const int kPollMs = 1000;
const uint64_t kBeaconPublishMs = 2000;
const int kBeaconIntervalMs = 100;

void sMulticastResponder(zsock_t* pipe, void* argument) {
  aServer* s = static_cast<aServer*>(argument);
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  for (int k = 0; k < aSERVER_DISCOVERY_PORTS && !sender; ++k) {
    receiver = aMulticast_Create(kLoopback, aSERVER_DISCOVERY_GROUP, uint16_t(aSERVER_DISCOVERY_REQUEST_PORT + k), false);
    if (!receiver) continue;
    sender = aMulticast_Create(kLoopback, aSERVER_DISCOVERY_GROUP, uint16_t(aSERVER_DISCOVERY_REPLY_PORT + k), true);
    if (!sender) aMulticast_Destroy(&receiver);
    else aTrace(kTraceServer, "Discovery port offset: %d\n", k);
  }
  s->discoveryReady = sender != nullptr;
  zsock_signal(pipe, 0);
  // Waits on the pipe and the request socket together, so that a stop is
  // seen at once.
  zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, aMulticast_GetFd(receiver), ZMQ_POLLIN, 0}};
  while (true) {
    int ready = zmq_poll(items, sender ? 2 : 1, kPollMs);
    if (ready < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) break;
    if (!(items[1].revents & ZMQ_POLLIN)) continue;
    uint8_t request[8];
    int n = aMulticast_Receive(receiver, request, sizeof request);
    uint32_t magic = 0;
    memcpy(&magic, request, sizeof magic);
    if (n != 4 || magic != aSERVER_DISCOVERY_MAGIC) continue;
    aTrace(kTraceServer, "We got the multicast magic value\n");
    if (!s->model) {
      aTrace(kTraceServer, "Discovery not allowed (Multicast), model not set.\n");
      continue;
    }
    linkSpec spec;
    aServer_MakeSpec(s, &spec);
    aMulticast_Send(sender, &spec, sizeof spec);
  }
  aMulticast_Destroy(&receiver);
  aMulticast_Destroy(&sender);
}

}  // namespace

bool aServerDiscovery_CreateBeacon(aServer* s) {
  char dotted[16];
  if (!aDiscovery_ConvertIPv4Interface(s->interface, dotted, sizeof dotted)) return false;
  if (!zBeaconInterface_setAndLock(dotted)) return false;
  s->discovery = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (s->discovery) {
    zsock_send(s->discovery, "si", "CONFIGURE", aSERVER_BEACON_PORT);
    host = zstr_recv(s->discovery);
  }
  zBeaconInterface_unlock();
  if (!host || !*host) {
    zstr_free(&host);
    zactor_destroy(&s->discovery);
    return false;
  }
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) == 1) s->advertisedAddress = address.s_addr;
  zstr_free(&host);
  zsock_send(s->discovery, "sb", "SUBSCRIBE", aSERVER_BEACON_REQUEST, strlen(aSERVER_BEACON_REQUEST));
  zsock_set_rcvtimeo(s->discovery, 100);
  s->discoveryIsBeacon = true;
  s->discoveryReady = true;
  return true;
}

bool aServerDiscovery_StartResponder(aServer* s) {
  s->discovery = zactor_new(sMulticastResponder, s);
  return s->discovery && s->discoveryReady;
}

void aServerDiscovery_SilenceBeacon(aServer* s, uint64_t nowMs) {
  if (s->beaconPublishing && nowMs - s->beaconStartedMs > kBeaconPublishMs) {
    zstr_sendx(s->discovery, "SILENCE", nullptr);
    s->beaconPublishing = false;
    aTrace(kTraceServer, "Beacon silenced\n");
  }
}

static void sAnswerBeacon(aServer* s) {
  char* sender = zstr_recv(s->discovery);
  zframe_t* content = sender ? zframe_recv(s->discovery) : nullptr;
  bool request = content && zframe_size(content) >= strlen(aSERVER_BEACON_REQUEST) &&
                 memcmp(zframe_data(content), aSERVER_BEACON_REQUEST, strlen(aSERVER_BEACON_REQUEST)) == 0;
  zstr_free(&sender);
  zframe_destroy(&content);
  if (!request || s->beaconPublishing) return;
  if (!s->model) {
    aTrace(kTraceServer, "Discovery not allowed (beacon), model not set.\n");
    return;
  }
  linkSpec spec;
  aServer_MakeSpec(s, &spec);
  zsock_send(s->discovery, "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMs);
  s->beaconPublishing = true;
  s->beaconStartedMs = aTime_GetMonotonicMS();
}

void aServerDiscovery_AnswerBeacons(aServer* s) {
  // The beacon's socket is the broker's alone; after any use of it, what
  // it holds is taken until nothing is left, so its descriptor can be
  // slept on again.
  if (s->discoveryIsBeacon)
    while (zsock_events(s->discovery) & ZMQ_POLLIN) sAnswerBeacon(s);
}
