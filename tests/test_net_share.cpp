// The link server and its clients against a simulated device: reply routing,
// byte-transfer pooling, streams, route control, malformed frames, discovery
// of the server, the object layer's shared links, and the server or the
// device going away under waiting clients. Runs in a network namespace of its
// own (the server answers loopback multicast discovery).
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "ShareSimFixture.h"
#include "aDiscovery.h"
#include "aLinkTestSeam.h"
#include "aLinkTable.h"
#include "aServer.h"
#include "aUEIPacket.h"
#include "SimNetns.h"

using Torvelin::Vantorium::aEtherConfig;
using Torvelin::Vantorium::Link;
using Torvelin::Vantorium::Module;

namespace {

const uint32_t kLoopback = 0x0100007Fu;

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(share.start(&why)) << why;
  }
  uint32_t newClient() {
    uint32_t id = aLink_CreateClient(share.address(), share.port(), 0);
    if (id) clients.push_back(id);
    return id;
  }
  void TearDown() override {
    for (uint32_t& id : clients)
      if (id) aLink_Destroy(&id);
  }
  size_t mark() { return share.sim->device.received().size(); }
  std::vector<SimPacket> sentSince(size_t mark) {
    std::vector<SimPacket> all = share.sim->device.received();
    return std::vector<SimPacket>(all.begin() + long(std::min(mark, all.size())), all.end());
  }
  ShareSim share;
  std::vector<uint32_t> clients;
};

bool IsTagged(const SimPacket& p) { return p.data.size() == 3 && p.data[0] == 30; }

// Nothing else is on its way to the client: the server answers one client in
// order, so a stray reply would come before the answer to a fresh request.
void ExpectNothingBefore(uint32_t client, uint8_t tag) {
  ASSERT_EQ(PutPacket(client, 4, TaggedGet(tag)), aErrNone);
  PacketPtr next(aLink_AwaitPacket(client, 3000));
  ASSERT_TRUE(next);
  EXPECT_EQ(ReplyTag(next.p), tag) << "a stray packet came first";
  EXPECT_EQ(ReceiveQueueLength(client), 0u);
}

// Waits until the server holds count byte transfers under way.
bool WaitForPools(uint32_t deviceId, uint32_t count) {
  aServer* server = aLinkTestSeam_GetServer(deviceId);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint32_t pools = 0;
  while (server && aServer_GetClientState(server, &pools, nullptr) == aErrNone && pools != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return server && pools == count;
}

TEST_F(ShareTest, RepliesGoToTheClientThatAskedInOrder) {
  uint32_t a = share.clientId;
  uint32_t b = newClient();
  ASSERT_NE(b, 0u);
  ASSERT_NE(a, b);
  EXPECT_EQ(aLink_GetType(b), linkType(AETHER));
  // Both ask before either reply is in: each gets its own, in its order.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(PutPacket(a, 4, TaggedGet(1)), aErrNone);
    ASSERT_EQ(PutPacket(b, 4, TaggedGet(2)), aErrNone);
    ASSERT_EQ(PutPacket(a, 4, TaggedGet(3)), aErrNone);
    PacketPtr a1(aLink_AwaitPacket(a, 3000)), b1(aLink_AwaitPacket(b, 3000)), a2(aLink_AwaitPacket(a, 3000));
    ASSERT_TRUE(a1 && b1 && a2) << round;
    EXPECT_EQ(ReplyTag(a1.p), 1);
    EXPECT_EQ(ReplyTag(b1.p), 2);
    EXPECT_EQ(ReplyTag(a2.p), 3);
  }
  // Nothing extra arrived anywhere.
  ExpectNothingBefore(a, 20);
  ExpectNothingBefore(b, 21);
}

TEST_F(ShareTest, ByteTransferReachesTheDeviceUninterruptedAndIsAnsweredOnce) {
  uint32_t a = share.clientId;
  uint32_t b = newClient();
  ASSERT_NE(b, 0u);
  std::string name = "a name of thirty-one characters";
  auto packets = NameSetPackets(name);
  ASSERT_EQ(packets.size(), 2u);
  size_t start = mark();
  ASSERT_EQ(PutPacket(a, 4, packets[0]), aErrNone);
  // B asks only once the server holds A's first packet.
  ASSERT_TRUE(WaitForPools(share.deviceId(), 1)) << "the server never held A's transfer";
  ASSERT_EQ(PutPacket(b, 4, TaggedGet(5)), aErrNone);
  PacketPtr bReply(aLink_AwaitPacket(b, 3000));
  ASSERT_TRUE(bReply);
  EXPECT_EQ(ReplyTag(bReply.p), 5);
  ASSERT_EQ(PutPacket(a, 4, packets[1]), aErrNone);
  PacketPtr aReply(aLink_AwaitPacket(a, 3000));
  ASSERT_TRUE(aReply);
  // A set reply without the error flag.
  EXPECT_EQ(aReply->data[0], 3);
  EXPECT_EQ(aReply->data[2] & 0x80, 0) << int(aReply->data[3]);
  // On the device: B's get, then A's two packets back to back.
  std::vector<SimPacket> seen = sentSince(start);
  std::vector<SimPacket> relevant;
  for (const SimPacket& p : seen)
    if (IsTagged(p) || (!p.data.empty() && p.data[0] == 3 && p.data.size() > 3)) relevant.push_back(p);
  ASSERT_EQ(relevant.size(), 3u);
  EXPECT_TRUE(IsTagged(relevant[0]));
  EXPECT_EQ(relevant[1].data, packets[0]);
  EXPECT_EQ(relevant[2].data, packets[1]);
  // And the name reads back through the other client as a two-packet reply.
  ASSERT_EQ(PutPacket(b, 4, {3, 0x40 | 32, 0x20}), aErrNone);
  PacketPtr first(aLink_AwaitPacket(b, 3000)), second(aLink_AwaitPacket(b, 3000));
  ASSERT_TRUE(first && second);
  std::string back(first->data + 3, first->data + first->dataSize - 1);
  back.append(second->data + 3, second->data + second->dataSize - 1);
  EXPECT_EQ(back, name);
  // A's set was answered once.
  ExpectNothingBefore(a, 6);
}

TEST_F(ShareTest, RouteControlFromAClientNeverReachesTheDevice) {
  uint32_t a = share.clientId;
  size_t start = mark();
  ASSERT_EQ(PutPacket(a, cmdFORCEROUTE, {1}), aErrNone);
  ASSERT_EQ(PutPacket(a, 4, TaggedGet(7)), aErrNone);
  PacketPtr reply(aLink_AwaitPacket(a, 3000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyTag(reply.p), 7);
  for (const SimPacket& p : sentSince(start)) EXPECT_NE(p.address, cmdFORCEROUTE);
}

TEST_F(ShareTest, StreamsReachOnlyClientsThatEnabledThem) {
  uint32_t a = share.clientId;
  uint32_t b = newClient();
  ASSERT_NE(b, 0u);
  // Stream enable of sensor option 1, index 0: key = module, command, option, index.
  ASSERT_EQ(PutPacket(a, 4, {0x5D, 0x81, 0x20, 4, 30, 1, 0}), aErrNone);
  std::vector<uint8_t> ackPrefix = {0x5D};
  PacketPtr ack(aLink_AwaitFirst(a, DataPrefixFilter, &ackPrefix, 3000));
  EXPECT_TRUE(ack);
  int aStreams = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    PacketPtr p(aLink_AwaitPacket(a, 50));
    if (p && aUEI_isStreamPacket(p.p)) ++aStreams;
  }
  EXPECT_GT(aStreams, 10);
  // B asked nothing: it got nothing.
  EXPECT_EQ(ReceiveQueueLength(b), 0u);
  ASSERT_EQ(PutPacket(a, 4, {0x5D, 0x82, 0x20, 4, 30, 255, 0}), aErrNone);
}

// I2C transfers are raw packets: [8, index, bus address, count, speed or
// status, bytes]. A bus address with bit 6 set sits where a UEI packet has
// its stream flag, and a last byte from 0x80 up where a byte transfer has its
// continue flag; the server still forwards each transfer as it is and hands
// its one reply to the client that asked.
TEST_F(ShareTest, I2CTransfersAreForwardedAndAnsweredWhateverTheirBytes) {
  SimModule::Config bus = ShareSim::Module();
  bus.address = 0x50;
  bus.serialNumber = 0x52000050;
  ASSERT_NE(share.node->addBusModule(bus), nullptr);
  uint32_t a = share.clientId;
  std::vector<uint8_t> last23(23, 0x11);
  last23.back() = 0x80;  // continue flag, sequence 0
  std::vector<uint8_t> write23 = {8, 0, 0x50, 23, 3};
  write23.insert(write23.end(), last23.begin(), last23.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"write to an empty address, bit 6 set", {8, 0, 0x40, 2, 3, 0, 0}, {8, 0, 0x40, 0, 0x80 | aErrIO}},
      {"write to an empty address, bits 6 and 7 set", {8, 0, 0xC0, 2, 3, 0, 0}, {8, 0, 0xC0, 0, 0x80 | aErrIO}},
      {"write to a module, bit 6 set", {8, 0, 0x50, 2, 3, 0, 0}, {8, 0, 0x50, 0, 0}},
      {"23-byte write ending in a continue flag", write23, {8, 0, 0x50, 0, 0}},
      {"read of four bytes, bit 6 set", {8, 0, 0x51, 4, 3}, {8, 0, 0x51, 4, 0, 0, 0, 0, 0}},
      {"write to an empty address, bit 6 clear", {8, 0, 0x20, 2, 3, 0, 0}, {8, 0, 0x20, 0, 0x80 | aErrIO}},
  };
  for (const Case& c : cases) {
    size_t start = mark();
    ASSERT_EQ(PutPacket(a, 4, c.request), aErrNone) << c.what;
    PacketPtr reply(aLink_AwaitPacket(a, 3000));
    ASSERT_TRUE(reply) << c.what << ": no reply";
    EXPECT_EQ(std::vector<uint8_t>(reply->data, reply->data + reply->dataSize), c.reply) << c.what;
    std::vector<SimPacket> sent = sentSince(start);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].data, c.request) << c.what;
  }
  ExpectNothingBefore(a, 8);
}

// A raw DEALER, as a misbehaving program would open.
struct RawClient {
  zsock_t* sock;
  explicit RawClient(uint16_t port) {
    sock = zsock_new_dealer(nullptr);
    zsock_set_linger(sock, 0);
    zsock_set_rcvtimeo(sock, 3000);
    zsock_connect(sock, "tcp://127.0.0.1:%u", unsigned(port));
  }
  ~RawClient() { zsock_destroy(&sock); }
  void send(const std::vector<uint8_t>& frame) {
    zframe_t* f = zframe_new(frame.data(), frame.size());
    zframe_send(&f, sock, 0);
  }
  std::vector<uint8_t> receive() {
    zframe_t* f = zframe_recv(sock);
    if (!f) return {};
    std::vector<uint8_t> bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
    zframe_destroy(&f);
    return bytes;
  }
};

TEST_F(ShareTest, MalformedFramesAreRefusedAndTheServerKeepsServing) {
  RawClient raw(share.port());
  size_t start = mark();
  const std::vector<std::vector<uint8_t>> bad = {
      {},                                  // empty
      {4},                                 // no length byte
      {4, 3, 30, 0x41},                    // length says 3, two follow
      {4, 1, 30, 0x41},                    // length says 1, two follow
      std::vector<uint8_t>(31, 4),         // longer than any packet
      {4, 29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 29 data bytes
  };
  for (const auto& frame : bad) raw.send(frame);
  // Two frames in one message.
  zmsg_t* two = zmsg_new();
  zmsg_addmem(two, "\x04\x00", 2);
  zmsg_addmem(two, "\x04\x00", 2);
  zmsg_send(&two, raw.sock);
  // A byte transfer that never finishes, and a middle packet with no start.
  auto packets = NameSetPackets(std::string(40, 'x'));
  std::vector<uint8_t> middle = {4, uint8_t(packets[1].size())};
  middle.insert(middle.end(), packets[0].begin(), packets[0].end());
  middle.back() = 0x85;  // continue, sequence 5
  middle[1] = uint8_t(middle.size() - 2);
  raw.send(middle);
  // The well-formed request from the same client is answered.
  std::vector<uint8_t> get = {4, 3};
  for (uint8_t b : TaggedGet(9)) get.push_back(b);
  raw.send(get);
  std::vector<uint8_t> reply = raw.receive();
  ASSERT_GE(reply.size(), 5u);
  EXPECT_EQ(reply[0], 4);
  EXPECT_EQ(reply[4] & 0x1F, 9);
  // Others are served as before.
  uint32_t a = share.clientId;
  ASSERT_EQ(PutPacket(a, 4, TaggedGet(2)), aErrNone);
  PacketPtr mine(aLink_AwaitPacket(a, 3000));
  ASSERT_TRUE(mine);
  EXPECT_EQ(ReplyTag(mine.p), 2);
  // No malformed frame reached the device; the lone middle packet did (it is
  // well formed) but got no reply that could land on anyone.
  for (const SimPacket& p : sentSince(start)) EXPECT_FALSE(p.data.size() == 28 && p.data[0] == 0) << p.data.size();
  ExpectNothingBefore(a, 3);
}

TEST(ShareFrame, ParseClientFrame) {
  aPacket p{};
  const uint8_t ok[] = {4, 3, 30, 0x41, 0x20};
  EXPECT_EQ(aServer_ParseClientFrame(ok, sizeof ok, &p), aErrNone);
  EXPECT_EQ(p.address, 4);
  EXPECT_EQ(p.dataSize, 3);
  const uint8_t empty[] = {6, 0};
  EXPECT_EQ(aServer_ParseClientFrame(empty, sizeof empty, &p), aErrNone);
  EXPECT_EQ(p.dataSize, 0);
  struct Case {
    std::vector<uint8_t> frame;
  } bad[] = {{{}}, {{4}}, {{4, 2, 1}}, {{4, 0, 1}}, {std::vector<uint8_t>(31, 0)}};
  for (const Case& c : bad) EXPECT_EQ(aServer_ParseClientFrame(c.frame.data(), c.frame.size(), &p), aErrPacket);
  uint8_t full[30] = {4, 28};
  EXPECT_EQ(aServer_ParseClientFrame(full, sizeof full, &p), aErrNone);
  uint8_t over[31] = {4, 29};
  EXPECT_EQ(aServer_ParseClientFrame(over, sizeof over, &p), aErrPacket);
  EXPECT_EQ(aServer_ParseClientFrame(nullptr, 2, &p), aErrPacket);
}

TEST_F(ShareTest, DiscoveryFindsTheServerWithItsSpecifier) {
  struct Found {
    std::vector<linkSpec> specs;
  } found;
  auto collect = [](const linkSpec* spec, bool* counted, void* ref) {
    static_cast<Found*>(ref)->specs.push_back(*spec);
    *counted = true;
    return true;
  };
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &found, kLoopback), 1);
  ASSERT_EQ(found.specs.size(), 1u);
  const linkSpec& s = found.specs[0];
  EXPECT_EQ(s.type, linkType(AETHER_TCPIP));
  EXPECT_EQ(s.serialNumber, 0x40F5849Au);
  EXPECT_EQ(s.model, 0x13u);
  EXPECT_EQ(s.module, 4u);
  EXPECT_EQ(s.t.ip.ipAddress, kLoopback);
  EXPECT_EQ(s.t.ip.ipPort, share.port());
  linkSpec* bySerial = aDiscovery_FindModule(AETHER_USB, 0x40F5849A, 0);
  ASSERT_NE(bySerial, nullptr);
  EXPECT_EQ(bySerial->t.ip.ipPort, share.port());
  aLinkSpec_Destroy(&bySerial);
  EXPECT_EQ(aDiscovery_FindModule(AETHER, 0x12345678, kLoopback), nullptr);
  // The loopback server's discovery socket takes the group's requests on
  // loopback only: it is not bound to every address (0.0.0.0), where any
  // host could reach it by unicast. The test's network namespace holds only
  // this process's sockets.
  FILE* udp = fopen("/proc/net/udp", "r");
  ASSERT_NE(udp, nullptr);
  char line[512];
  int discoverySockets = 0;
  while (fgets(line, sizeof line, udp)) {
    unsigned address = 0, port = 0;
    if (sscanf(line, " %*d: %8X:%4X", &address, &port) != 2) continue;
    if (port < aSERVER_DISCOVERY_REQUEST_PORT || port >= aSERVER_DISCOVERY_REQUEST_PORT + aSERVER_DISCOVERY_PORTS)
      continue;
    ++discoverySockets;
    EXPECT_NE(address, 0u) << "discovery listens on 0.0.0.0:" << port;
  }
  fclose(udp);
  EXPECT_GE(discoverySockets, 1);
}

TEST(ShareDiscovery, NoServerMeansNothingFoundQuickly) {
  auto collect = [](const linkSpec*, bool* counted, void*) {
    *counted = true;
    return true;
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, nullptr, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  char text[16];
  char small[15];
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLoopback, small, sizeof small), 0);
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLoopback, text, sizeof text), 9);
  EXPECT_STREQ(text, "127.0.0.1");
}

TEST(ShareDiscovery, ServerWithoutModelIsNotAdvertised) {
  SimDevice::Config dc;
  SimLink sim(SimTransport::kTcp, dc);
  std::string why;
  ASSERT_TRUE(sim.serve(&why)) << why;
  sim.device.setHandler([](SimDevice&, const SimPacket&) { return true; });  // silent
  uint32_t device = sim.connect();
  ASSERT_NE(device, 0u);
  aServer* server = aServer_Create(device, 0, true);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  auto count = [](const linkSpec*, bool* counted, void*) {
    *counted = true;
    return true;
  };
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, count, nullptr, 0), 0);
  aServer_SetModel(server, 0x13);
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, count, nullptr, 0), 1);
  linkSpec spec;
  ASSERT_EQ(aServer_GetSpec(server, &spec), aErrNone);
  EXPECT_EQ(spec.type, linkType(AETHER_TCPIP));
  uint32_t address = 0;
  EXPECT_EQ(aServer_GetInterface(server, &address), aErrNone);
  EXPECT_EQ(address, kLoopback);
  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(aServer_Destroy(&server), aErrParam);
  EXPECT_EQ(aServer_Create(0xFFFFFF, 0, true), nullptr);
}

TEST_F(ShareTest, ServerGoneWakesWaitingClients) {
  uint32_t b = newClient();
  ASSERT_NE(b, 0u);
  ASSERT_EQ(PutPacket(b, 4, TaggedGet(1)), aErrNone);
  PacketPtr first(aLink_AwaitPacket(b, 3000));
  ASSERT_TRUE(first);
  // B waits for a reply that never comes while the owner shuts the server down.
  std::atomic<bool> woke{false};
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    auto t0 = std::chrono::steady_clock::now();
    auto never = [](const aPacket*, void*) { return false; };
    PacketPtr p(aLink_AwaitFirst(b, never, nullptr, 10000));
    waited = std::chrono::steady_clock::now() - t0;
    woke = true;
  });
  // Stopped before B is asleep, the wait would end at its first look.
  bool asleep = WaitForReplyWaiter(b, 5000);
  share.stop();
  waiter.join();
  ASSERT_TRUE(asleep) << "B never waited";
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_NE(aLink_GetStatus(b), uint32_t(kLinkStateRunning));
  EXPECT_TRUE(woke);
}

TEST_F(ShareTest, DeviceDroppingAndComingBackUnderTheServer) {
  uint32_t a = share.clientId;
  uint32_t b = newClient();
  ASSERT_NE(b, 0u);
  ASSERT_EQ(PutPacket(a, 4, TaggedGet(1)), aErrNone);
  PacketPtr r0(aLink_AwaitPacket(a, 3000));
  ASSERT_TRUE(r0);
  int connections = share.sim->tcp->connections();
  share.sim->tcp->dropConnection();
  // Requests during the drop may go unanswered; the device link connects
  // again, each client (told of the drop) synchronises again as a direct
  // link does, and both are served afterwards, each with its own replies.
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    PutPacket(a, 4, TaggedGet(3));
    PacketPtr r(aLink_AwaitPacket(a, 200));
    back = r && ReplyTag(r.p) == 3;
  }
  ASSERT_TRUE(back);
  EXPECT_GT(share.sim->tcp->connections(), connections);
  ASSERT_TRUE(WaitForStatus(a, kLinkStateRunning, 5000));
  ASSERT_TRUE(WaitForStatus(b, kLinkStateRunning, 5000));
  // Answers to A's requests of the recovery loop may still come in: each
  // client waits for the reply to its own tag, and must never see the other's.
  auto tagged = [](const aPacket* p, void* tag) { return ReplyTag(p) == *static_cast<int*>(tag); };
  int tagA = 4, tagB = 5;
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(PutPacket(a, 4, TaggedGet(4)), aErrNone);
    ASSERT_EQ(PutPacket(b, 4, TaggedGet(5)), aErrNone);
    PacketPtr ra(aLink_AwaitFirst(a, tagged, &tagA, 3000)), rb(aLink_AwaitFirst(b, tagged, &tagB, 3000));
    ASSERT_TRUE(ra && rb);
  }
  EXPECT_FALSE(PacketPtr(aLink_GetFirst(a, tagged, &tagB)));
  EXPECT_FALSE(PacketPtr(aLink_GetFirst(b, tagged, &tagA)));
}

TEST_F(ShareTest, DestroyingTheFirstClientClosesServerAndDevice) {
  uint32_t device = share.deviceId();
  EXPECT_EQ(aLink_GetUseCount(device), 1);
  // The device is reached only through its server now.
  EXPECT_EQ(aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), share.sim->tcp->port()), 0u);
  uint32_t joined = aLink_CreateClient(0, 0, share.clientId);
  EXPECT_EQ(joined, share.clientId);
  EXPECT_EQ(aLink_GetUseCount(share.clientId), 2);
  EXPECT_EQ(aLink_CreateClient(0, 0, 0xFFFFFF), 0u);
  aLink_Destroy(&joined);
  EXPECT_TRUE(aLinkTestSeam_HasEntry(device));
  share.stop();
  EXPECT_FALSE(aLinkTestSeam_HasEntry(device));
}

// A device slow to answer is still published, with its model: the first
// client waits for the server's queries longer than the server waits for
// the device, so a late answer cannot be taken for the next query's.
TEST(SharePublish, ADeviceSlowToAnswerIsStillPublished) {
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  uint32_t deviceId = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), device.sim->tcp->port());
  ASSERT_NE(deviceId, 0u);
  device.sim->device.setReplyDelayMs(1500);
  uint16_t port = 0;
  uint32_t address = htonl(INADDR_LOOPBACK);
  uint32_t client = aLink_CreateServer(deviceId, &port, &address, true);
  ASSERT_NE(client, 0u);
  linkSpec spec{};
  aServer_GetSpec(aLinkTestSeam_GetServer(deviceId), &spec);
  EXPECT_EQ(spec.model, 0x13u);
  EXPECT_EQ(spec.module, 0x04u);
  // Nothing stale is left for the client's first own request.
  device.sim->device.setReplyDelayMs(0);
  ASSERT_EQ(PutPacket(client, 4, TaggedGet(7)), aErrNone);
  PacketPtr reply(aLink_AwaitPacket(client, 3000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyTag(reply.p), 7);
  aLink_Destroy(&client);
}

// ---- the object layer ----------------------------------------------------------------------

linkSpec TcpSpec(const ShareSim& s) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = ShareSim::Module().serialNumber;
  spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  spec.t.ip.ipPort = s.sim->tcp->port();
  return spec;
}

TEST(ShareObjectLayer, ALinkWithSharingOnServesASecondModuleFoundByDiscovery) {
  // The device alone: the first module publishes it.
  SimModule::Config mc = ShareSim::Module();
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  {
    Module first(4, uint8_t(0));
    ASSERT_EQ(first.connectFromSpec(TcpSpec(device)), aErrNone);
    ASSERT_TRUE(first.isConnected());
    ASSERT_NE(first.getLink(), nullptr);
    EXPECT_TRUE(first.getLink()->isShared());
    aEtherConfig config;
    first.getLink()->getConfig(&config);
    EXPECT_NE(config.port, 0);
    EXPECT_EQ(config.address, kLoopback);

    // A second module finds the server by discovery and shares the device.
    Module second(4, uint8_t(0));
    ASSERT_EQ(second.discoverAndConnect(AETHER, mc.serialNumber), aErrNone);
    ASSERT_TRUE(second.isConnected());
    EXPECT_FALSE(second.getLink()->isShared());
    linkSpec found;
    ASSERT_EQ(second.getLink()->getLinkSpecifier(&found), aErrNone);
    EXPECT_EQ(found.t.ip.ipPort, config.port);

    // Both ask at once, from two threads.
    std::atomic<int> failures{0};
    auto ask = [&failures](Module* m) {
      for (int i = 0; i < 50; ++i) {
        uint8_t address = 0;
        if (m->getLink()->getModuleAddress(&address) != aErrNone || address != 4) failures++;
      }
    };
    std::thread t1(ask, &first), t2(ask, &second);
    t1.join();
    t2.join();
    EXPECT_EQ(failures, 0);
  }
}

// A device that dies under its server is noticed by every client as a direct
// link notices it: the link stops running and requests are refused at once
// instead of each waiting for its time-out. (A device that comes back:
// ShareTest.DeviceDroppingAndComingBackUnderTheServer.)
TEST(ShareObjectLayer, ADeviceThatDiesIsNoticedByEveryClient) {
  SimModule::Config mc = ShareSim::Module();
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  Module first(4, uint8_t(0));
  ASSERT_EQ(first.connectFromSpec(TcpSpec(device)), aErrNone);
  ASSERT_TRUE(first.getLink()->isShared());
  Module second(4, uint8_t(0));
  ASSERT_EQ(second.discoverAndConnect(AETHER, mc.serialNumber), aErrNone);
  Torvelin::Vantorium::SystemClass s1, s2;
  s1.init(&first, 0);
  s2.init(&second, 0);
  uint32_t serial = 0;
  ASSERT_EQ(s1.getSerialNumber(&serial), aErrNone);
  ASSERT_EQ(s2.getSerialNumber(&serial), aErrNone);

  device.sim->tcp->stop();
  auto waitUntil = [](const std::function<bool()>& done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  EXPECT_TRUE(waitUntil([&] { return !first.isConnected() && !second.isConnected(); }, 10000));
  EXPECT_NE(first.getStatus(), uint32_t(kLinkStateRunning));
  EXPECT_EQ(s1.getSerialNumber(&serial), aErrConnection);
  EXPECT_EQ(s2.getSerialNumber(&serial), aErrConnection);
}

// Requests to a module that is absent (nothing behind the router answers)
// cost only the client that asks: the router's own requests, from another
// client at the same time, are all answered within their usual time-out.
TEST(ShareObjectLayer, AnAbsentModuleCostsOnlyTheClientThatAsked) {
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  Module router(4, uint8_t(0));
  ASSERT_EQ(router.connectFromSpec(TcpSpec(device)), aErrNone);
  Module absent(0x20, false, 0);
  ASSERT_EQ(absent.connectThroughLinkModule(&router), aErrNone);
  Torvelin::Vantorium::SystemClass toAbsent, toRouter;
  toAbsent.init(&absent, 0);
  toRouter.init(&router, 0);
  std::atomic<bool> done{false};
  std::atomic<int> absentAnswered{0};
  std::thread asker([&] {
    uint32_t serial = 0;
    for (int i = 0; i < 4; ++i)
      if (toAbsent.getSerialNumber(&serial) != aErrTimeout) absentAnswered++;
    done = true;
  });
  int asked = 0, answered = 0;
  while (!done) {
    uint32_t serial = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++asked;
    if (toRouter.getSerialNumber(&serial) == aErrNone && serial == ShareSim::Module().serialNumber) ++answered;
  }
  asker.join();
  EXPECT_EQ(absentAnswered, 0);
  EXPECT_GT(asked, 4);
  EXPECT_EQ(answered, asked);
}

// A bus scan through a router whose connection is shared, as a program
// lists the modules behind it: each probed address is answered at once
// (acknowledged where a module sits, refused where none does), and each
// module found is reached as a routed module and let go again.
TEST(ShareObjectLayer, ABusScanThroughASharedRouterIsAnsweredAtEveryAddress) {
  ShareSim device;
  std::string why;
  ASSERT_TRUE(device.serveDevice(&why)) << why;
  const uint8_t present[] = {0x10, 0x50, 0xD2};
  for (uint8_t address : present) {
    SimModule::Config bus = ShareSim::Module();
    bus.address = address;
    bus.serialNumber = 0x52000000u | address;
    ASSERT_NE(device.node->addBusModule(bus), nullptr);
  }
  Module router(4, uint8_t(0));
  ASSERT_EQ(router.connectFromSpec(TcpSpec(device)), aErrNone);
  ASSERT_TRUE(router.getLink()->isShared());
  Torvelin::Vantorium::I2CClass i2c;
  i2c.init(&router, 0);
  i2c.setSpeed(3);
  // Both halves of each bit-6 range, with and without a module.
  const uint8_t probed[] = {0x0E, 0x10, 0x3E, 0x40, 0x50, 0x7E, 0x80, 0xC0, 0xD2, 0xFC};
  for (uint8_t address : probed) {
    bool module = std::find(std::begin(present), std::end(present), address) != std::end(present);
    const uint8_t probe[2] = {0x00, 0x00};
    ASSERT_EQ(i2c.write(address, 2, probe), module ? aErrNone : aErrIO) << int(address);
    if (!module) continue;
    Module routed(address, false, 0);
    ASSERT_EQ(routed.connectThroughLinkModule(&router), aErrNone) << int(address);
    Torvelin::Vantorium::SystemClass system;
    system.init(&routed, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone) << int(address);
    EXPECT_EQ(serial, 0x52000000u | address);
    EXPECT_EQ(routed.disconnect(), aErrNone);
  }
}

TEST(ShareObjectLayer, SharingOffConnectsDirectlyAndRefusesServerTypes) {
  SimModule::Config mc = ShareSim::Module();
  SimDevice::Config dc;
  dc.address = mc.address;
  dc.serialNumber = mc.serialNumber;
  SimLink sim(SimTransport::kTcp, dc);
  SimNode node(mc);
  std::string why;
  ASSERT_TRUE(sim.serve(&why)) << why;
  node.attach(sim.device, SimNode::Hooks());
  {
    Module m(4, uint8_t(0));
    aEtherConfig off;
    off.enabled = false;
    m.setConfig(off);
    linkSpec spec{};
    spec.type = AETHER;
    EXPECT_EQ(m.connectFromSpec(spec), aErrConfiguration);
    spec.type = TCPIP;
    spec.serialNumber = mc.serialNumber;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = sim.tcp->port();
    ASSERT_EQ(m.connectFromSpec(spec), aErrNone);
    EXPECT_FALSE(m.getLink()->isShared());
    uint8_t address = 0;
    EXPECT_EQ(m.getLink()->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 4);
  }
  node.detach();
}

}  // namespace

namespace {

uint32_t Ipv4(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Beacon discovery between two network namespaces joined by a veth pair: the
// server serves on its end (not loopback only), discovery runs on the other.
// Given no interface, a server open to the network takes the first one the
// machine has (here the veth end, the only one besides loopback).
TEST(ShareDiscovery, BeaconsFindAServerOnANetworkInterface) {
  SimNetnsThread peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  std::string why;
  ASSERT_TRUE(SimNetns_AddVeth(peer, "vtshare0", "10.78.0.1/24", "vtshare1", "10.78.0.2/24", &why)) << why;
  SimDevice::Config dc;
  SimLink sim(SimTransport::kTcp, dc);
  ASSERT_TRUE(sim.serve(&why)) << why;
  uint32_t device = sim.connect();
  ASSERT_NE(device, 0u);
  for (uint32_t interface : {Ipv4("10.78.0.1"), 0u}) {
    SCOPED_TRACE(interface ? "interface given" : "interface 0");
    aServer* server = aServer_Create(device, interface, false);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    aServer_SetModel(server, 0x13);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    uint32_t address = 0;
    aServer_GetInterface(server, &address);
    EXPECT_EQ(address, Ipv4("10.78.0.1"));
    std::vector<linkSpec> found;
    peer.run([&] {
      auto collect = [](const linkSpec* spec, bool* counted, void* ref) {
        static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
        *counted = true;
        return true;
      };
      aDiscovery_EnumerateModules(AETHER, collect, &found, Ipv4("10.78.0.2"));
    });
    EXPECT_EQ(found.size(), 1u);
    if (!found.empty()) {
      EXPECT_EQ(found[0].type, linkType(AETHER_TCPIP));
      EXPECT_EQ(found[0].t.ip.ipAddress, Ipv4("10.78.0.1"));
      EXPECT_EQ(found[0].t.ip.ipPort, port);
      EXPECT_EQ(found[0].model, 0x13u);
    }
    aServer_Destroy(&server);
  }
}

}  // namespace

namespace {

// A program that ends without closing its shared links still exits cleanly.
TEST(ShareExit, ExitWithLiveClientLinks) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    std::string why;
    static ShareSim* share = new ShareSim();  // never destroyed (still reachable at exit)
    if (!share->start(&why)) _exit(3);
    uint32_t extra = aLink_CreateClient(share->address(), share->port(), 0);
    if (!extra) _exit(4);
    PutPacket(extra, 4, TaggedGet(1));
    PacketPtr reply(aLink_AwaitPacket(extra, 3000));
    exit(reply ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
