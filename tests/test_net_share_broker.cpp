// The link server's broker against clients that misbehave or come and go:
// a client that resends a byte transfer after a failed one, a client that
// floods the server with requests nobody answers, a request due for long
// beside another client's or on a device link that stopped, one held back
// by another's, and clients connecting and disconnecting in a loop; and two
// Links of the object layer sharing one client connection, each with its own
// streams. One simulated device behind
// one server, in a network namespace of its own (the server answers loopback
// multicast discovery).
#include <gtest/gtest.h>
#include <czmq.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EntityClass.h"
#include "Module.h"
#include "ShareSimFixture.h"
#include "aLinkTable.h"
#include "aServer.h"
#include "aUEIPacket.h"

namespace {

const uint64_t kReplyMs = 5000;

std::string DeviceName(ShareSim& share) {
  std::lock_guard<std::mutex> hold(share.node->lock());
  return share.node->linkModule().name();
}

class ShareBroker : public ShareServerTest {};

// Sends a request that stays unanswered, then a tagged get of the same
// client: once the get is answered, the server has sent the first request to
// the device, and its reply is due. False when the get is not answered.
bool MakeDue(uint32_t id, uint8_t address, const std::vector<uint8_t>& request, uint8_t tag) {
  if (PutPacket(id, address, request) != aErrNone || PutPacket(id, 4, TaggedGet(tag)) != aErrNone) return false;
  PacketPtr r(aLink_AwaitPacket(id, kReplyMs));
  return r && ReplyTag(r.p) == tag;
}

// A client whose byte transfer broke off after its first packet sends the
// whole transfer again: the device must store the new text, not the old
// first packet spliced onto the new rest.
TEST_F(ShareBroker, AResentByteTransferReplacesTheBrokenOne) {
  const std::string first(30, 'o');
  const std::string second = "new name of thirty bytes: 0123";
  ASSERT_EQ(second.size(), 30u);
  std::vector<std::vector<uint8_t>> broken = NameSetPackets(first);
  std::vector<std::vector<uint8_t>> resent = NameSetPackets(second);
  ASSERT_EQ(broken.size(), 2u);
  ASSERT_EQ(PutPacket(share.clientId, 4, broken[0]), aErrNone);
  for (const auto& packet : resent) ASSERT_EQ(PutPacket(share.clientId, 4, packet), aErrNone);
  PacketPtr reply(aLink_AwaitPacket(share.clientId, kReplyMs));
  ASSERT_TRUE(reply) << "the resent transfer was not answered";
  // A set reply without the error flag.
  EXPECT_EQ(reply->dataSize, 3);
  EXPECT_EQ(reply->data[1], 0xC0 | 32);
  EXPECT_EQ(reply->data[2], 0);
  EXPECT_EQ(DeviceName(share), second);
  // The broker publishes its counts after the turn in which it sent the
  // transfer on, which may end after the reply has arrived.
  uint32_t pools = 99;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (aServer_GetClientState(server, &pools, nullptr) == aErrNone && pools != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pools, 0u);
}

// Client links made and destroyed in a loop: every one connects and is
// answered. The loop is bounded by its count; each request by kReplyMs.
TEST_F(ShareBroker, ClientsConnectEveryTimeInAConnectDisconnectLoop) {
  const int kCycles = 150;
  int created = 0, answered = 0;
  for (int i = 0; i < kCycles; ++i) {
    uint32_t id = aLink_CreateClient(share.address(), share.port(), 0);
    if (!id) continue;
    created++;
    uint8_t tag = uint8_t(i % 32);
    if (PutPacket(id, 4, TaggedGet(tag)) == aErrNone) {
      PacketPtr r(aLink_AwaitPacket(id, kReplyMs));
      if (r && ReplyTag(r.p) == tag) answered++;
    }
    aLink_Destroy(&id);
  }
  EXPECT_EQ(created, kCycles);
  EXPECT_EQ(answered, kCycles);
}

// One client floods the server with requests that no module answers (each
// costs the device the full reply wait). While it floods, and after it has
// gone, another client's request is answered within kTurnMs, and the
// requests the server holds stay within its per-client bound plus the one
// request of the other client. Once the flooding client has gone, what it
// left queued is dropped. The flood is bounded in count and time.
TEST_F(ShareBroker, AFloodingClientNeitherStarvesOthersNorGrowsTheQueue) {
  const int kFlood = 100000;
  const auto kFloodFor = std::chrono::seconds(5);
  // The other client waits behind at most one unanswered request of the
  // flooder (aSERVER_REPLY_WAIT_MS) and its own round trip; far more here.
  const uint64_t kTurnMs = 10000;
  const uint32_t kQueueBound = aSERVER_CLIENT_QUEUE_MAX + 1;

  char endpoint[64];
  in_addr address{};
  address.s_addr = share.address();
  snprintf(endpoint, sizeof endpoint, "tcp://%s:%u", inet_ntoa(address), unsigned(share.port()));
  zsock_t* flooder = zsock_new(ZMQ_DEALER);
  ASSERT_NE(flooder, nullptr);
  zsock_set_linger(flooder, 0);
  ASSERT_EQ(zsock_connect(flooder, "%s", endpoint), 0);
  std::atomic<int> sent{0};
  std::thread flood([&] {
    // A get of an option of module 0x10, which is not there.
    const uint8_t request[5] = {0x10, 3, 30, 0x40 | 1, 0x20};
    auto until = std::chrono::steady_clock::now() + kFloodFor;
    while (sent < kFlood && std::chrono::steady_clock::now() < until) {
      if (zmq_send(zsock_resolve(flooder), request, sizeof request, ZMQ_DONTWAIT) == int(sizeof request)) sent++;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  uint32_t most = 0;
  auto sample = [&] {
    uint32_t queued = 0;
    if (aServer_GetQueueLength(server, &queued) == aErrNone && queued > most) most = queued;
    return queued;
  };
  // Asks one tagged get and waits for its reply, sampling the queue.
  auto ask = [&](uint8_t tag) {
    if (PutPacket(share.clientId, 4, TaggedGet(tag)) != aErrNone) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTurnMs);
    while (std::chrono::steady_clock::now() < deadline) {
      sample();
      PacketPtr r(aLink_AwaitPacket(share.clientId, 20));
      if (r) return ReplyTag(r.p) == tag;
    }
    return false;
  };
  auto start = std::chrono::steady_clock::now();
  while (sent < 2000 && std::chrono::steady_clock::now() - start < kFloodFor)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(sent, 2000) << "the flood never got going";
  EXPECT_TRUE(ask(1)) << "not answered within " << kTurnMs << " ms while another client floods";
  EXPECT_TRUE(ask(2)) << "not answered within " << kTurnMs << " ms while another client floods";
  flood.join();

  zsock_destroy(&flooder);
  // The requests the flooder left behind are dropped: one may be at the
  // device still.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * aSERVER_REPLY_WAIT_MS);
  uint32_t left = 0;
  while ((left = sample()) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(left, 0u) << "requests of a client that has gone are still queued";
  EXPECT_TRUE(ask(3)) << "not answered within " << kTurnMs << " ms after the flooding client has gone";
  EXPECT_LE(most, kQueueBound) << "after " << sent << " flooding requests";
}

// A request whose reply is due holds up only requests of its own address
// and command: another client's request is answered at once, not when the
// server stops waiting for the first (4 s for a store slot opened on a
// module that is not there).
TEST_F(ShareBroker, ARequestIsAnsweredWhileAnotherClientsRequestIsDue) {
  const auto kBound = std::chrono::milliseconds(aSERVER_SLOT_OPEN_WAIT_MS);
  uint32_t other = aLink_CreateClient(share.address(), share.port(), 0);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(MakeDue(other, 0x10, {4, 3, 0}, 1));  // a slot open on module 0x10, which is not there

  auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(PutPacket(share.clientId, 4, TaggedGet(2)), aErrNone);
  PacketPtr reply(aLink_AwaitPacket(share.clientId, kReplyMs));
  auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyTag(reply.p), 2);
  EXPECT_LT(took, kBound) << "answered only when the server stopped waiting for the slot open";
  aLink_Destroy(&other);
}

// A request held back by another client's request of the same address and
// command goes to the device as soon as that one is given up, even while a
// third request is due for longer.
TEST_F(ShareBroker, ARequestHeldBackGoesWhenTheOneAheadIsGivenUp) {
  const std::vector<uint8_t> absentGet = {30, 0x40 | 1, 0x20};  // module 0x10 is not there
  uint32_t x = aLink_CreateClient(share.address(), share.port(), 0);
  uint32_t y = aLink_CreateClient(share.address(), share.port(), 0);
  uint32_t z = aLink_CreateClient(share.address(), share.port(), 0);
  ASSERT_TRUE(x && y && z);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(MakeDue(x, 0x10, absentGet, 1));    // given up after aSERVER_REPLY_WAIT_MS
  ASSERT_TRUE(MakeDue(y, 0x11, {4, 3, 0}, 2));    // a slot open: given up 2 s later
  ASSERT_EQ(PutPacket(z, 0x10, absentGet), aErrNone);
  auto queued = [&] {
    uint32_t n = 99;
    return aServer_GetQueueLength(server, &n) == aErrNone ? n : 99u;
  };
  auto deadline = start + std::chrono::milliseconds(3 * aSERVER_REPLY_WAIT_MS);
  while (queued() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  while (queued() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto wentMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(queued(), 0u);
  EXPECT_LT(wentMs.count(), aSERVER_REPLY_WAIT_MS + 1000) << "held back until the slot open was given up";
  aLink_Destroy(&x);
  aLink_Destroy(&y);
  aLink_Destroy(&z);
}

// While a reply is due and the device link does not run (stopped here; a
// resynchronisation looks the same), the server waits for the link without
// spinning: a wait on a link that is not running ends at once.
TEST_F(ShareBroker, RepliesDueOnALinkThatDoesNotRunCostNoCpu) {
  const auto kDue = std::chrono::milliseconds(aSERVER_SLOT_OPEN_WAIT_MS + aSERVER_REPLY_MARGIN_MS);
  uint32_t other = aLink_CreateClient(share.address(), share.port(), 0);
  ASSERT_NE(other, 0u);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(MakeDue(other, 0x10, {4, 3, 0}, 1));  // a slot open on module 0x10, which is not there
  aLinkRef device = aLinkTestSeam_GetLink(share.deviceId());
  ASSERT_TRUE(device);
  ASSERT_EQ(aLink_Stop(device.get()), aErrNone);
  double cpu0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto t1 = std::chrono::steady_clock::now();
  double cpu = ProcessCpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(t1 - t0).count();
  ASSERT_LT(t1 - sent, kDue) << "the slot open was no longer due for the whole measurement";
  // A spinning worker would take most of a core.
  EXPECT_LT(cpu, 0.2 * wall) << "CPU " << cpu << " s over " << wall << " s";
  aLink_Destroy(&other);
}

// Stream samples a callback got, by the address they came from.
struct Samples {
  std::mutex lock;
  std::condition_variable changed;
  size_t count = 0;
  std::set<uint8_t> addresses;
  static uint8_t callback(const aPacket* p, void* ref) {
    Samples* s = static_cast<Samples*>(ref);
    std::lock_guard<std::mutex> guard(s->lock);
    s->count++;
    s->addresses.insert(p->address);
    s->changed.notify_all();
    return 0;
  }
  // True when n more samples arrive within 5 s.
  bool more(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    size_t want = count + n;
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return count >= want; });
  }
};

// With sharing on, a routed module joins the link module's client connection
// to the server: both Links take their streams from that one client link.
TEST(ShareStreams, TwoLinksOnOneClientConnectionEachKeepTheirOwnStreams) {
  using namespace Torvelin::Vantorium;
  // Declared first, so they outlive the links whose callback threads write to them.
  Samples linkSamples, routedSamples;
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  SimModule::Config bus = ShareSim::Module();
  bus.address = 10;
  bus.serialNumber = 0x11112222;
  ASSERT_NE(device.node->addBusModule(bus), nullptr);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = ShareSim::Module().serialNumber;
  spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  spec.t.ip.ipPort = device.sim->tcp->port();
  Module first(4, uint8_t(0));
  ASSERT_EQ(first.connectFromSpec(spec), aErrNone);
  ASSERT_TRUE(first.getLink()->isShared());
  Module routed(10, false, 0);
  ASSERT_EQ(routed.connectThroughLinkModule(&first), aErrNone);
  EntityClass linkSensor, routedSensor;
  linkSensor.init(&first, 30, 0);
  routedSensor.init(&routed, 30, 0);
  ASSERT_EQ(linkSensor.registerOptionCallback(3, true, Samples::callback, &linkSamples), aErrNone);
  ASSERT_EQ(routedSensor.registerOptionCallback(3, true, Samples::callback, &routedSamples), aErrNone);
  EXPECT_TRUE(linkSamples.more(3)) << "the link module's stream stopped";
  EXPECT_TRUE(routedSamples.more(3)) << "the routed module's stream never came";
  ASSERT_EQ(routedSensor.registerOptionCallback(3, false, Samples::callback, &routedSamples), aErrNone);
  EXPECT_TRUE(linkSamples.more(3)) << "ending the routed stream ended the other";
  {
    std::lock_guard<std::mutex> a(linkSamples.lock), b(routedSamples.lock);
    EXPECT_EQ(linkSamples.addresses, std::set<uint8_t>{4});
    EXPECT_EQ(routedSamples.addresses, std::set<uint8_t>{10});
  }
  EXPECT_EQ(linkSensor.registerOptionCallback(3, false, Samples::callback, &linkSamples), aErrNone);
}

}  // namespace
