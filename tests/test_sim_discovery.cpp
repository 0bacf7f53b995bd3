// UDP discovery from the device side, inside network namespaces this test
// makes: the "host" and the "network" are two namespaces joined by a veth
// pair, so nothing is ever sent on a real network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "SimDiscoveryResponder.h"
#include "SimLauncher.h"
#include "SimNetns.h"

namespace {

struct Reply {
  std::vector<uint8_t> bytes;
  std::string from;
};

// Sends one datagram to the discovery group through the interface and
// collects what comes back on port 9889 for up to waitMs.
std::vector<Reply> sDiscover(const std::vector<uint8_t>& request, const char* interface, int waitMs, size_t enough) {
  std::vector<Reply> replies;
  int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kSimDiscoveryReplyPort);
  in_addr ifAddress{};
  inet_pton(AF_INET, interface, &ifAddress);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSimDiscoveryRequestPort);
  inet_pton(AF_INET, SIM_DISCOVERY_GROUP, &group.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &ifAddress, sizeof ifAddress) == 0 &&
      sendto(sender, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
          ssize_t(request.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (replies.size() < enough) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p = {listener, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      uint8_t buffer[64];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(listener, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      replies.push_back(Reply{std::vector<uint8_t>(buffer, buffer + n), text});
    }
  }
  close(listener);
  close(sender);
  return replies;
}

// Connects to address:port, sends an identity query (0xAD, no data) and
// returns the two bytes of the answer; empty when the connection or the
// answer fails.
std::vector<uint8_t> sIdentityOverTcp(const std::string& address, unsigned port) {
  std::vector<uint8_t> answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const uint8_t query[2] = {0xAD, 0x00};
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, query, sizeof query, MSG_NOSIGNAL) == 2) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (answer.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buffer[8];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.insert(answer.end(), buffer, buffer + n);
    }
  }
  if (fd >= 0) close(fd);
  return answer;
}

}  // namespace

TEST(SimDiscovery, ReplyLayout) {
  SimDiscoveryIdentity id;
  id.module = 0x0C;
  id.tcpPort = 0x1F90;
  id.serialNumber = 0x40F5849A;
  id.model = 0x0D;
  std::array<uint8_t, 16> want = {0, 0x0C, 0x90, 0x1F, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0x0D, 0, 0, 0};
  EXPECT_EQ(SimDiscovery_Reply(id), want);
  uint8_t request[16] = {1};
  EXPECT_TRUE(SimDiscovery_IsRequest(request, 16));
  EXPECT_FALSE(SimDiscovery_IsRequest(request, 15));
  request[15] = 1;
  EXPECT_FALSE(SimDiscovery_IsRequest(request, 16));
  request[15] = 0;
  request[0] = 2;
  EXPECT_FALSE(SimDiscovery_IsRequest(request, 16));
  EXPECT_FALSE(SimDiscovery_IsRequest(nullptr, 16));
}

TEST(SimDiscovery, TwoDevicesAnswerInsideANamespace) {
  SimNetnsThread host, network;
  if (!host.ok() || !network.ok())
    GTEST_SKIP() << "cannot make a network namespace here (unshare: " << host.error() << network.error() << ")";
  bool ok = false;
  std::string why;
  // The devices' address is the interface's second: replies must still come
  // from it, not from the interface's first address.
  host.run([&] { ok = SimNetns_AddVeth(network, "vtH", "10.77.0.1/24", "vtR", "10.77.0.9/24", &why); });
  if (!ok) GTEST_SKIP() << why;
  int rc = -1;
  network.run([&] { rc = system("ip addr add 10.77.0.2/24 dev vtR 2>/dev/null"); });
  if (rc != 0) GTEST_SKIP() << "cannot add a second address (ip failed)";

  SimDiscoveryResponder a, b;
  // A third device as device-sim runs it, answering on its TCP port.
  SimLauncher launcher;
  std::vector<SimDeviceSpec> specs;
  std::string error;
  bool help = false;
  ASSERT_TRUE(SimLauncher_Parse({"--serial", "33333333", "--address", "8", "--model", "13", "--discovery", "10.77.0.2"},
                                &specs, &error, &help))
      << error;
  char printed[512] = "";
  bool started = false;
  network.run([&] {
    FILE* out = fmemopen(printed, sizeof printed - 1, "w");
    started = launcher.start(specs, out, &error);
    fclose(out);
  });
  ASSERT_TRUE(started) << error;
  unsigned port = 0;
  ASSERT_EQ(sscanf(printed, "tcp 127.0.0.1 %u\ndiscovery 10.77.0.2\n", &port), 1) << printed;
  EXPECT_NE(strstr(printed, "discovery 10.77.0.2\ndevice 33333333 address 0x08 model 13\n"), nullptr) << printed;
  started = false;
  network.run([&] {
    SimDiscoveryIdentity ia{4, 8001, 0x11111111, 0x0D};
    SimDiscoveryIdentity ib{6, 8002, 0x22222222, 0x13};
    in_addr address{};
    inet_pton(AF_INET, "10.77.0.2", &address);
    started = a.start(ia, address.s_addr) && b.start(ib, address.s_addr);
  });
  ASSERT_TRUE(started);

  // A malformed request is not answered.
  std::vector<Reply> none;
  host.run([&] { none = sDiscover(std::vector<uint8_t>(15, 0), "10.77.0.1", 300, 1); });
  EXPECT_TRUE(none.empty());

  std::vector<uint8_t> request(16, 0);
  request[0] = 1;
  std::vector<Reply> replies;
  host.run([&] { replies = sDiscover(request, "10.77.0.1", 2000, 3); });
  ASSERT_EQ(replies.size(), 3u);
  std::vector<std::vector<uint8_t>> got;
  for (const Reply& r : replies) {
    EXPECT_EQ(r.from, "10.77.0.2");
    got.push_back(r.bytes);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], (std::vector<uint8_t>{0, 4, 0x41, 0x1F, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0x0D, 0, 0, 0}));
  EXPECT_EQ(got[1], (std::vector<uint8_t>{0, 6, 0x42, 0x1F, 0x22, 0x22, 0x22, 0x22, 0, 0, 0, 0, 0x13, 0, 0, 0}));
  EXPECT_EQ(got[2], (std::vector<uint8_t>{0, 8, uint8_t(port), uint8_t(port >> 8), 0x33, 0x33, 0x33, 0x33, 0, 0, 0, 0,
                                          13, 0, 0, 0}));
  EXPECT_EQ(a.answered(), 1u);
  EXPECT_EQ(b.answered(), 1u);

  // The host connects to the address and port it discovered, and the device
  // answers an identity query there.
  std::vector<uint8_t> answer;
  host.run([&] { answer = sIdentityOverTcp(replies[0].from, port); });
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x08, 0x00})) << "connecting to " << replies[0].from << ":" << port;
  network.run([&] {
    a.stop();
    b.stop();
    launcher.stop();
  });
}
