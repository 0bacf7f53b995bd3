// Core value types and platform helpers: packets, error texts, link
// specifiers, packed versions, files, mutexes, time and directories.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aErr.h"
#include "aFile.h"
#include "aLinkSpec.h"
#include "aMutex.h"
#include "aPacket.h"
#include "aThread.h"
#include "aText.h"
#include "aTime.h"
#include "aVersion.h"

namespace {

// Both lookups accept any integer: codes outside the known set, such as 35, 0xFFFFFFFF and 1000,
// return fixed fallback strings rather than failing.
TEST(ErrorTexts, NamesDescriptionsAndOutOfRange) {
  EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
  EXPECT_STREQ(aError_GetErrorText(aErrTimeout), "aErrTimeout");
  EXPECT_STREQ(aError_GetErrorDescription(aErrShortCommand), "Vantorium command to short");
  EXPECT_STREQ(aError_GetErrorDescription(aErrStreamStale), "Stream value is stale");
  EXPECT_STREQ(aError_GetErrorText(35), "aErrUnknown");
  EXPECT_STREQ(aError_GetErrorText(0xFFFFFFFF), "aErrUnknown");
  EXPECT_STREQ(aError_GetErrorDescription(1000), "Unknown error");
}

// Feeds bytes and returns the result of each AddByte call.
std::vector<aErr> feed(aPacket* p, std::initializer_list<uint8_t> bytes) {
  std::vector<aErr> r;
  // Every byte is fed even after an error result, so the vector has one entry per input byte and
  // callers can compare whole sequences.
  for (uint8_t b : bytes) r.push_back(aPacket_AddByte(p, b));
  return r;
}

// Each case feeds bytes one at a time and checks every per-byte result. The second byte is the
// data length. A length of 0x1D (29) is refused as soon as it arrives, and an address byte of zero
// is refused before any length.
TEST(PacketAssembler, ByteSequences) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<aErr> results;
    bool complete;
  } cases[] = {
      {"empty packet", {0x04, 0x00}, {aErrNone, aErrNone}, true},
      {"address zero", {0x00}, {aErrPacket}, false},
      {"length above 28", {0x04, 0x1D}, {aErrNone, aErrPacket}, false},
      {"two data bytes", {0x04, 0x02, 0x11, 0x22}, {aErrNone, aErrNone, aErrNone, aErrNone}, true},
      {"one byte too many", {0x04, 0x02, 0x11, 0x22, 0x33}, {aErrNone, aErrNone, aErrNone, aErrNone, aErrPacket}, false},
  };
  for (const Case& c : cases) {
    aPacket* p = aPacket_Create();
    ASSERT_NE(p, nullptr);
    std::vector<aErr> got;
    // Feeding continues past a failed byte. In "one byte too many", the fifth byte after a
    // two-byte payload gets aErrPacket.
    for (uint8_t b : c.bytes) got.push_back(aPacket_AddByte(p, b));
    EXPECT_EQ(got, c.results) << c.what;
    // Only complete cases check IsComplete; the failing cases make no claim about it.
    if (c.complete) { EXPECT_TRUE(aPacket_IsComplete(p)) << c.what; }
    aPacket_Destroy(&p);
  }
}

// A packet is an address, a length and up to 28 data bytes, 30 bytes in all. The 31st byte fails
// with aErrOverrun, not the aErrPacket that an over-long length gets. Reset then lets the same
// object assemble a fresh packet.
TEST(PacketAssembler, FullPacketThenOverrun) {
  aPacket* p = aPacket_Create();
  EXPECT_EQ(aPacket_AddByte(p, 0x02), aErrNone);
  EXPECT_EQ(aPacket_AddByte(p, 28), aErrNone);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(aPacket_AddByte(p, static_cast<uint8_t>(i)), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(p));
  // data holds only the payload, so index 27 is the 28th and last data byte.
  EXPECT_EQ(p->data[27], 27);
  EXPECT_EQ(aPacket_AddByte(p, 0xAA), aErrOverrun);  // the 31st byte
  EXPECT_EQ(aPacket_Reset(p), aErrNone);
  // curSize counts received bytes including address and length, and Reset returns it to zero.
  EXPECT_EQ(p->curSize, 0);
  EXPECT_EQ(feed(p, {0x06, 0x01, 0x42}), (std::vector<aErr>{aErrNone, aErrNone, aErrNone}));
  EXPECT_TRUE(aPacket_IsComplete(p));
  aPacket_Destroy(&p);
}

TEST(Packet, CreateCopyAndAccessors) {
  // The array has 29 entries so the 29-byte CreateWithData call below stays in bounds. Only the
  // first three bytes are set; the rest are zero.
  uint8_t data[29] = {0x5F, 0xC1, 0x25};
  aPacket* full = aPacket_CreateWithData(0x02, 28, data);
  ASSERT_NE(full, nullptr);
  // curSize includes the address and length bytes: 28 data bytes give 30.
  EXPECT_EQ(full->curSize, 30);
  // Creation returns null both for 29 data bytes, one past the limit, and for an empty packet with
  // null data.
  EXPECT_EQ(aPacket_CreateWithData(0x02, 29, data), nullptr);
  EXPECT_EQ(aPacket_CreateWithData(0x02, 0, nullptr), nullptr);

  uint8_t v = 0;
  EXPECT_EQ(aPacket_GetCmd(full, &v), aErrNone);
  EXPECT_EQ(v, 0x5F);
  EXPECT_EQ(aPacket_GetOption(full, &v), aErrNone);
  EXPECT_EQ(v, 1);  // 0xC1 & 0x3F
  EXPECT_EQ(aPacket_GetIndex(full, &v), aErrNone);
  EXPECT_EQ(v, 5);  // 0x25 & 0x1F
  EXPECT_EQ(aPacket_GetCmd(full, nullptr), aErrParam);

  // A one-byte packet has a command but no option byte, so GetOption fails with aErrPacket. A null
  // packet fails the same way, while a null out-pointer gives aErrParam.
  aPacket* shortPacket = aPacket_CreateWithData(0x04, 1, data);
  EXPECT_EQ(aPacket_GetOption(shortPacket, &v), aErrPacket);
  EXPECT_EQ(aPacket_GetCmd(nullptr, &v), aErrPacket);

  uint8_t wire[30];
  size_t n = 0;
  // GetBytes needs room for the whole wire form. Here that is address, length and one command
  // byte, so 3 bytes fit and 2 overrun.
  EXPECT_EQ(aPacket_GetBytes(shortPacket, wire, 2, &n), aErrOverrun);
  EXPECT_EQ(aPacket_GetBytes(shortPacket, wire, 3, &n), aErrNone);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(wire[0], 0x04);
  EXPECT_EQ(wire[1], 0x01);
  EXPECT_EQ(wire[2], 0x5F);

  // A copy of a packet still being assembled is complete.
  aPacket* partial = aPacket_Create();
  // The length byte announces 3 data bytes, but only one arrives.
  feed(partial, {0x08, 0x03, 0x01});
  aPacket* copy = aPacket_Copy(partial);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(aPacket_IsComplete(copy));
  // The copy takes the announced length of 3 as its size, not the single data byte actually
  // received.
  EXPECT_EQ(copy->dataSize, 3);

  // A destroyed handle is cleared; operations on a dead packet refuse it.
  aPacket dead = *copy;
  // Zeroing check makes this stack copy fail the validity test that AddByte, Reset and Copy apply.
  // Because it is a copy, it is never passed to Destroy.
  dead.check = 0;
  EXPECT_EQ(aPacket_AddByte(&dead, 1), aErrParam);
  EXPECT_EQ(aPacket_Reset(&dead), aErrParam);
  EXPECT_EQ(aPacket_Copy(&dead), nullptr);
  // Each handle is destroyed once; the second Destroy sees the cleared null handle and returns
  // aErrParam.
  for (aPacket* q : {full, shortPacket, partial, copy}) {
    aPacket* h = q;
    EXPECT_EQ(aPacket_Destroy(&h), aErrNone);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(aPacket_Destroy(&h), aErrParam);
  }
}

// These checks read the struct's bytes directly, as laid out on a little-endian host. The type is
// in the first four bytes and the serial number starts at offset 4, low byte first. From offset 24
// come the IP address in network order, then the port 9000 (0x2328) low byte first.
TEST(LinkSpec, WireLayout) {
  linkSpec* s = aLinkSpec_Create(TCPIP);
  ASSERT_NE(s, nullptr);
  s->serialNumber = 0x40F5849A;
  s->t.ip.ipAddress = inet_addr("192.168.1.10");
  s->t.ip.ipPort = 9000;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(s);
  const uint8_t expect[] = {0x02, 0, 0, 0, 0x9A, 0x84, 0xF5, 0x40};
  EXPECT_EQ(memcmp(b, expect, sizeof expect), 0);
  const uint8_t ip[] = {0xC0, 0xA8, 0x01, 0x0A, 0x28, 0x23, 0x00, 0x00};
  EXPECT_EQ(memcmp(b + 24, ip, sizeof ip), 0);
  // Create leaves every byte past the IP fields zero; the copy check below compares the whole
  // struct with memcmp, padding included.
  for (size_t i = 32; i < sizeof(linkSpec); ++i) ASSERT_EQ(b[i], 0) << i;

  linkSpec* copy = aLinkSpec_Copy(s);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, s, sizeof(linkSpec)), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrParam);
  aLinkSpec_Destroy(&s);

  // isAETHER accepts both AETHER kinds and rejects SERIAL and an unlisted value such as 8.
  EXPECT_TRUE(isAETHER(AETHER));
  EXPECT_TRUE(isAETHER(AETHER_SERIAL));
  EXPECT_FALSE(isAETHER(SERIAL));
  EXPECT_FALSE(isAETHER(8));
}

TEST(ModelNames, KnownAndUnknown) {
  EXPECT_STREQ(aDefs_GetModelName(0xFF), "Unknown");
  int known = 0;
  for (uint32_t code = 0; code < 256; ++code)
    if (strcmp(aDefs_GetModelName(code), "Unknown") != 0) known++;
  // The loop scans every code from 0 to 255 and counts those with a real name. The count of 17
  // pins the model table, so adding or removing a model changes this number.
  EXPECT_EQ(known, 17);
}

// Each byte below 0x20, 0x7F and each byte from 0x80 up becomes \xHH in uppercase hex. Printable
// ASCII, including space, ~ and !, passes through. The NUL case builds its string with an explicit
// length of 6, since a C string would stop at the NUL.
TEST(TextEscape, ControlAndNonAsciiBytesBecomeHex) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text 1.2.3 ~!", "plain text 1.2.3 ~!"},
      {"", ""},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"line\r\nforged", "line\\x0D\\x0Aforged"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f hi\x80\xff", "del\\x7F hi\\x80\\xFF"},
      {"tab\there", "tab\\x09here"},
  };
  for (const Case& c : cases) EXPECT_EQ(aText_Escape(c.in), c.out) << c.out;
  // The C-string form treats null as empty text rather than failing.
  EXPECT_EQ(aText_EscapeCString(nullptr), "");
  EXPECT_EQ(aText_EscapeCString("a\x1b"), "a\\x1B");
}

// Two packings appear in these values. 0x2E000123 reads as 2.14.291, with major 2 and minor 14 in
// the top byte's nibbles and the patch 0x123 below. From 2.15 the top byte is 0x2F and the next
// three bytes hold major, minor and patch, so 2.15.5 is 0x2F020F05. A top byte of 0x1F counts as
// legacy, 0x2F does not.
TEST(Version, PackParseAndCompare) {
  char text[32];
  aVersion_ParseString(0x2F020F07, text, sizeof text);
  EXPECT_STREQ(text, "2.15.7");
  aVersion_ParseString(0x2E000123, text, sizeof text);
  EXPECT_STREQ(text, "2.14.291");
  EXPECT_EQ(aVersion_Pack(2, 14, 5), 0x2E000005u);
  EXPECT_EQ(aVersion_Pack(2, 15, 5), 0x2F020F05u);
  EXPECT_EQ(aVersion_Pack(3, 0, 0), 0x2F030000u);
  EXPECT_FALSE(aVersion_IsLegacyFormat(0x2F000000));
  EXPECT_TRUE(aVersion_IsLegacyFormat(0x1F000000));
  // Values are packed, parsed back and packed again, across both layouts and the largest fields,
  // 4.255.255, so neither layout loses bits.
  for (uint32_t packed : {aVersion_Pack(2, 10, 4), aVersion_Pack(2, 15, 0), aVersion_Pack(4, 255, 255)}) {
    uint32_t back = aVersion_Pack(static_cast<uint8_t>(aVersion_ParseMajor(packed)),
                                  static_cast<uint8_t>(aVersion_ParseMinor(packed)),
                                  static_cast<uint8_t>(aVersion_ParsePatch(packed)));
    EXPECT_EQ(back, packed);
  }
  // The first triple is compared against the second, by major, then minor, then patch. 3.0.0
  // therefore passes against 2.255.255.
  EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 12, 3, 2, 12, 3));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 12, 3, 2, 13, 0));
  EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 255, 255));
  // The library reports 2.12.3 here, so IsAtLeast is checked exactly at and just above it.
  EXPECT_STREQ(aVersion_GetString(), "2.12.3");
  EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 3));
  EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 4));
  // Feature names match case-sensitively.
  EXPECT_TRUE(aVersion_HasFeature("VERSION"));
  EXPECT_FALSE(aVersion_HasFeature("version"));
  char* list = aVersion_GetFeatureList();
  EXPECT_STREQ(list, "VERSION - Version Query API");
  // The feature list is heap text. The caller frees it through DestroyFeatureList, which also
  // clears the pointer.
  aVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(Files, ModesLinesAndSeeking) {
  TempDir dir;
  std::string path = dir.path() + "/f.txt";
  // Mode 3, an empty path and a 4097-character path are each refused at open with null.
  EXPECT_EQ(aFile_Open(path.c_str(), 3), nullptr);
  EXPECT_EQ(aFile_Open("", 0), nullptr);
  EXPECT_EQ(aFile_Open(std::string(4097, 'a').c_str(), 1), nullptr);

  aFile* w = aFile_Open(path.c_str(), aFileModeWriteOnly);
  ASSERT_NE(w, nullptr);
  uint8_t buf[16];
  // Each handle is limited to its mode: reading a write-only file and writing a read-only one both
  // fail with aErrMode.
  EXPECT_EQ(aFile_Read(w, buf, 1, nullptr), aErrMode);
  EXPECT_EQ(aFile_Printf(w, "abcdef\n%s\n", "xy"), aErrNone);
  EXPECT_EQ(aFile_Close(&w), aErrNone);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(aFile_Close(&w), aErrParam);

  aFile* r = aFile_Open(path.c_str(), aFileModeReadOnly);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(aFile_Write(r, buf, 1, nullptr), aErrMode);
  size_t size = 0;
  EXPECT_EQ(aFile_GetSize(r, &size), aErrNone);
  // "abcdef\n" plus "xy\n" is 10 bytes.
  EXPECT_EQ(size, 10u);
  char line[4];
  size_t len = 0;
  // A 4-byte buffer holds 3 characters plus the terminator, so the 7-character first line overruns
  // and len reports 3.
  EXPECT_EQ(aFile_ReadLine(r, line, sizeof line, &len), aErrOverrun);
  EXPECT_EQ(len, 3u);
  // Seeking to 11, past the 10-byte end, is out of range. Seeking to 7 lands at the start of the
  // second line.
  EXPECT_EQ(aFile_Seek(r, 11, 0), aErrRange);
  EXPECT_EQ(aFile_Seek(r, 7, 0), aErrNone);
  char line2[8];
  EXPECT_EQ(aFile_ReadLine(r, line2, sizeof line2, &len), aErrNone);
  EXPECT_STREQ(line2, "xy\n");
  // At the end, ReadLine and Read both report aErrEOF, and Read sets the count to 0 rather than
  // leaving it at 99.
  EXPECT_EQ(aFile_ReadLine(r, line2, sizeof line2, &len), aErrEOF);
  size_t count = 99;
  EXPECT_EQ(aFile_Read(r, buf, 4, &count), aErrEOF);
  EXPECT_EQ(count, 0u);
  aFile_Close(&r);

  EXPECT_TRUE(aFile_Exists(path.c_str()));
  // Exists reports false for a directory path.
  EXPECT_FALSE(aFile_Exists(dir.path().c_str()));
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
  // Deleting a second time reports aErrNotFound.
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
}

TEST(Mutexes, NamesAndResults) {
  // Names up to 255 characters are kept verbatim; a 256-character name makes creation return null.
  EXPECT_EQ(aMutex_Create(std::string(256, 'm').c_str()), nullptr);
  std::string name(255, 'n');
  aMutex* m = aMutex_Create(name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(aMutex_Identifier(m), name);
  EXPECT_EQ(aMutex_Lock(m), aErrNone);
  // TryLock returns aErrBusy while the mutex is held, even by the calling thread.
  EXPECT_EQ(aMutex_TryLock(m), aErrBusy);
  EXPECT_EQ(aMutex_Unlock(m), aErrNone);
  EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(aMutex_Destroy(&m), aErrParam);
}

TEST(Threads, RunAndJoin) {
  int value = 0;
  aThread* t = aThread_Create(
      [](void* arg) -> void* {
        *static_cast<int*>(arg) = 42;
        return nullptr;
      },
      &value);
  ASSERT_NE(t, nullptr);
  // Destroy returns 0 here and has joined the thread by then, which is why value already reads 42
  // below.
  EXPECT_EQ(aThread_Destroy(&t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(value, 42);
}

TEST(Time, SleepAcrossSecondPieces) {
  uint64_t start = aTime_GetMonotonicMS();
  aTime_MSSleep(1100);  // longer than one usleep piece
  uint64_t took = aTime_GetMonotonicMS() - start;
  // Only a lower bound is checked, since a sleep can run long on a busy machine.
  EXPECT_GE(took, 1100u);
  EXPECT_NE(aTime_GetMSTicks(), 0u);
}

TEST(Paths, BuildPathJoins) {
  EXPECT_EQ(BuildPath("/a", "b", nullptr), "/a/b");
  // The string form joins parts with "/" and keeps an existing trailing slash, giving "/a//b". The
  // buffer form tested below gives "/a/b" for both "/a/" + "b" and "/a" + "/b".
  EXPECT_EQ(BuildPath("/a/", "b", nullptr), "/a//b");
  EXPECT_EQ(BuildPath("/a", "b", "c", nullptr), "/a/b/c");

  struct Case {
    size_t size;
    const char* first;
    const char* part;
    aErr err;
    const char* result;
  } cases[] = {
      {64, "/a/", "b", aErrNone, "/a/b"},
      {64, "/a", "/b", aErrNone, "/a/b"},
      {10, "/abc", "def", aErrNone, "/abc/def"},
      {10, "/abc", "defg", aErrOverrun, "/abc/"},
      {5, "/abcd", "e", aErrOverrun, ""},
      {64, "", "rel", aErrNone, "rel"},
  };
  // With size 10, "/abc/def" fits but "/abc/defg" is refused, leaving the text written before the
  // failing part. With size 5, even the first part fails and the output is empty. An empty first
  // part gives a relative path with no leading slash.
  for (const Case& c : cases) {
    char dst[64];
    // The terminator is cast so the variadic list ends in the exact pointer type the reader
    // expects.
    EXPECT_EQ(aDirectory_BuildPath(dst, c.size, c.first, c.part, static_cast<const char*>(nullptr)), c.err) << c.first << " + " << c.part;
    EXPECT_STREQ(dst, c.result);
  }
  char dst[64];
  // Passing dst as both output and first part is refused with aErrParam.
  EXPECT_EQ(aDirectory_BuildPath(dst, sizeof dst, dst, "x", static_cast<const char*>(nullptr)), aErrParam);
  // Eleven parts in all are refused, while the ten-part call below succeeds.
  EXPECT_EQ(aDirectory_BuildPath(dst, sizeof dst, "a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                 static_cast<const char*>(nullptr)),
            aErrParam);
  EXPECT_EQ(aDirectory_BuildPath(dst, sizeof dst, "a", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                 static_cast<const char*>(nullptr)),
            aErrNone);

  char text[] = "a/b/c";
  // backwards_memcmp returns the last match: the "/" at offset 3, not the one at 1. An empty
  // needle gives the start of the text, and an absent one gives null.
  EXPECT_EQ(backwards_memcmp(text, "/"), text + 3);
  EXPECT_EQ(backwards_memcmp(text, ""), text);
  EXPECT_EQ(backwards_memcmp(text, "x"), nullptr);
}

TEST(Directories, EnsureListAndDelete) {
  TempDir dir;
  std::string deep = dir.path() + "/x/y/z";
  EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
  EXPECT_TRUE(aDirectory_Exists(deep.c_str()));
  // Ensure creates every missing level, and it succeeds again when the path already exists.
  EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);

  // Relative paths, created from the working directory.
  char cwd[4096];
  ASSERT_EQ(aDirectory_CWD(cwd, sizeof cwd), aErrNone);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(aDirectory_Ensure("r1/r2", 0755), aErrNone);
  EXPECT_TRUE(aDirectory_Exists("r1/r2"));
  // The saved directory is restored so later tests run from the original working directory.
  ASSERT_EQ(chdir(cwd), 0);

  std::string file = dir.path() + "/plain";
  aFile* f = aFile_Open(file.c_str(), aFileModeWriteOnly);
  aFile_Close(&f);
  // A regular file where a directory component is expected makes Ensure fail with aErrPermission.
  EXPECT_EQ(aDirectory_Ensure((file + "/sub").c_str(), 0755), aErrPermission);

  std::vector<std::string> seen;
  auto collect = [](const aDirectoryListData* d, void* ref) {
    static_cast<std::vector<std::string>*>(ref)->push_back(std::string(d->path) + (d->isDirectory ? "/" : ""));
    return true;
  };
  // A missing directory reports aErrNotFound, and the callback is never called.
  EXPECT_EQ(aDirectory_List((dir.path() + "/none").c_str(), collect, &seen), aErrNotFound);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &seen), aErrNone);
  EXPECT_NE(std::find(seen.begin(), seen.end(), dir.path() + "/x/"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), file), seen.end());
  // The listing includes the "." entry, reported as a directory.
  EXPECT_NE(std::find(seen.begin(), seen.end(), dir.path() + "/./"), seen.end());

  // Delete fails on a non-empty directory; DeleteTree removes the whole subtree.
  EXPECT_EQ(aDirectory_Delete((dir.path() + "/x").c_str()), aErrUnknown);  // not empty
  EXPECT_EQ(aDirectory_DeleteTree((dir.path() + "/x").c_str()), aErrNone);
  EXPECT_FALSE(aDirectory_Exists((dir.path() + "/x").c_str()));

  char home[2048];
  EXPECT_EQ(aDirectory_GetHomeDirectory(home, sizeof home), aErrNone);
  EXPECT_TRUE(aDirectory_Exists(home));
  char exe[4096];
  EXPECT_EQ(aDirectory_ExecutableFilePath(exe, sizeof exe), aErrNone);
  // The executable path names this test binary.
  EXPECT_NE(std::string(exe).find("test_base"), std::string::npos);
}
}  // namespace
