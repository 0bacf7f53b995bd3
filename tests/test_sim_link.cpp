// The simulated device behind the real link engine: request packets go out
// through a link over TCP loopback (and a pseudo-terminal with COBS frames),
// the replies come back byte for byte, and the device's events (reset,
// reboot, silence) are what the host sees.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FirmwareDescriptor.h"
#include "SimFaults.h"
#include "SimLinkFixture.h"
#include "SimNode.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Sends one request and collects up to count replies from address that
// start with prefix, waiting at most timeoutMs for each: by default long
// enough for a simulated device that a loaded machine holds off the
// processor (an expected reply ends the wait at once).
std::vector<Bytes> sExchange(uint32_t id, uint8_t address, const Bytes& request, const Bytes& prefix,
                             size_t count = 1, uint32_t timeoutMs = 5000) {
  std::vector<Bytes> replies;
  if (!request.empty() && PutPacket(id, address, request) != aErrNone) return replies;
  AddressPrefix m{address, prefix};
  while (replies.size() < count) {
    PacketPtr p(aLink_AwaitFirst(id, AddressPrefixFilter, &m, timeoutMs));
    if (!p) break;
    replies.emplace_back(p->data, p->data + p->dataSize);
  }
  return replies;
}

// The device closes the connection. The host's link notices by itself, with
// nobody writing to it: it stops reporting running at once, and its handshake
// queries make the stream connect again.
bool sReconnected(uint32_t id, SimTcpListener& tcp) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (aLink_GetStatus(id) == kLinkStateRunning) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 300 && tcp.connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return tcp.connections() >= 2;
}

SimModule::Config sModule(uint8_t address, uint32_t serial) {
  SimModule::Config c;
  c.address = address;
  c.serialNumber = serial;
  c.build = 1000;
  c.name = "Sim";
  c.streamPeriodMs = 20;
  c.downMs = 200;
  return c;
}

class SimLinkTest : public ::testing::TestWithParam<SimTransport> {
 protected:
  void start(const SimModule::Config& link, bool connect = true) {
    if (sim) sim->destroyLink();
    if (node) node->detach();
    node.reset();
    SimDevice::Config dc;
    dc.address = link.address;
    dc.serialNumber = link.serialNumber;
    sim.reset(new SimLink(GetParam(), dc));
    node.reset(new SimNode(link));
    std::string why;
    if (!sim->serve(&why)) GTEST_SKIP() << why;
    SimNode::Hooks hooks;
    SimTcpListener* tcp = sim->tcp.get();
    if (tcp) {
      hooks.dropLink = [tcp] { tcp->dropConnection(); };
      hooks.refuseConnections = [tcp] { tcp->refuseConnections(); };
    }
    node->attach(sim->device, hooks);
    if (connect) {
      ASSERT_NE(sim->connect(), 0u);
      id = sim->id;
      ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 2000));
    }
  }
  void TearDown() override {
    if (sim) sim->destroyLink();
    if (node) node->detach();
  }
  bool tcp() const { return GetParam() == SimTransport::kTcp; }

  std::unique_ptr<SimLink> sim;
  std::unique_ptr<SimNode> node;
  uint32_t id = 0;
};

}  // namespace

TEST_P(SimLinkTest, RequestsAndRepliesThroughTheLink) {
  start(sModule(4, 0x40F5849A));
  struct Case {
    Bytes request, prefix;
    Bytes reply;
  } cases[] = {
      {{3, 0x49, 0x20}, {3, 9}, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}},
      {{3, 0x84, 0x20, 9}, {3, 0xC4}, {3, 0xC4, 0, 9}},
      {{3, 0x44, 0x20}, {3, 4}, {3, 4, 0, 9}},
      {{3, 0x67, 0x20, 1}, {3, 39}, {3, 39, 0, 0x11, 0x22, 0x33, 0x44}},
      {{3, 0x45, 0x20}, {3, 5}, {3, 5, 0x80, aErrInvalidOption}},
      {{0x49, 0xFF}, {0x49, 0xFF}, {0x49, 0xFF, 0, 0, 0x03, 0xE8}},
      {{0x49, 1, 0x5F, 10, 0, 0x80}, {0x49, 1}, {0x49, 1, 0x5F, 10, 0, 0}},
      {{4, 1, 0, 0}, {4, 1}, {4, 1, 0, 0, 4, 0}},
      {{0x5E, 0x40}, {0x5E}, {}},
      {{0x5D, 0x41, 0x20}, {0x5D, 1}, {0x5D, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> got = sExchange(id, 4, c.request, c.prefix);
    ASSERT_EQ(got.size(), 1u) << int(c.request[0]) << "/" << int(c.request[1]);
    if (!c.reply.empty()) { EXPECT_EQ(got[0], c.reply); }
  }
  Bytes echo = {23};
  for (uint8_t i = 0; i < 27; ++i) echo.push_back(uint8_t(i * 9));
  EXPECT_EQ(sExchange(id, 4, echo, {23}), (std::vector<Bytes>{echo}));
}

TEST_P(SimLinkTest, ByteTransfersOfManyPackets) {
  start(sModule(4, 0x40F5849A));
  // Names of 0, 24 and 25 bytes: one reply after the last packet, read back in
  // the same packet form.
  for (size_t length : {0, 24, 25}) {
    Bytes name(length, 'q');
    size_t offset = 0, seq = 0;
    bool more = false;
    do {
      size_t n = std::min<size_t>(24, length - offset);
      more = offset + n < length;
      Bytes d = {3, 0xA0, 0x20};
      d.insert(d.end(), name.begin() + long(offset), name.begin() + long(offset + n));
      d.push_back(uint8_t((more ? 0x80 : 0) | seq++));
      ASSERT_EQ(PutPacket(id, 4, d), aErrNone);
      offset += n;
    } while (more);
    EXPECT_EQ(sExchange(id, 4, {}, {3, 0xE0}), (std::vector<Bytes>{{3, 0xE0, 0}})) << length;
    std::vector<Bytes> back = sExchange(id, 4, {3, 0x60, 0x20}, {3, 32}, length > 24 ? 2 : 1);
    ASSERT_EQ(back.size(), length > 24 ? 2u : 1u);
    EXPECT_EQ(back.back().back(), length > 24 ? 0x01 : 0x00);
  }
  // An upgrade unit of 130 packets (sequence numbers wrap after 127), sent
  // back to back; its checksum proves every byte arrived in order.
  sExchange(id, 4, {0x5F, 0}, {0x5F, 0});
  sExchange(id, 4, {0x5F, 3, 0, 0x10, 0, 0, 0}, {0x5F, 7});
  ASSERT_EQ(sExchange(id, 4, {0x5F, 1, 9}, {0x5F, 1}), (std::vector<Bytes>{{0x5F, 1, 1}}));
  sExchange(id, 4, {0x5F, 2}, {0x5F, 2});
  sExchange(id, 4, {0x5F, 3, 0, 0, 0, 0x80, 0}, {0x5F, 7});
  uint32_t sum = 0;
  for (size_t p = 0; p < 130; ++p) {
    Bytes d = {0x5F, 0x8A, 0x20};
    for (int i = 0; i < 24; ++i) {
      uint8_t b = uint8_t(p * 3 + i);
      d.push_back(b);
      sum += b;
    }
    d.push_back(uint8_t((p < 129 ? 0x80 : 0) | (p & 0x7F)));
    ASSERT_EQ(PutPacket(id, 4, d), aErrNone);
  }
  EXPECT_EQ(sExchange(id, 4, {}, {0x5F, 0xCA}, 1, 4000), (std::vector<Bytes>{{0x5F, 0xCA, 0}}));
  EXPECT_EQ(sExchange(id, 4, {0x5F, 4}, {0x5F, 7}),
            (std::vector<Bytes>{{0x5F, 7, 0, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)}}));
}

TEST_P(SimLinkTest, RoutingDeviceWithThreeModules) {
  start(sModule(2, 0x52000001));
  for (uint8_t a : {0x10, 0x12, 0x20}) ASSERT_NE(node->addBusModule(sModule(a, 0x52000000u + a)), nullptr);
  EXPECT_EQ(sExchange(id, 2, {3, 0x94, 0x20, 1}, {3, 0xD4}), (std::vector<Bytes>{{3, 0xD4, 0, 1}}));
  // The host's scan: two-byte writes to every even address.
  std::vector<int> found;
  for (int a = 2; a <= 252; a += 2) {
    if (a == 2) continue;
    std::vector<Bytes> r = sExchange(id, 2, {8, 0, uint8_t(a), 2, 3, 0, 0}, {8, 0, uint8_t(a), 0});
    ASSERT_EQ(r.size(), 1u);
    if (r[0][4] == 0) found.push_back(a);
  }
  EXPECT_EQ(found, (std::vector<int>{0x10, 0x12, 0x20}));
  for (int a : found) {
    std::vector<Bytes> r = sExchange(id, uint8_t(a), {3, 0x49, 0x20}, {3, 9});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Bytes{3, 9, 0, 0x52, 0, 0, uint8_t(a)}));
  }
  EXPECT_TRUE(sExchange(id, 0x14, {3, 0x49, 0x20}, {3, 9}, 1, 200).empty());
}

TEST_P(SimLinkTest, StreamSamplesAtTheConfiguredRate) {
  start(sModule(4, 0x40F5849A));
  ASSERT_EQ(sExchange(id, 4, {0x5D, 0x81, 0x20, 4, 30, 3, 0}, {0x5D, 0xC1}),
            (std::vector<Bytes>{{0x5D, 0xC1, 0, 4, 30, 3, 0}}));
  std::vector<Bytes> samples = sExchange(id, 4, {}, {30, 3, 0x40}, 4, 500);
  ASSERT_EQ(samples.size(), 4u);
  uint64_t last = 0;
  for (const Bytes& s : samples) {
    ASSERT_EQ(s.size(), 17u);
    EXPECT_EQ(s[3], 3);
    EXPECT_EQ(s.back(), 0);
    uint64_t ts = 0;
    for (int i = 4; i < 12; ++i) ts = ts << 8 | s[size_t(i)];
    EXPECT_GE(ts, last);
    last = ts;
  }
  sExchange(id, 4, {0x5D, 0x82, 0x20, 4, 30, 3, 0}, {0x5D, 0xC2});
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  AddressPrefix m{4, {30, 3, 0x40}};
  aLink_DrainPackets(id, AddressPrefixFilter, &m);
  EXPECT_TRUE(sExchange(id, 4, {}, {30, 3, 0x40}, 1, 150).empty());
}

TEST_P(SimLinkTest, UpgradeRebootDropsTheLinkAndTheNewFirmwareReports) {
  start(sModule(4, 0x40F5849A));
  Bytes code(512);
  for (size_t i = 0; i < code.size(); ++i) code[i] = uint8_t(i ^ 0xA5);
  FirmwareDescriptor d;
  d.version = 0x2F020C01;
  d.build = 2024;
  d.name = "NewFW";
  Bytes rec = d.Encode();
  std::copy(rec.begin(), rec.end(), code.begin() + 100);

  ASSERT_EQ(sExchange(id, 4, {0x5F, 0}, {0x5F, 0}), (std::vector<Bytes>{{0x5F, 0, 0x10, 0, 0, 0}}));
  ASSERT_EQ(sExchange(id, 4, {0x5F, 3, 0, 0x10, 0, 0, 0}, {0x5F, 7}), (std::vector<Bytes>{{0x5F, 7, 0, 1, 0}}));
  sExchange(id, 4, {0x5F, 1, 1, 2, 3}, {0x5F, 1});
  ASSERT_EQ(sExchange(id, 4, {0x5F, 4}, {0x5F, 7}), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0, 0, 6}}));
  ASSERT_EQ(sExchange(id, 4, {0x5F, 2}, {0x5F, 2}), (std::vector<Bytes>{{0x5F, 2, 0}}));
  ASSERT_EQ(sExchange(id, 4, {0x5F, 3, 1, 0, 0, 0x40, 0}, {0x5F, 7}), (std::vector<Bytes>{{0x5F, 7, 0, 1, 0}}));
  for (size_t unit = 0; unit < code.size(); unit += 256) {
    uint32_t sum = 0;
    for (size_t off = unit; off < unit + 256; off += 26) {
      size_t n = std::min<size_t>(26, unit + 256 - off);
      Bytes dp = {0x5F, 1};
      dp.insert(dp.end(), code.begin() + long(off), code.begin() + long(off + n));
      for (size_t i = off; i < off + n; ++i) sum += code[i];
      ASSERT_EQ(sExchange(id, 4, dp, {0x5F, 1}), (std::vector<Bytes>{{0x5F, 1, uint8_t(n)}}));
    }
    ASSERT_EQ(sExchange(id, 4, {0x5F, 4}, {0x5F, 7}),
              (std::vector<Bytes>{{0x5F, 7, 0, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)}}));
    ASSERT_EQ(sExchange(id, 4, {0x5F, 5, 1, 0}, {0x5F, 7}), (std::vector<Bytes>{{0x5F, 7, 0}}));
  }
  ASSERT_EQ(PutPacket(id, 4, {0x5F, 6}), aErrNone);
  if (tcp()) {
    // The device closes the connection; the host's stream connects again.
    EXPECT_TRUE(sReconnected(id, *sim->tcp));
  }
  // It comes back running the new firmware.
  ASSERT_TRUE(sim->device.waitFor([&] { return node->comebacks() == 1; }, 5000)) << "the device never came back";
  sim->destroyLink();
  ASSERT_NE(sim->connect(), 0u);
  id = sim->id;
  ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 2000));
  EXPECT_EQ(sExchange(id, 4, {0x49, 0xFF}, {0x49, 0xFF}), (std::vector<Bytes>{{0x49, 0xFF, 0, 0, 0x07, 0xE8}}));
  EXPECT_EQ(sExchange(id, 4, {3, 0x47, 0x20}, {3, 7}), (std::vector<Bytes>{{3, 7, 0, 0x2F, 0x02, 0x0C, 0x01}}));
}

TEST_P(SimLinkTest, FaultsSeenFromTheHost) {
  SimModule::Config c = sModule(4, 0x40F5849A);
  std::string why;
  ASSERT_TRUE(SimFaults_Parse("silent-after=2", &c.faults, &why));
  ASSERT_TRUE(SimFaults_Parse("error=3:8=21", &c.faults, &why));
  start(c);
  EXPECT_EQ(sExchange(id, 4, {3, 0x48, 0x20}, {3, 8}), (std::vector<Bytes>{{3, 8, 0x80, aErrUnimplemented}}));
  EXPECT_EQ(sExchange(id, 4, {23, 1}, {23}).size(), 1u);
  EXPECT_TRUE(sExchange(id, 4, {23, 2}, {23}, 1, 300).empty());
}

TEST_P(SimLinkTest, UpgradeFaultsSeenFromTheHost) {
  struct Case {
    const char* fault;
    Bytes prepareReply, dataReply, sumReply;
  } cases[] = {
      {"bad-sum=1", {0x5F, 7, 0, 1, 0}, {0x5F, 1, 3}, {0x5F, 7, 0, 0, 0, 0, 7}},
      {"data-count-mismatch", {0x5F, 7, 0, 1, 0}, {0x5F, 1, 2}, {0x5F, 7, 0, 0, 0, 0, 0}},
      {"prepare-size-zero", {0x5F, 7, 0, 0, 0}, {0x5F, 1, 3}, {0x5F, 7, 0, 0, 0, 0, 6}},
  };
  for (const Case& c : cases) {
    SimModule::Config cfg = sModule(4, 0x40F5849A);
    std::string why;
    ASSERT_TRUE(SimFaults_Parse(c.fault, &cfg.faults, &why)) << why;
    start(cfg);
    ASSERT_EQ(sExchange(id, 4, {0x5F, 0}, {0x5F, 0}).size(), 1u);
    EXPECT_EQ(sExchange(id, 4, {0x5F, 3, 0, 0x10, 0, 0, 0}, {0x5F, 7}), (std::vector<Bytes>{c.prepareReply})) << c.fault;
    EXPECT_EQ(sExchange(id, 4, {0x5F, 1, 1, 2, 3}, {0x5F, 1}), (std::vector<Bytes>{c.dataReply})) << c.fault;
    EXPECT_EQ(sExchange(id, 4, {0x5F, 4}, {0x5F, 7}), (std::vector<Bytes>{c.sumReply})) << c.fault;
  }
  // A device that keeps its link up after REBOOT: the host's link stays in
  // use and the new firmware answers on it.
  SimModule::Config cfg = sModule(4, 0x40F5849A);
  cfg.faults.noDropAfterReboot = true;
  start(cfg);
  sExchange(id, 4, {0x5F, 0}, {0x5F, 0});
  sExchange(id, 4, {0x5F, 3, 0, 0x10, 0, 0, 0}, {0x5F, 7});
  sExchange(id, 4, {0x5F, 1, 1}, {0x5F, 1});
  ASSERT_EQ(sExchange(id, 4, {0x5F, 2}, {0x5F, 2}), (std::vector<Bytes>{{0x5F, 2, 0}}));
  ASSERT_EQ(PutPacket(id, 4, {0x5F, 6}), aErrNone);
  auto booted = [&] {
    std::lock_guard<std::mutex> g(node->lock());
    return node->linkModule().boots() == 1;
  };
  ASSERT_TRUE(sim->device.waitFor(booted, 5000)) << "the device never rebooted";
  EXPECT_EQ(sExchange(id, 4, {23, 9}, {23, 9}), (std::vector<Bytes>{{23, 9}}));
  EXPECT_EQ(node->comebacks(), 0u) << "the device went away";
  if (tcp()) { EXPECT_EQ(sim->tcp->connections(), 1); }
}

TEST_P(SimLinkTest, ResetAnswersThenTheLinkDrops) {
  SimModule::Config c = sModule(4, 0x40F5849A);
  c.downMs = 600;  // the silence below is looked at well within it, even on a busy machine
  start(c);
  EXPECT_EQ(sExchange(id, 4, {3, 0x8B, 0x20}, {3, 0xCB}), (std::vector<Bytes>{{3, 0xCB, 0}}));
  // Away for a while: nothing is answered.
  EXPECT_TRUE(sExchange(id, 4, {23, 7}, {23}, 1, 100).empty());
  if (tcp()) {
    EXPECT_TRUE(sReconnected(id, *sim->tcp));
    // Back after its down time, it answers the link's next handshake.
    ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 5000));
  } else {
    // Back after its down time, answering again.
    ASSERT_TRUE(sim->device.waitFor([&] { return node->comebacks() == 1; }, 5000)) << "the device never came back";
  }
  EXPECT_EQ(sExchange(id, 4, {23, 8}, {23, 8}, 1, 1000), (std::vector<Bytes>{{23, 8}}));
}

TEST_P(SimLinkTest, InterfaceInUseNeverLetsTheLinkRun) {
  SimModule::Config c = sModule(4, 0x40F5849A);
  std::string why;
  ASSERT_TRUE(SimFaults_Parse("in-use", &c.faults, &why));
  start(c, false);
  id = sim->connect();
  if (tcp()) {
    // Every connection the host's stream makes is closed at once, so the
    // link never comes up and its creation fails; the device never sees a
    // byte. A device held off the processor may close only after the host's
    // first write went out (a loaded machine): the link must then leave the
    // running state as soon as the close arrives.
    if (id != 0) {
      EXPECT_TRUE(sim->device.waitFor([&] { return aLink_GetStatus(id) != kLinkStateRunning; }, 5000))
          << "the link kept running on a device whose interface is in use";
    }
    // The host may give up while its connection still waits in the listen
    // queue of a device held off the processor: the refusal comes later.
    for (int i = 0; i < 500 && sim->tcp->refused() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(sim->tcp->refused(), 1);
    EXPECT_EQ(sim->tcp->connections(), 0);
    EXPECT_EQ(sim->device.receivedCount(), 0u);
    EXPECT_FALSE(sim->device.attached());
  } else {
    // A serial line cannot refuse: the device hears the host and stays silent.
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(sExchange(id, 4, {23, 1}, {23}, 1, 300).empty());
    EXPECT_TRUE(sim->device.waitFor([&] { return sim->device.receivedCount() > 0; }, 1000));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SimLinkTest, ::testing::Values(SimTransport::kTcp, SimTransport::kPty),
                         [](const ::testing::TestParamInfo<SimTransport>& transport) {
                           return std::string(SimTransportName(transport.param));
                         });
