// UDP discovery of network devices, run (as every test_net_* executable) in a
// network namespace of its own. The devices answer from nested namespaces
// joined to it by veth pairs, so the requests and replies never leave the
// namespaces this test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "SimDiscoveryResponder.h"
#include "aDiscovery.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

// Gives the address in network byte order, the form that s_addr and linkSpec's ipAddress hold.
uint32_t sAddress(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// The layout is: byte 1 the module, bytes 2–3 the port low byte first, bytes 4–7 the serial low
// byte first, and byte 12 the model. For port 9001 (0x2329), bytes 2–3 are 0x29, 0x23. A length of
// 12 cuts off the model byte; a longer length pads with 0xEE.
Bytes sReply(uint32_t serial, uint8_t module, uint16_t port, uint8_t model, size_t length = 16) {
  Bytes r = {0,
             module,
             uint8_t(port),
             uint8_t(port >> 8),
             uint8_t(serial),
             uint8_t(serial >> 8),
             uint8_t(serial >> 16),
             uint8_t(serial >> 24),
             0,
             0,
             0,
             0,
             model,
             0,
             0,
             0};
  r.resize(length, 0xEE);
  return r;
}

// Answers every discovery request with a fixed list of datagrams, well formed
// or not, from the interface with the given address.
class ScriptedResponder {
 public:
  // Stopping here joins the thread and closes the descriptors even when a test never calls stop.
  ~ScriptedResponder() { stop(); }
  // With trickleMs, after the replies it goes on sending one more (a new
  // device each time) every trickleMs to whoever asked last.
  bool start(uint32_t interfaceAddress, std::vector<Bytes> replies, int trickleMs = 0) {
    replies_ = std::move(replies);
    trickleMs_ = trickleMs;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Both reuse options let this socket share the request port with other listeners in the same
    // namespace.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(aDISCOVERY_REQUEST_PORT);
    ip_mreq group{};
    // Joining the group on the given interface makes multicast requests arriving there reach this
    // socket.
    inet_pton(AF_INET, aDISCOVERY_GROUP, &group.imr_multiaddr);
    group.imr_interface.s_addr = interfaceAddress;
    // The socket's result is checked together with the rest; a failed setup leaves the descriptors
    // open for stop to close.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
      return false;
    // The thread starts only once every socket step has succeeded.
    thread_ = std::thread([this] { run(); });
    return true;
  }
  // The byte on the wake pipe ends the thread's poll. Joining before closing keeps the thread from
  // polling a closed descriptor, and resetting each descriptor to -1 makes a second stop close
  // nothing.
  void stop() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  // The requests heard so far.
  std::vector<Bytes> requests() {
    // Copied under the lock, because run appends from its own thread.
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  void run() {
    sockaddr_in asker{};
    uint32_t trickled = 0;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Trickling begins only after a request has given a sender to reply to; until then poll
      // blocks with no timeout.
      bool trickling = trickleMs_ > 0 && asker.sin_port != 0;
      int ready = poll(fds, 2, trickling ? trickleMs_ : -1);
      if (ready < 0) continue;
      // The wake pipe is checked first, so stop wins over a pending request.
      if (fds[1].revents) return;
      // A timeout means trickleMs passed with no request. Each pass sends a new serial
      // (0x70000001, then 0x70000002, and so on) to the last sender.
      if (ready == 0) {
        Bytes r = sReply(0x70000000 + ++trickled, 4, 9000, 0x13);
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&asker), sizeof asker);
        continue;
      }
      // A request longer than 64 bytes is truncated here, being a datagram.
      uint8_t buffer[64];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.emplace_back(buffer, buffer + n);
      }
      // Replies go to the sender's address but on the reply port, not the port the request came
      // from.
      from.sin_port = htons(aDISCOVERY_REPLY_PORT);
      for (const Bytes& r : replies_)
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      asker = from;
    }
  }
  // replies_ and trickleMs_ are set before the thread starts and only read by it afterwards; lock_
  // guards requests_ alone.
  std::vector<Bytes> replies_;
  int trickleMs_ = 0;
  std::mutex lock_;
  std::vector<Bytes> requests_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

struct Collected {
  std::vector<linkSpec> specs;
  int stopAfter = 0;  // 0: never stop
  bool count = true;
};

// Copies each specifier and tells the enumerator through *counted whether to count it. Returning
// false stops the search: with stopAfter 1, the first specifier makes the size 1, and 1 < 1 is
// false.
bool sCollect(const linkSpec* spec, bool* counted, void* ref) {
  Collected* c = static_cast<Collected*>(ref);
  c->specs.push_back(*spec);
  *counted = c->count;
  return c->stopAfter == 0 || int(c->specs.size()) < c->stopAfter;
}

// memset clears the padding as well, because specifiers are compared with memcmp over the whole
// struct. A device answering directly is expected to be its own router, with module and serial
// repeated.
linkSpec sTcpSpec(uint32_t serial, uint8_t module, uint16_t port, uint32_t model, const char* address) {
  linkSpec s;
  memset(&s, 0, sizeof s);
  s.type = TCPIP;
  s.serialNumber = serial;
  s.module = module;
  s.router = module;
  s.routerSerialNumber = serial;
  s.model = model;
  s.t.ip.ipAddress = sAddress(address);
  s.t.ip.ipPort = port;
  return s;
}

// memcmp order means nothing in itself, but it is total, so sorted lists can be compared element
// by element whatever order the replies arrived in.
std::vector<linkSpec> sSorted(std::vector<linkSpec> v) {
  std::sort(v.begin(), v.end(), [](const linkSpec& a, const linkSpec& b) {
    return memcmp(&a, &b, sizeof a) < 0;
  });
  return v;
}

void sExpectSpecs(const std::vector<linkSpec>& got, const std::vector<linkSpec>& want) {
  std::vector<linkSpec> g = sSorted(got), w = sSorted(want);
  // ASSERT rather than EXPECT, so the loop never indexes past the shorter list.
  ASSERT_EQ(g.size(), w.size());
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_EQ(memcmp(&g[i], &w[i], sizeof g[i]), 0) << "specifier " << i << ": serial " << std::hex
                                                    << g[i].serialNumber << " vs " << w[i].serialNumber;
}

long sMsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The test's namespace (the "host") and one nested namespace (the "network"
// with the devices), joined by vtH 10.77.0.1 <-> vtD 10.77.0.2.
struct UdpDiscoveryTest : ::testing::Test {
  SimNetnsThread network;
  std::vector<std::unique_ptr<SimDiscoveryResponder>> devices;
  std::unique_ptr<ScriptedResponder> scripted;

  // Tests are skipped, not failed, where the veth pair cannot be made.
  void SetUp() override {
    std::string why;
    if (!SimNetns_AddVeth(network, "vtH", "10.77.0.1/24", "vtD", "10.77.0.2/24", &why)) GTEST_SKIP() << why;
  }
  // Responders are destroyed on network's thread, where addDevice and addScripted create those
  // that belong to it.
  void TearDown() override {
    network.run([&] {
      devices.clear();
      scripted.reset();
    });
  }
  // Starting the responder on the namespace's thread makes its sockets belong to that namespace.
  void addDevice(SimNetnsThread& where, const char* address, SimDiscoveryIdentity id) {
    bool ok = false;
    where.run([&] {
      devices.emplace_back(new SimDiscoveryResponder);
      ok = devices.back()->start(id, sAddress(address));
    });
    ASSERT_TRUE(ok);
  }
  void addScripted(std::vector<Bytes> replies, int trickleMs = 0) {
    bool ok = false;
    network.run([&] {
      scripted.reset(new ScriptedResponder);
      ok = scripted->start(sAddress("10.77.0.2"), replies, trickleMs);
    });
    ASSERT_TRUE(ok);
  }
};


TEST_F(UdpDiscoveryTest, EveryAnsweringDeviceBecomesATcpipSpecifier) {
  addDevice(network, "10.77.0.2", {4, 8001, 0x11111111, 0x0D});
  addDevice(network, "10.77.0.2", {6, 8002, 0x22222222, 0x13});
  Collected c;
  // Two devices behind one address are told apart by serial and port.
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES), 2);
  sExpectSpecs(c.specs, {sTcpSpec(0x11111111, 4, 8001, 0x0D, "10.77.0.2"),
                         sTcpSpec(0x22222222, 6, 8002, 0x13, "10.77.0.2")});
}

TEST_F(UdpDiscoveryTest, ShortOddAndRepeatedReplies) {
  addScripted({
      sReply(0x0000AAAA, 2, 9000, 0x13),
      sReply(0x0000BBBB, 8, 9001, 0x13, 12),  // no model byte: 0xFF
      Bytes{0, 10, 0x2A, 0x23, 0xCC},         // no serial number: no device
      sReply(0x0000AAAA, 2, 9000, 0x13),      // the same device again
      sReply(0x0000DDDD, 12, 9003, 0x05, 24), // longer: the first 16 bytes count
  });
  Collected c;
  // Five datagrams give three devices. The one too short to hold a serial is dropped, the repeat
  // of 0x0000AAAA is dropped, the 12-byte reply gets model 0xFF and the 24-byte one is read from
  // its first 16 bytes.
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES), 3);
  sExpectSpecs(c.specs, {sTcpSpec(0x0000AAAA, 2, 9000, 0x13, "10.77.0.2"),
                         sTcpSpec(0x0000BBBB, 8, 9001, 0xFF, "10.77.0.2"),
                         sTcpSpec(0x0000DDDD, 12, 9003, 0x05, "10.77.0.2")});
  std::vector<Bytes> requests = scripted->requests();
  // Exactly one request per search, 16 bytes long, with 1 in its first byte.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UdpDiscoveryTest, TheCountStopsAt255RatherThanWrapping) {
  std::vector<Bytes> replies;
  // 260 replies, with distinct serials and ports so that none of them is a repeat.
  for (uint32_t i = 1; i <= 260; ++i) replies.push_back(sReply(0x50000000 + i, 4, uint16_t(9000 + i), 0x13));
  addScripted(replies);
  Collected c;
  uint8_t count = aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES);
  // UDP may lose replies, so the cap is tested only when more than 255 arrived.
  if (c.specs.size() < 256) GTEST_SKIP() << "only " << c.specs.size() << " of 260 replies arrived";
  // Wrapping would have given 260 mod 256 = 4.
  EXPECT_EQ(count, 255);
}

TEST_F(UdpDiscoveryTest, RepliesThatNeverStopDoNotKeepTheSearchGoing) {
  // A new reply every second: the two-second silence never comes.
  addScripted({sReply(0x0000AAAA, 2, 9000, 0x13)}, 1000);
  Collected c;
  Clock::time_point t0 = Clock::now();
  aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES);
  long ms = sMsSince(t0);
  EXPECT_GE(ms, aDISCOVERY_MAX_LISTEN_MS - 100);
  EXPECT_LT(ms, aDISCOVERY_MAX_LISTEN_MS + aDISCOVERY_SILENCE_MS) << "the search must end at its time limit";
  // At least five replies must have been collected before the search ends at that limit.
  EXPECT_GE(c.specs.size(), 5u);
}

TEST_F(UdpDiscoveryTest, FindModuleAndFindFirstModule) {
  // This device answers with serial 0.
  addDevice(network, "10.77.0.2", {4, 8000, 0, 0x0D});  // no serial number programmed
  addDevice(network, "10.77.0.2", {6, 8002, 0x22222222, 0x13});

  linkSpec* found = aDiscovery_FindModule(TCPIP, 0x22222222, aDISCOVERY_ALL_INTERFACES);
  ASSERT_NE(found, nullptr);
  linkSpec want = sTcpSpec(0x22222222, 6, 8002, 0x13, "10.77.0.2");
  EXPECT_EQ(memcmp(found, &want, sizeof want), 0);
  aLinkSpec_Destroy(&found);

  // The first module found is the one with a serial, so the device answering with 0 is passed
  // over.
  found = aDiscovery_FindFirstModule(TCPIP, aDISCOVERY_ALL_INTERFACES);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(memcmp(found, &want, sizeof want), 0);
  aLinkSpec_Destroy(&found);

  // An absent device: the answer comes only once the devices fell silent.
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0BADF00D, aDISCOVERY_ALL_INTERFACES), nullptr);
  // The 100 ms slack allows for timer granularity.
  EXPECT_GE(sMsSince(t0), aDISCOVERY_SILENCE_MS - 100);
}

TEST_F(UdpDiscoveryTest, ACallbackThatStopsAtTheFirstDeviceEndsTheSearch) {
  addDevice(network, "10.77.0.2", {4, 8001, 0x11111111, 0x0D});
  addDevice(network, "10.77.0.2", {6, 8002, 0x22222222, 0x13});
  for (bool count : {true, false}) {
    Collected c;
    c.stopAfter = 1;
    c.count = count;
    // Stopping after the first device delivers only one specifier whether or not it is counted;
    // the return counts only counted ones, 1 or 0.
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES), count ? 1 : 0);
    EXPECT_EQ(c.specs.size(), 1u);
  }
}

TEST_F(UdpDiscoveryTest, TheInterfaceSelectsWhereRequestsGoAndRepliesAreHeard) {
  SimNetnsThread second;
  std::string why;
  if (!SimNetns_AddVeth(second, "vtH2", "10.78.0.1/24", "vtD2", "10.78.0.2/24", &why)) GTEST_SKIP() << why;
  addDevice(network, "10.77.0.2", {4, 8001, 0x11111111, 0x0D});
  addDevice(second, "10.78.0.2", {8, 8003, 0x33333333, 0x13});
  linkSpec first = sTcpSpec(0x11111111, 4, 8001, 0x0D, "10.77.0.2");
  linkSpec other = sTcpSpec(0x33333333, 8, 8003, 0x13, "10.78.0.2");
  struct {
    const char* interface;
    std::vector<linkSpec> want;
  } cases[] = {
      {"127.0.0.1", {first, other}},  // every interface but loopback
      {"0.0.0.0", {first, other}},
      {"10.77.0.1", {first}},
      {"10.78.0.1", {other}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.interface);
    Collected c;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &c, sAddress(k.interface)), k.want.size());
    sExpectSpecs(c.specs, k.want);
  }
  // second's device is destroyed on second's thread before second goes out of scope, since
  // TearDown only reaches network's.
  second.run([&] { devices.pop_back(); });
}

TEST(UdpDiscoveryAlone, WithOnlyLoopbackNoRequestGoesOutAndNothingIsFound) {
  SimNetnsThread alone;
  ASSERT_TRUE(alone.ok()) << alone.error();
  // Starts at 1 so that a zero proves the call ran and returned it.
  uint8_t count = 1;
  Collected c;
  Clock::time_point t0;
  long ms = 0;
  alone.run([&] {
    t0 = Clock::now();
    count = aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES);
    ms = sMsSince(t0);
  });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(c.specs.empty());
  // Returning faster than the silence interval shows that the search ended without waiting for
  // replies.
  EXPECT_LT(ms, aDISCOVERY_SILENCE_MS) << "no reply can come, so there is nothing to wait for";
}

}  // namespace
