// The Serial Download Protocol client against the simulated i.MX boot ROM:
// the packets byte for byte over USB HID (hidapi on the emulated bus) and over
// a serial line (a pty), the answers it accepts, the fuse-word fingerprint,
// and every ROM fault ending within its bound with its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "BirdWriter.h"
#include "HID_SDPLoader.h"
#include "PtyPair.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "SimImxChip.h"
#include "SimSdpRom.h"
#include "SimUsbBus.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;
long MsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

Bytes Command(uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
  Bytes p = {1, type, type, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address),
             format, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0, 0, 0, 0, 0};
  return p;
}

TEST(SdpPackets, CommandsAreSeventeenBytesBigEndianZeroPadded) {
  EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
            (Bytes{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000400, 2049), Command(0x04, 0x20000400, 0x20, 2049));
  EXPECT_EQ(SDPLoader::_createStatusPacket(), Command(0x05, 0, 0, 0));
  EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400), Command(0x0B, 0x20000400, 0, 0));
}

// Only a whole answer carries a response word: 70 bytes over HID (bytes 6 to
// 9), at least 8 over the serial line (bytes 4 to 7); little-endian.
TEST(SdpPackets, ResponseWordOnlyFromACompleteAnswer) {
  HID_SDPLoader hid;
  Serial_SDPLoader serial("/nonexistent");
  struct Case {
    SDPLoader_Interface* transport;
    size_t length;
    bool word;
  } cases[] = {{&hid, 69, false}, {&hid, 70, true}, {&hid, 71, false}, {&hid, 0, false},
               {&serial, 7, false}, {&serial, 8, true}, {&serial, 12, true}};
  for (const Case& c : cases) {
    Bytes answer(c.length, 0);
    size_t at = c.transport == &hid ? 6 : 4;
    if (answer.size() >= at + 4) {
      answer[at] = 0xF0;
      answer[at + 1] = 0xE1;
      answer[at + 2] = 0xD2;
      answer[at + 3] = 0xC3;
    }
    uint32_t value = 0;
    EXPECT_EQ(c.transport->getDataFromBuffer(answer, 0, value), c.word) << c.length;
    EXPECT_EQ(value, c.word ? 0xC3D2E1F0u : 0u) << c.length;
  }
  uint32_t value = 0;
  EXPECT_FALSE(hid.getDataFromBuffer(Bytes(70, 0), 16, value));
}

// A transport that says when it is destroyed.
class CountedTransport : public SDPLoader_Interface {
 public:
  explicit CountedTransport(int& destroyed) : destroyed_(destroyed) {}
  ~CountedTransport() override { ++destroyed_; }
  bool init() override { return false; }
  long writeData(const std::vector<uint8_t>&) override { return -1; }
  long readData(std::vector<uint8_t>&, uint32_t) override { return -1; }
  bool getDataFromBuffer(const std::vector<uint8_t>&, uint32_t, uint32_t&) override { return false; }

 private:
  int& destroyed_;
};

TEST(SdpPackets, SetLoaderKeepsTheFirstTransport) {
  SDPLoader sdp;
  EXPECT_EQ(sdp.init(), SDPLoader::kNoTransport);
  EXPECT_FALSE(sdp.setLoader(nullptr));
  Serial_SDPLoader* first = new Serial_SDPLoader("/nonexistent/first");
  Serial_SDPLoader* second = new Serial_SDPLoader("/nonexistent/second");
  EXPECT_TRUE(sdp.setLoader(first));
  EXPECT_FALSE(sdp.setLoader(second));
  EXPECT_EQ(sdp.init(), SDPLoader::kNotOpened);
  EXPECT_NE(sdp.LastError().find("/nonexistent/first"), std::string::npos) << sdp.LastError();
}

// setLoader owns what it is given, refused or kept: nothing is left behind.
TEST(SdpPackets, SetLoaderDestroysARefusedTransport) {
  int destroyed = 0;
  {
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(new CountedTransport(destroyed)));
    EXPECT_FALSE(sdp.setLoader(new CountedTransport(destroyed)));
    EXPECT_EQ(destroyed, 1) << "the refused transport was not destroyed";
  }
  EXPECT_EQ(destroyed, 2);
}

// ---- over USB HID ----

// The ROM on the emulated bus, with every report the host wrote recorded.
class HidRom {
 public:
  explicit HidRom(SimUsbBus& bus, const SimSdpRomConfig& config = SimSdpRomConfig()) : bus_(bus), rom(config) {
    SimUsbBus::HidConfig hc;
    hc.reportDescriptor = SimImxChip::ReportDescriptor();
    id = bus.plugHid(hc);
    bus.setReportHandler(id, [this](int device, const uint8_t* r, size_t n) {
      {
        std::lock_guard<std::mutex> g(lock);
        written.emplace_back(r, r + n);
      }
      rom.hidReport(r, n, [this, device](const Bytes& out) { bus_.sendReport(device, out.data(), out.size()); });
    });
  }
  std::vector<Bytes> reports() {
    std::lock_guard<std::mutex> g(lock);
    return written;
  }
  SimUsbBus& bus_;
  SimSdpRom rom;
  int id = 0;
  std::mutex lock;
  std::vector<Bytes> written;
};

class SdpHidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.ok()) GTEST_SKIP() << "umockdev's preload library is not active";
  }
  SimUsbBus bus;
};

TEST_F(SdpHidTest, LoaderGoesOutAsWriteFileAndDataReports) {
  HidRom rom(bus);
  ASSERT_NE(rom.id, 0);
  SDPLoader sdp;
  ASSERT_TRUE(sdp.setLoader(new HID_SDPLoader()));
  ASSERT_EQ(sdp.init(), 0) << sdp.LastError();
  Bytes image = BirdWriter::Pattern(2049, 7);
  ASSERT_EQ(sdp.writeLoader(image, 0x20000400), 0) << sdp.LastError();
  std::vector<Bytes> r = rom.reports();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], Command(0x05, 0, 0, 0));
  EXPECT_EQ(r[1], Command(0x04, 0x20000400, 0x20, 2049));
  Bytes d1 = {2}, d2 = {2}, d3 = {2};
  d1.insert(d1.end(), image.begin(), image.begin() + 1024);
  d2.insert(d2.end(), image.begin() + 1024, image.begin() + 2048);
  d3.push_back(image[2048]);
  EXPECT_EQ(r[2], d1);
  EXPECT_EQ(r[3], d2);
  EXPECT_EQ(r[4], d3);
  EXPECT_EQ(rom.rom.memory(0x20000400, 2049), image);

  // Jumping into it: the ROM is told where.
  sdp.startLoader(0x20000400);
  EXPECT_EQ(rom.reports().back(), Command(0x0B, 0x20000400, 0, 0));
  EXPECT_EQ(rom.rom.jumpedTo(), 0x20000400);
}

TEST_F(SdpHidTest, FingerprintFromTheUniqueIdFuses) {
  SimSdpRomConfig config;
  config.uniqueId[0] = 0x89ABCDEF;
  config.uniqueId[1] = 0x01234567;
  HidRom rom(bus, config);
  SDPLoader sdp;
  ASSERT_TRUE(sdp.setLoader(new HID_SDPLoader()));
  ASSERT_EQ(sdp.init(), 0);
  uint64_t id = 0;
  ASSERT_EQ(sdp.getFingerprint(id), 0) << sdp.LastError();
  EXPECT_EQ(id, 0x0123456789ABCDEFull);
  std::vector<Bytes> r = rom.reports();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], Command(0x01, 0x401F4410, 0x20, 4));
  EXPECT_EQ(r[2], Command(0x01, 0x401F4420, 0x20, 4));
}

// Each fault of the ROM ends the transfer with its result code, within its
// bound, and says why.
TEST_F(SdpHidTest, RomFaultsEndTheTransferWithTheirReason) {
  struct Case {
    const char* fault;
    int code;
    const char* reason;
    long boundMs;
  } cases[] = {
      {"no-status", SDPLoader::kNoStatus, "did not answer the status command", 2000},
      {"data-phase-report", SDPLoader::kDataPhase, "during the data phase after 1024 of 8192 bytes", 1000},
      {"no-completion", SDPLoader::kNoCompletion, "no WRITE_FILE completion", 3000},
  };
  for (const Case& c : cases) {
    SimSdpRomConfig config;
    std::string why;
    ASSERT_TRUE(SimSdpRom_ParseFault(c.fault, &config, &why)) << why;
    HidRom rom(bus, config);
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(new HID_SDPLoader()));
    ASSERT_EQ(sdp.init(), 0);
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(sdp.writeLoader(BirdWriter::Pattern(8192, 1), 0x20000000), c.code) << c.fault;
    EXPECT_LT(MsSince(t0), c.boundMs) << c.fault;
    EXPECT_NE(sdp.LastError().find(c.reason), std::string::npos) << c.fault << ": " << sdp.LastError();
    bus.unplug(rom.id);
  }
  SimSdpRomConfig config;
  std::string why;
  EXPECT_FALSE(SimSdpRom_ParseFault("no-such-fault", &config, &why));
}

TEST_F(SdpHidTest, NoDeviceIsNotOpened) {
  SDPLoader sdp;
  ASSERT_TRUE(sdp.setLoader(new HID_SDPLoader()));
  EXPECT_EQ(sdp.init(), SDPLoader::kNotOpened);
  EXPECT_NE(sdp.LastError().find("1fc9:0130"), std::string::npos) << sdp.LastError();
}

// ---- over a serial line ----

// The ROM on the master side of a pty, with every byte the host sent kept.
class SerialRom {
 public:
  explicit SerialRom(const SimSdpRomConfig& config = SimSdpRomConfig(), uint32_t readPauseMs = 0)
      : rom(config), pauseMs(readPauseMs) {
    thread = std::thread([this] { run(); });
  }
  ~SerialRom() {
    stop = true;
    thread.join();
  }
  Bytes received() {
    std::lock_guard<std::mutex> g(lock);
    return bytes;
  }
  void run() {
    int fd = pty.masterFd();
    uint8_t buffer[512];
    // The line was empty at some moment after this: every byte read since
    // came later.
    Clock::time_point emptySince = Clock::now();
    while (!stop) {
      Clock::time_point start = Clock::now();
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        emptySince = start;
        continue;
      }
      // A slow reader: the host's writes fill the line and come back short.
      if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> g(lock);
          bytes.insert(bytes.end(), buffer, buffer + n);
        }
        rom.serialBytes(buffer, size_t(n), [fd](const Bytes& out) { (void)!write(fd, out.data(), out.size()); });
      }
      // These bytes waited at most this long for their answer.
      long ms = MsSince(emptySince);
      if (ms > slowestAnswerMs) slowestAnswerMs = ms;
    }
  }
  // Whether the thread took at most ms for any bytes, from the moment they
  // could have come to its answer. A busy machine can hold it off longer.
  bool answeredWithin(long ms) const { return slowestAnswerMs <= ms; }
  PtyPair pty;
  SimSdpRom rom;
  uint32_t pauseMs;
  std::atomic<bool> stop{false};
  std::atomic<long> slowestAnswerMs{0};
  std::mutex lock;
  Bytes bytes;
  std::thread thread;
};

// The client allows the ROM 100 ms for each answer, which a real boot ROM
// keeps by far. The simulated one is a thread that a busy machine can hold
// off for longer (the client then repeats its status command, or misses a
// register's answer): such a run shows nothing about the client and is made
// again, up to three times; a run where the ROM kept its time must be exact.
TEST(SdpSerial, CommandsAreSixteenBytesAndDataIsBare) {
  const long kAnswerMs = 80;
  Bytes image = BirdWriter::Pattern(2049, 3);
  Bytes status = Command(0x05, 0, 0, 0);
  Bytes expected(status.begin() + 1, status.end());
  Bytes write = Command(0x04, 0x20000400, 0x20, 2049);
  expected.insert(expected.end(), write.begin() + 1, write.end());
  expected.insert(expected.end(), image.begin(), image.end());
  for (int run = 1; run <= 3; ++run) {
    SerialRom rom;
    ASSERT_TRUE(rom.pty.ok());
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(new Serial_SDPLoader(rom.pty.slaveName().c_str())));
    ASSERT_EQ(sdp.init(), 0) << sdp.LastError();
    int written = sdp.writeLoader(image, 0x20000400);
    std::string writeError = sdp.LastError();
    Bytes line = rom.received();
    uint64_t id = 0;
    int read = sdp.getFingerprint(id);
    std::string readError = sdp.LastError();
    if (!rom.answeredWithin(kAnswerMs)) {
      std::cerr << "run " << run << ": the simulated ROM was held off the processor for " << rom.slowestAnswerMs
                << " ms; made again\n";
      continue;
    }
    ASSERT_EQ(written, 0) << writeError;
    EXPECT_EQ(line, expected);
    ASSERT_EQ(read, 0) << readError;
    EXPECT_EQ(id, 0x0A0B0C0D1C2D3E4Full);
    return;
  }
  FAIL() << "the simulated ROM was held off the processor in every run: nothing was shown";
}

// A line that takes only part of a packet at a time still gets every byte,
// in order.
TEST(SdpSerial, ShortWritesLoseNothing) {
  SerialRom rom(SimSdpRomConfig(), 2);
  SDPLoader sdp;
  ASSERT_TRUE(sdp.setLoader(new Serial_SDPLoader(rom.pty.slaveName().c_str())));
  ASSERT_EQ(sdp.init(), 0) << sdp.LastError();
  Bytes image = BirdWriter::Pattern(192 * 1024, 5);
  ASSERT_EQ(sdp.writeLoader(image, 0x20200000), 0) << sdp.LastError();
  EXPECT_EQ(rom.rom.memory(0x20200000, image.size()), image);
  EXPECT_EQ(rom.rom.dataBytes(), image.size());
}

// Descriptor 0 is a descriptor like any other: a process started with its
// standard input closed gets the line there, and must use it, close it, and
// not hand it to programs it starts.
TEST(SdpSerial, LineOnDescriptorZeroIsUsedAndClosedOnExec) {
  SerialRom rom;
  ASSERT_TRUE(rom.pty.ok());
  int savedInput = dup(0);
  ASSERT_GE(savedInput, 0);
  close(0);
  bool opened = false, onZero = false, closeOnExec = false, closedAfter = false;
  long sent = -1;
  {
    Serial_SDPLoader line(rom.pty.slaveName().c_str());
    opened = line.init();
    int flags = fcntl(0, F_GETFD);
    onZero = flags >= 0;
    closeOnExec = onZero && (flags & FD_CLOEXEC);
    sent = line.writeData(Command(0x05, 0, 0, 0));
  }
  closedAfter = fcntl(0, F_GETFD) < 0;
  dup2(savedInput, 0);
  close(savedInput);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(onZero);
  EXPECT_TRUE(closeOnExec);
  EXPECT_EQ(sent, 16);
  EXPECT_TRUE(closedAfter) << "descriptor 0 was left open";
}

TEST(SdpSerial, RomFaultsEndTheTransferWithTheirReason) {
  struct Case {
    const char* fault;
    int code;
    const char* reason;
  } cases[] = {
      {"no-status", SDPLoader::kNoStatus, "did not answer the status command"},
      {"data-phase-report", SDPLoader::kDataPhase, "during the data phase"},
      {"no-completion", SDPLoader::kNoCompletion, "no WRITE_FILE completion"},
  };
  for (const Case& c : cases) {
    SimSdpRomConfig config;
    std::string why;
    ASSERT_TRUE(SimSdpRom_ParseFault(c.fault, &config, &why));
    // A slow reader for the data-phase fault: the host is still sending
    // when the complaint arrives.
    SerialRom rom(config, 2);
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(new Serial_SDPLoader(rom.pty.slaveName().c_str())));
    ASSERT_EQ(sdp.init(), 0);
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(sdp.writeLoader(BirdWriter::Pattern(128 * 1024, 1), 0x20200000), c.code) << c.fault;
    EXPECT_LT(MsSince(t0), 6000) << c.fault;
    EXPECT_NE(sdp.LastError().find(c.reason), std::string::npos) << c.fault << ": " << sdp.LastError();
  }
}

}  // namespace
