// The device side of the firmware upgrade, byte for byte: loader transfer,
// firmware units with checksums and writes, the reboot into what was
// installed, and the faults that tests of the host need.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <string>
#include <vector>

#include "FirmwareDescriptor.h"
#include "SimFaults.h"
#include "SimModule.h"
#include "aErr.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The tests compare against build 1000 and the name "Old" to tell whether a reboot kept this
// firmware. loadBase is where PREPARE puts the loader. largestWrite 256 is also the unit size that
// sUpdate sends.
SimModule::Config sConfig() {
  SimModule::Config c;
  c.serialNumber = 0x00ABCDEF;
  c.address = 6;
  c.version = 0x2C000000;
  c.build = 1000;
  c.name = "Old";
  c.upgrade.loadBase = 0x10000000;
  c.upgrade.largestWrite = 256;
  return c;
}

// Sends the request as one packet to the module's own address and returns the data of each reply
// packet in order, so an empty vector means the device stayed silent. When events is given it gets
// the whole output, which lets tests check dropLink, leaveBus and enumerateSerial.
std::vector<Bytes> sAsk(SimModule& m, const Bytes& request, SimOutput* events = nullptr) {
  SimOutput out;
  m.handle(SimPacket{m.address(), request}, &out);
  std::vector<Bytes> replies;
  for (const SimPacket& p : out.packets) replies.push_back(p.data);
  if (events) *events = out;
  return replies;
}

Bytes sPrepare(uint32_t address, uint8_t flags = 0) {
  // The address goes big-endian after the flags byte: 0x8000 with flags 5 gives 0x5F 3 5 0 0 0x80
  // 0.
  return {0x5F, 3, flags, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
}

// The status byte comes before the 32-bit sum, high byte first; SUM requests ({0x5F, 4}) are
// answered in this form.
Bytes sSumReply(uint32_t sum, uint8_t status = 0) {
  return {0x5F, 7, status, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)};
}

// Plain byte sum that wraps modulo 2^32; 40 bytes of 3 give 120, as checked after the refused
// write below.
uint32_t sSum(const Bytes& b) {
  uint32_t s = 0;
  for (uint8_t x : b) s += x;
  return s;
}

// One unit in DATA packets of at most 26 bytes, each answered with its count.
void sData(SimModule& m, const Bytes& unit) {
  // A 100-byte loader goes out as 26, 26, 26 and 22 bytes.
  for (size_t off = 0; off < unit.size(); off += 26) {
    size_t n = std::min<size_t>(26, unit.size() - off);
    Bytes d = {0x5F, 1};
    d.insert(d.end(), unit.begin() + long(off), unit.begin() + long(off + n));
    // Each DATA reply carries the number of bytes the device took from that packet.
    ASSERT_EQ(sAsk(m, d), (std::vector<Bytes>{{0x5F, 1, uint8_t(n)}}));
  }
}

// Firmware code with a descriptor and the serial number words where a
// generic image keeps them, as birdtool builds it.
Bytes sFirmware(size_t length, uint32_t serialInCode, bool patched) {
  Bytes code(length);
  // The pattern keeps neighbouring bytes different, so a shifted or lost byte shows up when
  // readFlash is compared with the image.
  for (size_t i = 0; i < length; ++i) code[i] = uint8_t(i * 7 + 1);
  FirmwareDescriptor d;
  d.version = 0x2F020B07;
  d.build = 4242;
  // These addresses sit 0x100 and 0x120 past 0x8000, matching the code offsets filled below only
  // when the image is written at 0x8000, as every caller does.
  d.serialAddress = 0x8000 + 0x100;
  d.serialStringAddress = 0x8000 + 0x120;
  d.name = "Fresh";
  Bytes rec = d.Encode();
  // The descriptor goes at offset 0x40, where FirmwareDescriptor::Find has to search for it.
  std::copy(rec.begin(), rec.end(), code.begin() + 0x40);
  // The serial number word is stored low byte first.
  for (int i = 0; i < 4; ++i) code[0x100 + i] = uint8_t(serialInCode >> (8 * i));
  char text[9];
  // Eight upper-case hex digits; an unpatched generic image carries the text FFFFFFFF instead of
  // the device's number.
  snprintf(text, sizeof text, "%08X", patched ? serialInCode : 0xFFFFFFFFu);
  // Each character takes two bytes, its code and then a zero.
  for (int i = 0; i < 8; ++i) {
    code[0x120 + 2 * i] = uint8_t(text[i]);
    code[0x121 + 2 * i] = 0;
  }
  return code;
}

// Loader transfer and start, then the firmware in units of the block size.
// One byte-form data packet: 0x5F 0x8A 0x20, the chunk, the sequence byte.
// Filled in place: growing a short vector by a range trips a false
// -Warray-bounds in GCC 12's inlined memcpy.
Bytes sByteFormPacket(const uint8_t* chunk, size_t n, uint8_t sequence) {
  // Three header bytes, the chunk, then the sequence byte; a 24-byte chunk makes a 28-byte packet.
  Bytes d(4 + n);
  d[0] = 0x5F;
  d[1] = 0x8A;
  d[2] = 0x20;
  std::copy(chunk, chunk + n, d.begin() + 3);
  d.back() = sequence;
  return d;
}

void sUpdate(SimModule& m, const Bytes& firmware, uint32_t address, bool ueiForm) {
  // INIT must be answered before PREPARE is accepted, as the out-of-order test shows.
  ASSERT_EQ(sAsk(m, {0x5F, 0}), (std::vector<Bytes>{{0x5F, 0, 0x10, 0, 0, 0}}));
  Bytes loader(100, 0x5A);
  // The last two reply bytes are the largest write, big-endian: 0x01 0x00 is 256.
  ASSERT_EQ(sAsk(m, sPrepare(0x10000000)), (std::vector<Bytes>{{0x5F, 7, 0, 1, 0}}));
  sData(m, loader);
  // 100 bytes of 0x5A sum to 9000.
  ASSERT_EQ(sAsk(m, {0x5F, 4}), (std::vector<Bytes>{sSumReply(sSum(loader))}));
  ASSERT_EQ(sAsk(m, {0x5F, 2}), (std::vector<Bytes>{{0x5F, 2, 0}}));
  // LOAD has started the loader with all 100 DATA bytes counted as loader bytes.
  ASSERT_EQ(m.upgrade().loaderBytes(), 100u);
  ASSERT_EQ(sAsk(m, sPrepare(address, 5)), (std::vector<Bytes>{{0x5F, 7, 0, 1, 0}}));
  // 1000 bytes become units of 256, 256, 256 and 232.
  for (size_t off = 0; off < firmware.size(); off += 256) {
    Bytes unit(firmware.begin() + long(off), firmware.begin() + long(std::min(off + 256, firmware.size())));
    if (ueiForm) {
      // One byte transfer of 24-byte chunks; one reply after the last.
      size_t count = 0;
      // A 256-byte unit is ten 24-byte chunks and one of 16. Their sequence bytes are 0x80 to
      // 0x89, with the high bit meaning more follows, and the last is 0x0A.
      for (size_t o = 0; o < unit.size(); o += 24, ++count) {
        size_t n = std::min<size_t>(24, unit.size() - o);
        bool more = o + n < unit.size();
        Bytes d = sByteFormPacket(unit.data() + o, n, uint8_t((more ? 0x80 : 0) | (count & 0x7F)));
        std::vector<Bytes> r = sAsk(m, d);
        if (more) { ASSERT_TRUE(r.empty()); }
        else ASSERT_EQ(r, (std::vector<Bytes>{{0x5F, 0xCA, 0}}));
      }
    } else {
      sData(m, unit);
    }
    // SUM covers only the current unit, since each write restarts the sum.
    ASSERT_EQ(sAsk(m, {0x5F, 4}), (std::vector<Bytes>{sSumReply(sSum(unit))}));
    // WRITE carries the unit length big-endian, e.g. 0x00 0xE8 for the last 232-byte unit.
    ASSERT_EQ(sAsk(m, {0x5F, 5, uint8_t(unit.size() >> 8), uint8_t(unit.size())}), (std::vector<Bytes>{{0x5F, 7, 0}}));
  }
}

}  // namespace

TEST(SimUpgrade, PlainPacketsThenRebootIntoTheInstalledFirmware) {
  SimModule m(sConfig());
  Bytes fw = sFirmware(1000, 0x00ABCDEF, true);
  sUpdate(m, fw, 0x8000, false);
  EXPECT_EQ(m.upgrade().readFlash(0x8000, fw.size()), fw);
  SimOutput ev;
  // Reboot is not answered; on a serial link it drops the link but stays on the bus.
  EXPECT_TRUE(sAsk(m, {0x5F, 6}, &ev).empty());
  EXPECT_TRUE(ev.dropLink);
  EXPECT_FALSE(ev.leaveBus);
  EXPECT_EQ(m.lastBootProblem(), "");
  EXPECT_EQ(m.version(), 0x2F020B07u);
  EXPECT_EQ(m.build(), 4242u);
  EXPECT_EQ(m.name(), "Fresh");
  // The reply ends with the descriptor's build, 4242, as 0x10 0x92.
  EXPECT_EQ(sAsk(m, {0x49, 0xFF}), (std::vector<Bytes>{{0x49, 0xFF, 0, 0, 0x10, 0x92}}));
  // The version comes back big-endian from the descriptor, no longer the configured 0x2C000000.
  EXPECT_EQ(sAsk(m, {3, 0x47, 0x20}), (std::vector<Bytes>{{3, 7, 0, 0x2F, 0x02, 0x0B, 0x07}}));
}

TEST(SimUpgrade, UEIByteFormWithSequenceWrap) {
  SimModule::Config c = sConfig();
  // A unit of 129 packets and more: sequence numbers wrap from 127 to 0.
  c.upgrade.largestWrite = 4096;
  SimModule m(c);
  Bytes fw = sFirmware(3200, 0x00ABCDEF, true);
  ASSERT_EQ(sAsk(m, {0x5F, 0}).size(), 1u);
  sAsk(m, sPrepare(0x10000000));
  sData(m, Bytes(10, 1));
  sAsk(m, {0x5F, 2});
  // The size bytes 0x10 0x00 are the 4096-byte largest write.
  ASSERT_EQ(sAsk(m, sPrepare(0x8000)), (std::vector<Bytes>{{0x5F, 7, 0, 0x10, 0x00}}));
  size_t count = 0;
  for (size_t o = 0; o < fw.size(); o += 24, ++count) {
    size_t n = std::min<size_t>(24, fw.size() - o);
    bool more = o + n < fw.size();
    Bytes d = sByteFormPacket(fw.data() + o, n, uint8_t((more ? 0x80 : 0) | (count & 0x7F)));
    std::vector<Bytes> r = sAsk(m, d);
    if (more) { ASSERT_TRUE(r.empty()) << count; }
    else EXPECT_EQ(r, (std::vector<Bytes>{{0x5F, 0xCA, 0}}));
  }
  EXPECT_GT(count, 129u);
  EXPECT_EQ(sAsk(m, {0x5F, 4}), (std::vector<Bytes>{sSumReply(sSum(fw))}));
  // 0x0C80 is 3200, the whole image written at once.
  EXPECT_EQ(sAsk(m, {0x5F, 5, 0x0C, 0x80}), (std::vector<Bytes>{{0x5F, 7, 0}}));
  EXPECT_EQ(m.upgrade().readFlash(0x8000, fw.size()), fw);
}

TEST(SimUpgrade, UnitsOfTheBlockSizeWithUEIForm) {
  SimModule m(sConfig());
  // The byte form in units of 256 must reach flash just as plain DATA does; build 4242 after
  // reboot proves it.
  sUpdate(m, sFirmware(1000, 0x00ABCDEF, true), 0x8000, true);
  sAsk(m, {0x5F, 6});
  EXPECT_EQ(m.build(), 4242u);
}

TEST(SimUpgrade, GenericImageWithoutThisSerialNumberIsRefusedAtBoot) {
  struct Case {
    uint32_t serial;
    bool patchedString;
    const char* problem;
  } cases[] = {
      {0x12345678, true, "serial number 12345678 in firmware, device is 00ABCDEF"},
      {0x00ABCDEF, false, "serial-number string in firmware is not 00ABCDEF"},
  };
  for (const Case& c : cases) {
    SimModule m(sConfig());
    // 600 bytes give units of 256, 256 and 88.
    sUpdate(m, sFirmware(600, c.serial, c.patchedString), 0x8000, false);
    sAsk(m, {0x5F, 6});
    EXPECT_EQ(m.lastBootProblem(), c.problem);
    // A refused image leaves the old build and name in place.
    EXPECT_EQ(m.build(), 1000u);
    EXPECT_EQ(m.name(), "Old");
    // The error word tells the host as well.
    EXPECT_EQ(sAsk(m, {3, 0x69, 0x20}), (std::vector<Bytes>{{3, 41, 0, 0, 0, 0, 1}}));
  }
  SimModule m(sConfig());
  // Bytes of 0x11 hold no descriptor record, so the boot has nothing to check.
  sUpdate(m, Bytes(300, 0x11), 0x8000, false);
  sAsk(m, {0x5F, 6});
  EXPECT_EQ(m.lastBootProblem(), "no firmware descriptor in flash");
}

TEST(SimUpgrade, OutOfOrderAndMalformedRequests) {
  SimModule m(sConfig());
  // Nothing before INIT.
  EXPECT_EQ(sAsk(m, sPrepare(0x8000)), (std::vector<Bytes>{{0x5F, 7, aErrMode}}));
  // Before INIT, DATA is still answered but with a count of 0.
  EXPECT_EQ(sAsk(m, {0x5F, 1, 1, 2}), (std::vector<Bytes>{{0x5F, 1, 0}}));
  EXPECT_EQ(sAsk(m, {0x5F, 2}), (std::vector<Bytes>{{0x5F, 0x82, aErrMode}}));
  EXPECT_TRUE(sAsk(m, {0x5F, 6}).empty());
  // The byte-form packet here is final (sequence 0x00) and still refused before INIT.
  EXPECT_EQ(sAsk(m, {0x5F, 0x8A, 0x20, 1, 0x00}), (std::vector<Bytes>{{0x5F, 0xCA, 0x80, aErrMode}}));
  sAsk(m, {0x5F, 0});
  // A PREPARE with only two bytes after the command is a malformed packet, not a mode error.
  EXPECT_EQ(sAsk(m, {0x5F, 3, 0, 0}), (std::vector<Bytes>{{0x5F, 7, aErrPacket}}));
  sAsk(m, sPrepare(0x10000000));
  // No write before the loader runs.
  EXPECT_EQ(sAsk(m, {0x5F, 5, 0, 0}), (std::vector<Bytes>{{0x5F, 7, aErrMode}}));
  // LOAD with no loader bytes starts the resident loader, which takes firmware.
  EXPECT_EQ(sAsk(m, {0x5F, 2}), (std::vector<Bytes>{{0x5F, 2, 0}}));
  EXPECT_EQ(m.upgrade().state(), SimUpgrade::kLoader);
  EXPECT_EQ(m.upgrade().loaderBytes(), 0u);
  sAsk(m, sPrepare(0x8000));
  sData(m, Bytes(40, 3));
  // A write must take exactly the bytes received since the last PREPARE or WRITE.
  EXPECT_EQ(sAsk(m, {0x5F, 5, 0, 39}), (std::vector<Bytes>{{0x5F, 7, aErrSize}}));
  // The refused WRITE kept all 40 bytes: 40 × 3 = 120.
  EXPECT_EQ(sAsk(m, {0x5F, 4}), (std::vector<Bytes>{sSumReply(120)}));
  EXPECT_EQ(sAsk(m, {0x5F, 5, 0, 40}), (std::vector<Bytes>{{0x5F, 7, 0}}));
  // After the write the sum starts again.
  EXPECT_EQ(sAsk(m, {0x5F, 4}), (std::vector<Bytes>{sSumReply(0)}));
  // A unit larger than the largest write is not written.
  sData(m, Bytes(260, 1));
  // 0x0104 is 260, four bytes over the 256 largest write.
  EXPECT_EQ(sAsk(m, {0x5F, 5, 1, 4}), (std::vector<Bytes>{{0x5F, 7, aErrSize}}));
}

// Over USB, LOAD is not answered but drops the link and leaves the bus. The device comes back with
// the serial number the loader knows, and otherwise with the other serial number given in the
// case.
TEST(SimUpgrade, LoadOverUSBLeavesTheBus) {
  struct Case {
    bool loaderKnowsSerial;
    uint32_t serial;
  } cases[] = {{true, 0x00ABCDEF}, {false, 0xDEADDEAD}};
  for (const Case& c : cases) {
    SimModule::Config cfg = sConfig();
    cfg.usb = true;
    cfg.loaderKnowsSerial = c.loaderKnowsSerial;
    SimModule m(cfg);
    sAsk(m, {0x5F, 0});
    sAsk(m, sPrepare(0x10000000));
    sData(m, Bytes(10, 1));
    SimOutput ev;
    EXPECT_TRUE(sAsk(m, {0x5F, 2}, &ev).empty());
    EXPECT_TRUE(ev.dropLink);
    EXPECT_TRUE(ev.leaveBus);
    EXPECT_EQ(ev.enumerateSerial, c.serial);
    Bytes sn = {3, 9, 0, uint8_t(c.serial >> 24), uint8_t(c.serial >> 16), uint8_t(c.serial >> 8), uint8_t(c.serial)};
    // After that, the serial number request answers with the enumerated number, big-endian.
    EXPECT_EQ(sAsk(m, {3, 0x49, 0x20}), (std::vector<Bytes>{sn}));
  }
}

TEST(SimUpgradeFaults, EachFaultIsVisibleInTheReplies) {
  // The checksums of five SUMs over the same 5 bytes (right: 5).
  for (const auto& k : std::vector<std::pair<const char*, std::vector<uint32_t>>>{
           {"bad-sum=2", {5, 6, 5, 5, 5}}, {"bad-sum=2:3", {5, 6, 6, 6, 5}}, {"bad-sum=0x1:1", {6, 5, 5, 5, 5}}}) {
    SCOPED_TRACE(k.first);
    SimModule::Config c = sConfig();
    ASSERT_TRUE(SimFaults_Parse(k.first, &c.faults, nullptr));
    SimModule m(c);
    sAsk(m, {0x5F, 0});
    sAsk(m, sPrepare(0x10000000));
    sData(m, Bytes(5, 1));
    for (uint32_t sum : k.second) EXPECT_EQ(sAsk(m, {0x5F, 4}), (std::vector<Bytes>{sSumReply(sum)}));
  }
  {
    SimModule::Config c = sConfig();
    std::string why;
    ASSERT_TRUE(SimFaults_Parse("data-count-mismatch", &c.faults, &why));
    ASSERT_TRUE(SimFaults_Parse("prepare-size-zero", &c.faults, &why));
    SimModule m(c);
    sAsk(m, {0x5F, 0});
    // prepare-size-zero makes the size bytes of the PREPARE reply zero.
    EXPECT_EQ(sAsk(m, sPrepare(0x10000000)), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0}}));
    // data-count-mismatch makes DATA report 2 for 3 bytes, and the SUM that follows reports 0.
    EXPECT_EQ(sAsk(m, {0x5F, 1, 1, 2, 3}), (std::vector<Bytes>{{0x5F, 1, 2}}));
    EXPECT_EQ(sAsk(m, {0x5F, 4}), (std::vector<Bytes>{sSumReply(0)}));
  }
  {
    SimModule::Config c = sConfig();
    std::string why;
    ASSERT_TRUE(SimFaults_Parse("no-drop-after-reboot", &c.faults, &why));
    SimModule m(c);
    sUpdate(m, sFirmware(400, 0x00ABCDEF, true), 0x8000, false);
    SimOutput ev;
    sAsk(m, {0x5F, 6}, &ev);
    // The firmware is still installed; only the link drop is withheld.
    EXPECT_FALSE(ev.dropLink);
    EXPECT_EQ(m.build(), 4242u);
  }
  {
    SimModule::Config c = sConfig();
    std::string why;
    ASSERT_TRUE(SimFaults_Parse("silent-after=3", &c.faults, &why));
    SimModule m(c);
    // Three requests are answered, then nothing, whatever the command.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sAsk(m, {23, uint8_t(i)}).size(), 1u);
    EXPECT_TRUE(sAsk(m, {23, 9}).empty());
    EXPECT_TRUE(sAsk(m, {3, 0x48, 0x20}).empty());
  }
  {
    struct Case {
      const char* fault;
      Bytes request;
      std::vector<Bytes> replies;
    } cases[] = {
        {"error=3:8", {3, 0x48, 0x20}, {{3, 8, 0x80, aErrInvalidOption}}},
        {"error=3:8=18", {3, 0x88, 0x20, 1}, {{3, 0xC8, 0x80, aErrTimeout}}},
        {"error=3=5", {3, 0x49, 0x20}, {{3, 9, 0x80, aErrBusy}}},
        {"error=4:1=3", {4, 1, 0, 0}, {{4, 0x81, 0, 0, aErrNotFound}}},
        {"error=4:6=6", {4, 6, 0}, {{4, 0x86, 0, aErrIO}}},
        {"error=94", {0x5E, 0x40}, {{0x5E, 0x80, aErrInvalidOption}}},
        {"error=8", {8, 0, 0x10, 2, 3, 0, 0}, {{8, 0, 0x10, 0, 0x80 | aErrInvalidOption}}},
        {"error=73:1=21", {0x49, 1, 3, 7, 0, 0x40}, {{0x49, 1, 3, 7, 0, aErrUnimplemented}}},
        {"error=95:4", {0x5F, 4}, {{0x5F, 7, aErrInvalidOption}}},
        {"error=95:0", {0x5F, 0}, {}},
        {"error=23", {23, 1, 2}, {}},
    };
    for (const Case& k : cases) {
      SimModule::Config c = sConfig();
      std::string why;
      ASSERT_TRUE(SimFaults_Parse(k.fault, &c.faults, &why)) << k.fault << why;
      SimModule m(c);
      EXPECT_EQ(sAsk(m, k.request), k.replies) << k.fault;
    }
    // Other requests are still answered.
    SimModule::Config c = sConfig();
    std::string why;
    SimFaults_Parse("error=3:8", &c.faults, &why);
    SimModule m(c);
    // A fault on one option of command 3 leaves the other options working; 6 is the configured
    // address.
    EXPECT_EQ(sAsk(m, {3, 0x41, 0x20}), (std::vector<Bytes>{{3, 1, 0, 6}}));
  }
  {
    // A byte value refused by a fault gets one error reply, after its last packet.
    SimModule::Config c = sConfig();
    std::string why;
    SimFaults_Parse("error=3:32", &c.faults, &why);
    SimModule m(c);
    // The first packet is 24 bytes of value with the more flag 0x80 and gets no reply; the final
    // packet, sequence 1, gets the error.
    Bytes first = {3, 0xA0, 0x20};
    first.insert(first.end(), 24, 'x');
    first.push_back(0x80);
    EXPECT_TRUE(sAsk(m, first).empty());
    EXPECT_EQ(sAsk(m, {3, 0xA0, 0x20, 'y', 0x01}), (std::vector<Bytes>{{3, 0xE0, 0x80, aErrInvalidOption}}));
  }
}

TEST(SimUpgradeFaults, ParseErrors) {
  // Each spec lacks a required number, has a zero count or start, has a value out of range, gives
  // a value to in-use, or names no known fault.
  const char* bad[] = {"bad-sum", "bad-sum=0", "bad-sum=x", "bad-sum=2:", "bad-sum=2:0", "bad-sum=:2", "silent-after=", "error", "error=300",
                       "error=3:99999", "error=3:1=0", "error=3:1=200", "in-use=1", "whatever"};
  for (const char* text : bad) {
    SimFaults f;
    std::string why;
    EXPECT_FALSE(SimFaults_Parse(text, &f, &why)) << text;
    // The explanation must quote the refused spec.
    EXPECT_NE(why.find(text), std::string::npos) << why;
  }
  SimFaults f;
  std::string why;
  // in-use takes no value; in-use=1 above is refused.
  EXPECT_TRUE(SimFaults_Parse("in-use", &f, &why));
  EXPECT_TRUE(f.interfaceInUse);
  EXPECT_NE(std::string(SimFaults_Usage()).find("in-use"), std::string::npos);
}

TEST(FirmwareDescriptor, EncodeAndFind) {
  FirmwareDescriptor d;
  d.version = 0x2F020B07;
  d.build = 77;
  d.serialAddress = 0x1234;
  d.serialStringAddress = 0x5678;
  d.name = std::string(40, 'n');  // cut to 32
  Bytes rec = d.Encode();
  ASSERT_EQ(rec.size(), FirmwareDescriptor::kSize);
  // Eight marker characters come first, then the version low byte first.
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 12), (Bytes{'V', 'T', 'F', 'W', 'D', 'E', 'S', 'C', 0x07, 0x0B, 0x02, 0x2F}));
  Bytes code(10, 0);
  code.insert(code.end(), rec.begin(), rec.end());
  FirmwareDescriptor got;
  size_t offset = 0;
  // Find locates the record after 10 leading zero bytes and reports its offset.
  ASSERT_TRUE(FirmwareDescriptor::Find(code.data(), code.size(), &got, &offset));
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(got.build, 77u);
  EXPECT_EQ(got.serialAddress, 0x1234u);
  EXPECT_EQ(got.serialStringAddress, 0x5678u);
  EXPECT_EQ(got.name, std::string(32, 'n'));
  // A record cut short is not a record.
  EXPECT_FALSE(FirmwareDescriptor::Find(code.data(), code.size() - 1, &got));
}
