// TCP connects to addresses that have no route and that never answer (a
// refused one: test_stream_tcp.cpp): each gives up within its bound and names
// its cause, and a device that does not answer holds up no other device's
// connection. Runs in a network namespace of its own; the silent addresses
// are routed to a peer namespace that drops everything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Link.h"
#include "NetNamespace.h"
#include "ShareSimFixture.h"
#include "Subprocess.h"
#include "aLinkTable.h"
#include "aStream.h"

using Torvelin::Vantorium::aEtherConfig;
using Torvelin::Vantorium::Link;

namespace {

typedef std::chrono::steady_clock Clock;

uint32_t sAddress(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ok()) << peer.error();
    std::string why;
    ASSERT_TRUE(NetNs_RouteIntoSilence(peer, "10.9.9.0/24", "10.80.0.1/24", "10.80.0.2/24", &why)) << why;
  }
  SimNetnsThread peer;
};

TEST_F(Connect, EachFailureNamesItsCauseWithinItsBound) {
  struct Case {
    const char* name;
    uint32_t address;
    uint16_t port;
    aErr cause;
  } cases[] = {
      {"no route", sAddress("10.99.0.1"), 9000, aErrNotFound},
      {"no answer", sAddress("10.9.9.9"), 9000, aErrTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aStream* stream = nullptr;
    auto t0 = Clock::now();
    EXPECT_EQ(aStream_CreateSocket(c.address, c.port, &stream), c.cause);
    EXPECT_EQ(stream, nullptr);
    // Generous: the bound is aSOCKET_CONNECT_TIMEOUT_MS; the kernel's own
    // time-out would be over two minutes.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              aSOCKET_CONNECT_TIMEOUT_MS + 20000);
  }
}

// One thread connects to a device that never answers; while it waits,
// another connects to a live device and is served at once.
TEST_F(Connect, ADeadDeviceDoesNotHoldUpAnotherDevicesConnection) {
  ShareSim live;
  std::string why;
  ASSERT_TRUE(live.serveDevice(&why)) << why;
  aEtherConfig direct;
  direct.enabled = false;
  direct.fallback = false;

  linkSpec deadSpec{};
  deadSpec.type = TCPIP;
  deadSpec.serialNumber = 0x11111111;
  deadSpec.t.ip.ipAddress = sAddress("10.9.9.9");
  deadSpec.t.ip.ipPort = 9000;
  Link dead(deadSpec, "dead");
  dead.setConfig(direct);
  std::atomic<bool> deadDone{false};
  aErr deadResult = aErrNone;
  std::thread waiting([&] {
    deadResult = dead.connect();
    deadDone = true;
  });
  ASSERT_TRUE(NetNs_WaitForPendingConnect("10.9.9.9", 9000, 10000));

  linkSpec liveSpec{};
  liveSpec.type = TCPIP;
  liveSpec.serialNumber = 0x40F5849A;
  liveSpec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  liveSpec.t.ip.ipPort = live.sim->tcp->port();
  Link other(liveSpec, "live");
  other.setConfig(direct);
  EXPECT_EQ(other.connect(), aErrNone);
  EXPECT_FALSE(deadDone.load()) << "the live device's connection waited for the dead one's";
  waiting.join();
  EXPECT_EQ(deadResult, aErrTimeout);
  other.disconnect();
}

// A link whose device goes silent: the reset's connects all go unanswered,
// and the reset gives up after its limit, not after twenty connect time-outs.
TEST_F(Connect, AResetOfALinkWhoseDeviceWentSilentEnds) {
  // The device's address is ours at first; once it is taken away, packets
  // for it follow the route into the silent peer.
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "ip addr add 10.9.9.7/32 dev vtsil0"}, 10000).status, 0);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = sAddress("10.9.9.7");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  uint32_t id = aLink_CreateTCPIP(0x22222222, a.sin_addr.s_addr, ntohs(a.sin_port));
  ASSERT_NE(id, 0u);
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "ip addr del 10.9.9.7/32 dev vtsil0"}, 10000).status, 0);
  auto t0 = Clock::now();
  EXPECT_EQ(aLink_Reset(id), aErrTimeout);
  // Generous; without the limit it would be twenty connect time-outs.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
            aLINK_RESET_LIMIT_MS + 2 * aSOCKET_CONNECT_TIMEOUT_MS + 20000);
  aLink_Destroy(&id);
  close(listener);
}

}  // namespace
