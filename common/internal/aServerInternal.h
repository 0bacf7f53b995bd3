// The link server's own parts, shared by its files: the server record, and
// the helpers more than one of its threads uses. aServer.cpp holds the life
// cycle and the public calls, aServerSync.cpp the sync worker,
// aServerBroker.cpp the broker, aServerDiscovery.cpp the discovery responder
// and beacon, aServerShare.cpp the sharing of a table link. Not for users of
// the library.
#pragma once
#include <czmq.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aLinkSpec.h"
#include "aPacket.h"
#include "aServer.h"
#include "aSharedSocket.h"

const int kPoolTimeToLive = 2000;
const uint32_t kLoopback = 0x0100007Fu;

// A multi-packet byte transfer a client has under way (broker only).
struct aServerPool {
  std::vector<std::string> packets;  // frames as the client sent them
  uint8_t lastSequence = 0;
  int timeToLive = kPoolTimeToLive;
  uint64_t touchedMs = 0;
};

// One unit of work for the sync worker: packets for the device, in order,
// from one client, which gets the replies to the last one when it wants any.
struct aServerJob {
  std::string identity;
  std::vector<std::string> packets;
  bool reply = true;
};

// A request sent to the device whose reply is still due (aServerSync.cpp).
struct aServerDue {
  std::string identity;
  uint8_t address = 0;  // cmdMAGIC for a module address query
  uint8_t command = 0;
  uint64_t deadlineMs = 0;
  std::string replies;  // a reply in several packets, gathered until its last
};

struct aServer {
  uint32_t deviceLinkId = 0;
  uint32_t serialNumber = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  linkType advertisedType = INVALID;
  bool localOnly = true;
  uint32_t interface = kLoopback;
  bool started = false;
  std::atomic<bool> stopping{false};
  bool beaconPublishing = false;  // broker
  uint64_t beaconStartedMs = 0;   // broker
  std::thread broker;
  std::thread sync;
  zactor_t* discovery = nullptr;
  bool discoveryIsBeacon = false;
  std::atomic<bool> discoveryReady{false};
  uint16_t frontendPort = 0;
  zsock_t* frontend = nullptr;
  // The broker receives on the frontend; the broker and the sync worker
  // send on it (the sync worker sends each reply straight to its client).
  aSharedSocket* frontendShared = nullptr;
  // Broker to sync worker: each client's requests in order, and the clients
  // that have any in the order of their turns. A client's requests wait
  // here, not in ZeroMQ's queue for its connection, once the broker has
  // taken them; so the bounds are kept here, and each client gets one
  // request to the device per turn, however many it sent.
  std::mutex jobLock;
  std::condition_variable jobReady;
  std::map<std::string, std::deque<aServerJob>> queues;
  std::deque<std::string> turns;
  size_t queued = 0;
  bool flushPending = false;
  // The requests at the device whose replies are due, oldest first. Under
  // jobLock too: the broker looks at them to tell whether a request it
  // queues can go to the device now.
  std::vector<aServerDue> due;
  // Bumped under jobLock with every change the sync worker must look at (a
  // request that can go now, a flush, the stop), so that while it waits on
  // the device link for replies it still wakes for them (aServer_SignalJob).
  std::atomic<uint64_t> jobSignals{0};
  // Connection events of the frontend (broker only): the ROUTER socket does
  // not tell when a client goes, its monitor does, by descriptor.
  zsock_t* monitor = nullptr;
  std::map<int, std::vector<std::string>> connectionClients;  // descriptor: identities seen on it
  std::map<std::string, int> clientConnection;
  std::set<int> closedConnections;  // closed, and the descriptor not reused yet
  // Device link's receive thread to broker: stream packets back to back.
  std::mutex streamLock;
  std::string streamInbox;
  uint32_t advertisedAddress = kLoopback;
  // Broker only.
  bool deviceUp = true;                 // the device link ran when last looked at
  std::set<std::string> knownClients;   // told when the device goes or comes back
  std::map<std::string, aServerPool> pools;
  std::vector<std::string> streamClients;
  // Their sizes, for anyone to read.
  std::atomic<uint32_t> poolCount{0};
  std::atomic<uint32_t> streamClientCount{0};
};

// ---- shared by the server's threads ---------------------------------------------------------

// Takes every packet (for draining and waiting on the device link).
bool aServer_AcceptAll(const aPacket*, void*);
// Appends the packet's wire bytes.
void aServer_AppendPacket(std::string* out, const aPacket* packet);
// Middle of a byte transfer: the device answers only its last packet.
bool aServer_IsTransferMiddle(const aPacket* p);
// The specifier the server advertises.
void aServer_MakeSpec(aServer* s, linkSpec* spec);
// Wakes the sync worker for what was just queued (jobSignals bumped under
// jobLock first), whether it waits for a request or for the device's replies.
void aServer_SignalJob(aServer* s);
// Forgets the requests of a client that still wait for their turn.
void aServer_DropRequests(aServer* s, const std::string& identity);
// Under jobLock: whether the job must wait for a reply due to another
// request before it goes to the device (aServerSync.cpp).
bool aServer_JobMustWait(const aServer* s, const aServerJob& job);

// ---- threads and discovery ------------------------------------------------------------------

// The sync worker's loop (aServerSync.cpp), until the server stops.
void aServerSync_Run(aServer* s);
// The broker's loop (aServerBroker.cpp), until the server stops.
void aServerBroker_Run(aServer* s);
// Discovery (aServerDiscovery.cpp). A beacon on the server's interface, set
// up before the frontend binds (it tells the address to advertise), or the
// loopback multicast responder, started once the port is known; false when
// either cannot be set up.
bool aServerDiscovery_CreateBeacon(aServer* s);
bool aServerDiscovery_StartResponder(aServer* s);
// Broker side of the beacon: stops publishing once it has published long
// enough, and answers every beacon request waiting.
void aServerDiscovery_SilenceBeacon(aServer* s, uint64_t nowMs);
void aServerDiscovery_AnswerBeacons(aServer* s);
