// The LPC ISP client against the simulated boot loader on a real
// pseudo-terminal, and against a scripted peer where an answer must be one
// the simulated chip never gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "NXPSerial.h"
#include "PtyPair.h"
#include "SimLpcIsp.h"

namespace {

typedef std::chrono::steady_clock Clock;
long MsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 3));
  return b;
}

const unsigned kRam = NXPSerialClass::WRITE_ADDRESS;

class IspTest : public ::testing::Test {
 protected:
  void Start(SimLpcIspConfig config = SimLpcIspConfig()) {
    config.capture = true;
    sim.reset(new SimLpcIsp(config));
    ASSERT_TRUE(sim->start());
    ASSERT_EQ(isp.Connect(sim->path().c_str(), 115200), aErrNone);
  }
  void StartSynced(SimLpcIspConfig config = SimLpcIspConfig()) {
    Start(config);
    ASSERT_EQ(isp.Sync(), aErrNone) << isp.LastError();
  }
  std::vector<uint8_t> Ram(unsigned address, size_t n) {
    std::vector<uint8_t> ram = sim->ram();
    size_t at = address - SimLpcIsp::kRamBase;
    return std::vector<uint8_t>(ram.begin() + long(at), ram.begin() + long(at + n));
  }
  std::unique_ptr<SimLpcIsp> sim;
  NXPSerialClass isp;
};

TEST(IspHelpers, TablesAndArithmetic) {
  EXPECT_EQ(NXPSerialClass::CopyLength(1), 256u);
  EXPECT_EQ(NXPSerialClass::CopyLength(700), 1024u);
  EXPECT_EQ(NXPSerialClass::CopyLength(1808), 4096u);
  EXPECT_EQ(NXPSerialClass::CopyLength(4096), 4096u);
  EXPECT_EQ(NXPSerialClass::CopyLength(5000), 5000u);
  EXPECT_EQ(NXPSerialClass::SectorFromAddress(0xFFFF), 15u);
  EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x10000), 16u);
  EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x17FFF), 16u);
  EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x7FFFF), 29u);
  EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x80000), 30u);
  EXPECT_EQ(NXPSerialClass::WaitTimeMs(14, 115200), 2u);
  EXPECT_EQ(NXPSerialClass::WaitTimeMs(14, 0), 1u);
  EXPECT_EQ(NXPSerialClass::SupportedRate(100000), 115200u);
  EXPECT_EQ(NXPSerialClass::SupportedRate(1200), 2400u);
  EXPECT_EQ(NXPSerialClass::SupportedRate(460800), 9600u);
  EXPECT_STREQ(NXPSerialClass::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("25"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
  unsigned code = 99;
  EXPECT_TRUE(NXPSerialClass::ParseReturnCode("10", &code));
  EXPECT_EQ(code, 10u);
  EXPECT_FALSE(NXPSerialClass::ParseReturnCode("0 ", &code));
  EXPECT_FALSE(NXPSerialClass::ParseReturnCode("", &code));
}

TEST(IspHelpers, UULinesByteForByte) {
  const unsigned char zeros[3] = {0, 0, 0};
  EXPECT_EQ(NXPSerialClass::uuencode(zeros, 3), "#````");
  const unsigned char cat[3] = {'C', 'a', 't'};
  EXPECT_EQ(NXPSerialClass::uuencode(cat, 3), "#0V%T");
  const unsigned char one[1] = {0xFF};
  EXPECT_EQ(NXPSerialClass::uuencode(one, 1), "!_P``");
  std::vector<uint8_t> data = Bytes(45, 3);
  std::string line = NXPSerialClass::uuencode(data.data(), 45);
  EXPECT_EQ(line.size(), 61u);
  EXPECT_EQ(line[0], 'M');
  unsigned char back[45];
  EXPECT_EQ(NXPSerialClass::uudecode(line.data(), line.size(), back, 45), 45);
  EXPECT_EQ(memcmp(back, data.data(), 45), 0);
  // Too little room, a cut line and a character outside the alphabet.
  EXPECT_EQ(NXPSerialClass::uudecode(line.data(), line.size(), back, 44), -1);
  EXPECT_EQ(NXPSerialClass::uudecode(line.data(), line.size() - 1, back, 45), -1);
  EXPECT_EQ(NXPSerialClass::uudecode("#0V%\x7F", 5, back, 45), -1);
}

TEST_F(IspTest, SyncIdentityAndVersions) {
  SimLpcIspConfig c;
  c.serial[0] = 0xDEADBEEF;
  c.serial[3] = 7;
  StartSynced(c);
  EXPECT_EQ(sim->hostBytes(), "?Synchronized\r\n14746\r\n");
  EXPECT_EQ(sim->lockedBaud(), 115200u);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone) << isp.LastError();
  EXPECT_EQ(isp.DeviceID()[0], 0xDEADBEEFu);
  EXPECT_EQ(isp.DeviceID()[1], c.serial[1]);
  EXPECT_EQ(isp.DeviceID()[3], 7u);
  unsigned char major = 0, minor = 0;
  ASSERT_EQ(isp.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 8);
  EXPECT_EQ(minor, 4);
  long part = 0;
  ASSERT_EQ(isp.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 0x26013F37);
}

// A chip left in command mode by an earlier session (echo on or off) is
// recognised, and its echo setting learnt, without a reset.
TEST_F(IspTest, SyncOfAChipAlreadySynchronised) {
  for (bool echo : {true, false}) {
    StartSynced();
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(sim->path().c_str(), 115200), aErrNone);
    ASSERT_EQ(again.Sync(), aErrNone) << again.LastError();
    EXPECT_EQ(again.Echo(), echo);
    ASSERT_EQ(again.GetDeviceID(), aErrNone) << again.LastError();
    EXPECT_EQ(again.DeviceID()[0], SimLpcIspConfig().serial[0]);
  }
}

// A chip that says nothing, and one whose line brings an empty line every
// 100 ms: neither holds Sync beyond its bounds.
TEST_F(IspTest, SilentChipFailsSyncWithinItsBound) {
  const struct {
    const char* fault;
    const char* error;
  } cases[] = {{"no-sync", "no answer to \"?\""}, {"chatter", "was [\\r\\n"}};
  for (const auto& k : cases) {
    SimLpcIspConfig c;
    std::string why;
    ASSERT_TRUE(SimLpcIsp_ParseFault(k.fault, &c, &why)) << why;
    Start(c);
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(isp.Sync(), aErrTimeout) << k.fault;
    // Two waits of a second: for the answer to "?", for the one to the empty
    // command.
    EXPECT_LT(MsSince(t0), 6000) << k.fault;
    EXPECT_NE(isp.LastError().find(k.error), std::string::npos) << k.fault << ": " << isp.LastError();
  }
}

TEST_F(IspTest, ArgumentsCheckedBeforeAnythingIsSent) {
  StartSynced();
  const std::string before = sim->hostBytes();
  unsigned char data[8] = {0};
  EXPECT_EQ(isp.Prepare(5, 3), aErrParam);
  EXPECT_EQ(isp.Erase(5, 3), aErrParam);
  EXPECT_EQ(isp.Write(kRam, 6, data), aErrParam);
  EXPECT_EQ(isp.Write(kRam, 0, data), aErrParam);
  EXPECT_EQ(isp.Read(0, 6, data), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1080, kRam, 256), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1000, kRam, 2048), aErrParam);
  EXPECT_EQ(sim->hostBytes(), before);
}

// 100 bytes with echo off: the command, lines of 45, 45 and 10 bytes and one
// checksum, exactly as they cross the line; the chip's RAM holds the data.
TEST_F(IspTest, WriteLinesAndChecksumOnTheWire) {
  StartSynced();
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  std::vector<uint8_t> data = Bytes(100, 9);
  const size_t mark = sim->hostBytes().size();
  ASSERT_EQ(isp.Write(kRam, 100, data.data()), aErrNone) << isp.LastError();
  unsigned s = 0;
  for (uint8_t b : data) s += b;
  std::string expected = "W 268439552 100\r\n" + NXPSerialClass::uuencode(data.data(), 45) + "\r\n" +
                         NXPSerialClass::uuencode(data.data() + 45, 45) + "\r\n" +
                         NXPSerialClass::uuencode(data.data() + 90, 10) + "\r\n" + std::to_string(s) + "\r\n";
  EXPECT_EQ(sim->hostBytes().substr(mark), expected);
  EXPECT_EQ(expected[17], 'M');
  EXPECT_EQ(Ram(kRam, 100), data);
}

// One RESEND: the lines since the last checkpoint go again and the data
// still arrives whole; with echo on and off.
TEST_F(IspTest, WriteAcrossCheckpointsWithOneResend) {
  for (bool echo : {true, false}) {
    SimLpcIspConfig c;
    c.badSumOnce = true;
    StartSynced(c);
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    std::vector<uint8_t> data = Bytes(4096, echo ? 1 : 2);
    ASSERT_EQ(isp.Write(kRam, 4096, data.data()), aErrNone) << isp.LastError();
    EXPECT_EQ(Ram(kRam, 4096), data);
    const std::string first = NXPSerialClass::uuencode(data.data(), 45) + "\r\n";
    std::string wire = sim->hostBytes();
    size_t n = 0;
    for (size_t at = wire.find(first); at != std::string::npos; at = wire.find(first, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << "the first block is sent twice";
  }
}

// Reading back with echo off must not eat the start of the next data line
// (the acknowledgement has no echo then), and with echo on must consume it.
TEST_F(IspTest, ReadBackWithEchoOnAndOff) {
  for (bool echo : {true, false}) {
    StartSynced();
    std::vector<uint8_t> data = Bytes(2000, echo ? 5 : 6);
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    ASSERT_EQ(isp.Write(kRam, 2000, data.data()), aErrNone) << isp.LastError();
    std::vector<uint8_t> back(2000);
    ASSERT_EQ(isp.Read(kRam, 2000, back.data()), aErrNone) << isp.LastError();
    EXPECT_EQ(back, data);
    // The chip is still in step: a command right after works.
    EXPECT_EQ(isp.GetDeviceID(), aErrNone) << isp.LastError();
  }
}

TEST_F(IspTest, RefusalsCarryTheChipsReason) {
  SimLpcIspConfig c;
  c.crp = true;
  StartSynced(c);
  unsigned char data[4];
  EXPECT_EQ(isp.Read(0x1000, 4, data), aErrParam);
  EXPECT_NE(isp.LastError().find("CODE_READ_PROTECTION_ENABLED"), std::string::npos) << isp.LastError();
  // Copying without a prepare, and erasing while locked.
  EXPECT_EQ(isp.Erase(0, 0), aErrParam);
  EXPECT_NE(isp.LastError().find("CMD_LOCKED"), std::string::npos) << isp.LastError();
  ASSERT_EQ(isp.Unlock(), aErrNone);
  EXPECT_EQ(isp.CopyToFlash(0x1000, kRam, 256), aErrParam);
  EXPECT_NE(isp.LastError().find("SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"), std::string::npos) << isp.LastError();
  EXPECT_EQ(isp.Prepare(0, 30), aErrParam);
  EXPECT_NE(isp.LastError().find("INVALID_SECTOR"), std::string::npos) << isp.LastError();
}

// The checksum answer has 2 s as a whole: empty lines do not extend it.
TEST_F(IspTest, ChipFallingSilentMidTransferEndsTheWrite) {
  for (const char* fault : {"silent-after=30", "chatter-after=30"}) {
    SimLpcIspConfig c;
    std::string why;
    ASSERT_TRUE(SimLpcIsp_ParseFault(fault, &c, &why)) << why;
    StartSynced(c);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    std::vector<uint8_t> data = Bytes(4096, 1);
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(isp.Write(kRam, 4096, data.data()), aErrTimeout) << fault;
    EXPECT_LT(MsSince(t0), 5000) << fault;
    EXPECT_NE(isp.LastError().find("stopped answering after 900 of 4096 bytes"), std::string::npos)
        << fault << ": " << isp.LastError();
  }
}

TEST_F(IspTest, BaudRateChangeIsFollowedAndAMismatchTimesOut) {
  StartSynced();
  ASSERT_EQ(isp.SetBaudRate(9600), aErrNone) << isp.LastError();
  EXPECT_EQ(isp.Baud(), 9600u);
  EXPECT_EQ(sim->lockedBaud(), 9600u);
  EXPECT_EQ(isp.GetDeviceID(), aErrNone) << isp.LastError();
  // A host at another speed than the chip's is not understood.
  NXPSerialClass other;
  isp.Disconnect();
  ASSERT_EQ(other.Connect(sim->path().c_str(), 115200), aErrNone);
  EXPECT_EQ(other.Unlock(), aErrTimeout);
  EXPECT_GT(sim->garbledBytes(), 0u);
}

// A return code that merely ends in 0 is a refusal, not a success.
TEST(IspScripted, ReturnCodeTenIsNotSuccess) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(pty.slaveName().c_str(), 115200), aErrNone);
  std::thread chip([&] {
    std::string got;
    char c;
    while (got.find("\r\n") == std::string::npos) {
      pollfd p{pty.masterFd(), POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0 || read(pty.masterFd(), &c, 1) != 1) return;
      got += c;
    }
    std::string answer = got + "10\r\n";  // echo, then COMPARE_ERROR
    (void)!write(pty.masterFd(), answer.data(), answer.size());
  });
  EXPECT_EQ(isp.Prepare(0, 1), aErrParam);
  chip.join();
  EXPECT_NE(isp.LastError().find("10 COMPARE_ERROR"), std::string::npos) << isp.LastError();
}

}  // namespace
