// The firmware descriptor convention end to end: birdtool builds a generic
// image with a descriptor, the test (playing the host) patches the device's
// serial number in and sends the blocks through the link engine, and the
// simulated device comes back reporting what was installed, or refuses an
// image that is not its own.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>

#include "BirdFile.h"
#include "SimLinkFixture.h"
#include "SimNode.h"
#include "Subprocess.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// One block: PREPARE, then units of the announced size with DATA, SUM and,
// for firmware, WRITE. Returns false at the first unexpected reply.
bool sSendBlock(uint32_t id, const BirdBlock& b, bool firmware) {
  // Vectors here are filled in place: growing a short one by a range trips a
  // false -Warray-bounds in GCC 12's inlined memcpy.
  Bytes prep = {0x5F, 3, b.flags, 0, 0, 0, 0};
  std::copy(b.data, b.data + 4, prep.begin() + 3);
  Bytes r = AskDevice(id, 4, prep, {0x5F, 7});
  if (r.size() != 5 || r[2] != 0) return false;
  size_t unitSize = firmware ? size_t(r[3] << 8 | r[4]) : b.length - 4;
  const uint8_t* code = b.data + 4;
  size_t length = b.length - 4;
  for (size_t unit = 0; unit < length; unit += unitSize) {
    size_t end = std::min(length, unit + unitSize);
    uint32_t sum = 0;
    for (size_t off = unit; off < end; off += 26) {
      size_t n = std::min<size_t>(26, end - off);
      Bytes d(2 + n);
      d[0] = 0x5F;
      d[1] = 1;
      std::copy(code + off, code + off + n, d.begin() + 2);
      for (size_t i = off; i < off + n; ++i) sum += code[i];
      if (AskDevice(id, 4, d, {0x5F, 1}) != Bytes{0x5F, 1, uint8_t(n)}) return false;
    }
    Bytes s = AskDevice(id, 4, {0x5F, 4}, {0x5F, 7});
    if (s != Bytes{0x5F, 7, 0, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)}) return false;
    if (firmware && AskDevice(id, 4, {0x5F, 5, uint8_t((end - unit) >> 8), uint8_t(end - unit)}, {0x5F, 7}) != Bytes{0x5F, 7, 0})
      return false;
  }
  return true;
}

class SimBirdUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    SimDevice::Config dc;
    dc.serialNumber = 0x00ABCDEF;
    sim.reset(new SimLink(SimTransport::kTcp, dc));
    SimModule::Config mc;
    mc.serialNumber = 0x00ABCDEF;
    mc.build = 1000;
    mc.name = "Before";
    mc.downMs = 100;
    node.reset(new SimNode(mc));
    std::string why;
    ASSERT_TRUE(sim->serve(&why)) << why;
    SimTcpListener* tcp = sim->tcp.get();
    node->attach(sim->device, SimNode::Hooks{[tcp] { tcp->dropConnection(); }, nullptr, nullptr});
    image = dir.path() + "/generic.bird";
    RunResult r = RunProgram({BuildTreeProgram("birdtool"), "-o", image, "--loader-pattern", "0x10000000:300",
                              "--flags", "2", "--firmware-pattern", "0x8000:1024", "--firmware-pattern", "0x9000:700",
                              "--serial-offsets", "0x8200:0x8220", "--build", "3001", "--version", "2.13.1",
                              "--serial", "FFFFFFFF", "--model", "VT-Gateway", "--descriptor", "2.13.1:3001:Gateway FW"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override {
    if (sim) sim->destroyLink();
    if (node) node->detach();
  }
  // The whole update as the host makes it; the device then reboots.
  void update(BirdFile& bird) {
    ASSERT_NE(sim->connect(), 0u);
    uint32_t id = sim->id;
    ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 2000));
    ASSERT_EQ(AskDevice(id, 4, {0x5F, 0}, {0x5F, 0}).size(), 6u);
    for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_LOADER)) ASSERT_TRUE(sSendBlock(id, b, false));
    ASSERT_EQ(AskDevice(id, 4, {0x5F, 2}, {0x5F, 2}), (Bytes{0x5F, 2, 0}));
    for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) ASSERT_TRUE(sSendBlock(id, b, true));
    // The device drops its link on REBOOT; the host notices and reconnects at
    // once, so the drop shows as a new connection rather than a lasting detach.
    int before = sim->tcp->connections();
    ASSERT_EQ(PutPacket(id, 4, {0x5F, 6}), aErrNone);
    ASSERT_TRUE(sim->device.waitFor(
        [&] { return !sim->device.attached() || sim->tcp->connections() > before; }, 2000))
        << "the device drops its link";
    sim->destroyLink();
  }
  // Identity as the device reports it after coming back.
  void identity(Bytes* build, Bytes* name) {
    ASSERT_NE(sim->connect(), 0u);
    uint32_t id = sim->id;
    ASSERT_TRUE(WaitForStatus(id, kLinkStateRunning, 3000));
    // The link comes up before the rebooted module answers again: ask until
    // it does, for a bounded while.
    for (int i = 0; i < 20 && build->empty(); ++i) *build = AskDevice(id, 4, {0x49, 0xFF}, {0x49, 0xFF});
    *name = AskDevice(id, 4, {3, 0x60, 0x20}, {3, 32});
  }

  TempDir dir;
  std::string image;
  std::unique_ptr<SimLink> sim;
  std::unique_ptr<SimNode> node;
};

}  // namespace

TEST_F(SimBirdUpdate, PatchedGenericImageIsInstalledAndReported) {
  BirdFile bird;
  std::string why;
  ASSERT_TRUE(BirdFile::TryLoad(image.c_str(), bird, &why)) << why;
  ASSERT_TRUE(bird.ReplaceSerialNumber(0x00ABCDEF));
  update(bird);
  Bytes build, name;
  identity(&build, &name);
  EXPECT_EQ(build, (Bytes{0x49, 0xFF, 0, 0, 0x0B, 0xB9}));
  Bytes want = {3, 32, 0};
  for (char c : std::string("Gateway FW")) want.push_back(uint8_t(c));
  want.push_back(0);
  EXPECT_EQ(name, want);
  std::lock_guard<std::mutex> g(node->lock());
  EXPECT_EQ(node->linkModule().lastBootProblem(), "");
  EXPECT_EQ(node->linkModule().version(), 0x2D000001u);  // 2.13.1
}

TEST_F(SimBirdUpdate, GenericImageWithoutTheSerialNumberIsRefused) {
  BirdFile bird;
  std::string why;
  ASSERT_TRUE(BirdFile::TryLoad(image.c_str(), bird, &why)) << why;
  update(bird);
  Bytes build, name;
  identity(&build, &name);
  EXPECT_EQ(build, (Bytes{0x49, 0xFF, 0, 0, 0x03, 0xE8}));
  std::lock_guard<std::mutex> g(node->lock());
  // The generated code holds pattern bytes where the serial number belongs.
  const std::string& problem = node->linkModule().lastBootProblem();
  EXPECT_EQ(problem.rfind("serial number ", 0), 0u) << problem;
  EXPECT_NE(problem.find(" in firmware, device is 00ABCDEF"), std::string::npos) << problem;
}

TEST(BirdtoolDescriptor, BadDescriptorsAreRefused) {
  TempDir dir;
  std::string out = dir.path() + "/x.bird";
  struct Case {
    std::vector<std::string> args;
    const char* reason;
    int status;  // 2: a bad command line; 1: the image cannot be made
  } cases[] = {
      {{"--firmware-pattern", "0:200", "--descriptor", "2.13:1:x"}, "bad descriptor", 2},
      {{"--firmware-pattern", "0:200", "--descriptor", "2.13.1:x:y"}, "bad descriptor", 2},
      {{"--firmware-pattern", "0:200", "--descriptor", "2.13.1:1:" + std::string(33, 'n')}, "bad descriptor", 2},
      {{"--firmware-pattern", "0:100", "--descriptor", "2.13.1:1:x"}, "too short", 1},
      {{"--loader-pattern", "0:200", "--descriptor", "2.13.1:1:x"}, "needs a firmware block", 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BuildTreeProgram("birdtool"), "-o", out};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}
