// TCP connects to addresses that have no route and that never answer (a
// refused one: test_stream_tcp.cpp): each gives up within its bound and names
// its cause, and a device that does not answer holds up no other device's
// connection. Runs in a network namespace of its own; the silent addresses
// are routed to a peer namespace that drops everything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Link.h"
#include "NetNamespace.h"
#include "ShareSimFixture.h"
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

}  // namespace
