// The stream object: push-back, all-or-nothing reads, records, C strings,
// writes, flush, and the file streams.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "aStream.h"

namespace {

// A scripted source: bytes, and aErrNotReady where the script says 'gap'.
struct Script {
  // -1 is consumed and yields one aErrNotReady; -2 is never popped, so every later get returns
  // aErrEOF.
  std::deque<int> items;  // byte value, or -1 for one aErrNotReady, -2 for EOF
  // Holds bytes from both the one-byte put and block writes, in call order.
  std::vector<uint8_t> putBytes;
  // Only block writes record their length, so a test can tell which procedure the stream used.
  std::vector<size_t> writes;
  int deletes = 0;
  void add(const std::string& s) {
    for (unsigned char c : s) items.push_back(c);
  }
  void gap() { items.push_back(-1); }
};

aErr sGet(uint8_t* byte, void* ref) {
  Script* s = static_cast<Script*>(ref);
  // An empty script means "not ready", not end of file.
  if (s->items.empty()) return aErrNotReady;
  int v = s->items.front();
  if (v == -2) return aErrEOF;
  s->items.pop_front();
  if (v == -1) return aErrNotReady;
  *byte = uint8_t(v);
  return aErrNone;
}
aErr sPut(const uint8_t* byte, void* ref) {
  static_cast<Script*>(ref)->putBytes.push_back(*byte);
  return aErrNone;
}
aErr sWrite(const uint8_t* data, size_t length, void* ref) {
  Script* s = static_cast<Script*>(ref);
  s->writes.push_back(length);
  s->putBytes.insert(s->putBytes.end(), data, data + length);
  return aErrNone;
}
aErr sDelete(void* ref) {
  static_cast<Script*>(ref)->deletes++;
  return aErrNone;
}

struct StreamFixture : ::testing::Test {
  Script script;
  aStream* stream = nullptr;
  // The Script is passed as the reference that every procedure receives back.
  void SetUp() override { stream = aStream_Create(sGet, sPut, sWrite, sDelete, &script); }
  void TearDown() override {
    // Skipped when a test already destroyed the stream, since Destroy clears the caller's pointer.
    if (stream) { EXPECT_EQ(aStream_Destroy(&stream), aErrNone); }
  }
};

TEST_F(StreamFixture, ReadIsAllOrNothingOnNotReady) {
  script.add("ab");
  script.gap();
  uint8_t buf[4] = {};
  // The gap fails the whole read, yet "a" and "b" are kept by the stream: once "cd" arrives the
  // retry yields all four bytes.
  EXPECT_EQ(aStream_Read(stream, buf, 4), aErrNotReady);
  script.add("cd");
  ASSERT_EQ(aStream_Read(stream, buf, 4), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
}

TEST_F(StreamFixture, PushBackKeepsOrderAcrossGrowth) {
  std::vector<uint8_t> bytes(600);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7 + 1);
  // Two pieces, with a read in between, so the ring wraps before it grows.
  ASSERT_EQ(aStream_PushBack(stream, bytes.data(), 300), aErrNone);
  uint8_t first[100];
  ASSERT_EQ(aStream_Read(stream, first, 100), aErrNone);
  ASSERT_EQ(aStream_PushBack(stream, bytes.data() + 300, 300), aErrNone);
  // Pushed-back bytes queue behind those already pending. After reading 100, the remaining 200 and
  // the next 300 fill out[0..500), and this third push lands at out[500..600).
  ASSERT_EQ(aStream_PushBack(stream, bytes.data(), 100), aErrNone);
  std::vector<uint8_t> out(600);
  ASSERT_EQ(aStream_Read(stream, out.data(), out.size()), aErrNone);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 100, first));
  EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.end(), out.begin()));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 100, out.begin() + 500));
  // Push-back bytes come before the source.
  script.add("z");
  uint8_t one = 0;
  ASSERT_EQ(aStream_PushBack(stream, reinterpret_cast<const uint8_t*>("y"), 1), aErrNone);
  ASSERT_EQ(aStream_Read(stream, &one, 1), aErrNone);
  EXPECT_EQ(one, 'y');
}

TEST_F(StreamFixture, WriteUsesPutForOneByteAndWriteForBlocks) {
  const uint8_t data[] = {1, 2, 3};
  // One byte goes through put; the three-byte write goes through write once, so putBytes ends {1,
  // 1, 2, 3}.
  EXPECT_EQ(aStream_Write(stream, data, 1), aErrNone);
  EXPECT_TRUE(script.writes.empty());
  EXPECT_EQ(aStream_Write(stream, data, 3), aErrNone);
  EXPECT_EQ(script.writes, std::vector<size_t>{3});
  EXPECT_EQ(script.putBytes, (std::vector<uint8_t>{1, 1, 2, 3}));
  // Null data with a non-zero length is rejected with aErrParam.
  EXPECT_EQ(aStream_Write(stream, nullptr, 3), aErrParam);
}

TEST(Stream, ModeAndMarkErrors) {
  Script script;
  aStream* in = aStream_Create(sGet, nullptr, nullptr, nullptr, &script);
  aStream* out = aStream_Create(nullptr, sPut, nullptr, nullptr, &script);
  uint8_t b = 0;
  // A stream without put or write cannot be written, and one without get cannot be read: both give
  // aErrMode.
  EXPECT_EQ(aStream_Write(in, &b, 1), aErrMode);
  EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode);
  // Flushing from a stream that cannot read fails the same way.
  EXPECT_EQ(aStream_Flush(out, in), aErrMode);
  EXPECT_EQ(aStream_WaitForInput(out, 0), aErrMode);
  EXPECT_EQ(aStream_Read(nullptr, &b, 1), aErrParam);
  aStream* gone = in;
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
  // Destroy clears the caller's pointer.
  EXPECT_EQ(in, nullptr);
  aStream* none = nullptr;
  // A pointer to null is rejected with aErrParam.
  EXPECT_EQ(aStream_Destroy(&none), aErrParam);
  (void)gone;
  aStream_Destroy(&out);
}

TEST_F(StreamFixture, RecordsWithPartialSeparatorsAndRestart) {
  const uint8_t sep[] = {'\r', '\n'};
  uint8_t buf[32];
  size_t n = 0;
  // A lone '\r' inside the record is data; a record cut by aErrNotReady
  // restarts whole, separator bytes included.
  script.add("a\rb\r");
  script.gap();
  // Cut after "a\rb\r", the record including its partial separator restarts whole on the next
  // call, giving "a\rb".
  EXPECT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep, 2), aErrNotReady);
  script.add("\nnext\r\n");
  ASSERT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep, 2), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "a\rb");
  ASSERT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep, 2), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "next");
  // Self-overlapping separator.
  const uint8_t sep3[] = {'x', 'x', 'y'};
  script.add("axxxy");
  // In "axxxy" the third x breaks the match, but the last two x's still begin the separator, so
  // only one x becomes data: the record is "ax".
  ASSERT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep3, 3), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ax");
  // A null separator or one of length zero is a parameter error.
  EXPECT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, nullptr, 2), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep, 0), aErrParam);
}

TEST_F(StreamFixture, RecordEndsAtEofOrFullBuffer) {
  const uint8_t sep[] = {';'};
  uint8_t buf[3];
  size_t n = 0;
  script.add("abcde;");
  // A full buffer ends the record: "abc" comes back and "de;" stays for the next call.
  ASSERT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep, 1), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "abc");
  script.items.push_back(-2);
  ASSERT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep, 1), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "de");
  // With nothing left before the end the call returns aErrEOF.
  EXPECT_EQ(aStream_ReadRecord(stream, buf, &n, sizeof buf, sep, 1), aErrEOF);
}

TEST_F(StreamFixture, CStringsSplitAtBufferSize) {
  script.add(std::string("abcdefgh") + '\0');
  char buf[5];
  // A buffer of 5 holds four characters and the terminator, so "abcdefgh" comes back in two
  // pieces.
  ASSERT_EQ(aStream_ReadCString(stream, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "abcd");
  ASSERT_EQ(aStream_ReadCString(stream, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "efgh");
  // The terminator of the long string is still there: an empty string.
  ASSERT_EQ(aStream_ReadCString(stream, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "");
  script.add("ok--");
  char rec[16];
  ASSERT_EQ(aStream_ReadCStringRecord(stream, rec, sizeof rec, "--"), aErrNone);
  EXPECT_STREQ(rec, "ok");
  ASSERT_EQ(aStream_WriteCString(stream, "hi"), aErrNone);
  ASSERT_EQ(aStream_WriteCStringRecord(stream, "x", "\r\n"), aErrNone);
  // Both writers send the terminating zero; the record form puts the separator before it: 'x',
  // '\r', '\n', 0.
  EXPECT_EQ(script.putBytes, (std::vector<uint8_t>{'h', 'i', 0, 'x', '\r', '\n', 0}));
}

TEST_F(StreamFixture, WaitForInputAnswersAtOnceWithPushedBackBytes) {
  // No wait procedure: the get answers by itself.
  EXPECT_EQ(aStream_WaitForInput(stream, 1000), aErrNone);
  auto never = [](uint32_t, void*) -> aErr { return aErrNotReady; };
  ASSERT_EQ(aStream_SetWaitProc(stream, never), aErrNone);
  EXPECT_EQ(aStream_WaitForInput(stream, 0), aErrNotReady);
  // Pushed-back bytes satisfy the wait without asking the procedure that always says not ready.
  ASSERT_EQ(aStream_PushBack(stream, reinterpret_cast<const uint8_t*>("q"), 1), aErrNone);
  EXPECT_EQ(aStream_WaitForInput(stream, 1000), aErrNone);
}

TEST(StreamFile, ReadToEofFlushAndErrors) {
  TempDir dir;
  std::string src = dir.path() + "/in.bin", dst = dir.path() + "/out.bin";
  std::string content;
  // 3000 bytes of varied values, zeros included, so the copy tests binary data.
  for (int i = 0; i < 3000; i++) content += char(i * 13);
  std::ofstream(src, std::ios::binary) << content;

  aStream* in = nullptr;
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(src.c_str(), &in), aErrNone);
  ASSERT_EQ(aStream_CreateFileOutput(dst.c_str(), &out), aErrNone);
  uint8_t head[2];
  ASSERT_EQ(aStream_Read(in, head, 2), aErrNone);
  // The two bytes read and pushed back go out first, so the copy matches the source exactly.
  ASSERT_EQ(aStream_PushBack(in, head, 2), aErrNone);  // flushed along with the rest
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);
  // The output stream is destroyed before the copy is read, so everything it wrote is in the file
  // by then.
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
  std::ifstream copied(dst, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), content);

  std::ofstream(src, std::ios::binary) << "ABCDEF";
  ASSERT_EQ(aStream_CreateFileInput(src.c_str(), &in), aErrNone);
  uint8_t buf[4] = {};
  ASSERT_EQ(aStream_Read(in, buf, 4), aErrNone);
  memset(buf, 0, sizeof buf);
  // Only "EF" is left: the read returns aErrEOF, yet those two bytes are still stored in buf.
  EXPECT_EQ(aStream_Read(in, buf, 4), aErrEOF);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "EF");
  aStream_Destroy(&in);

  // A missing file is aErrResource; null arguments below are aErrParam.
  EXPECT_EQ(aStream_CreateFileInput((dir.path() + "/missing").c_str(), &in), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &in), aErrParam);
  EXPECT_EQ(aStream_CreateFileOutput(dst.c_str(), nullptr), aErrParam);
}

}  // namespace
