// TCP socket stream against a real peer on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aStream.h"

namespace {

typedef std::chrono::steady_clock Clock;
long sMsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A listening socket on an ephemeral loopback port.
struct Peer {
  int listener = -1;
  uint16_t port = 0;
  explicit Peer(int receiveBuffer = 0) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(listener); }
  int accept1() { return accept(listener, nullptr, nullptr); }
};

uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

std::string sReadAvailable(aStream* s, size_t want, int waitMs = 1000) {
  std::string got;
  auto t0 = Clock::now();
  while (got.size() < want && sMsSince(t0) < waitMs) {
    uint8_t b;
    aErr err = aStream_Read(s, &b, 1);
    if (err == aErrNone)
      got += char(b);
    else if (err == aErrNotReady)
      aStream_WaitForInput(s, 50);
    else
      break;
  }
  return got;
}

TEST(StreamSocket, RefusedConnectionIsResourceError) {
  uint16_t port;
  {
    Peer closed;
    port = closed.port;
  }
  aStream* s = nullptr;
  EXPECT_EQ(aStream_CreateSocket(sLoopback(), port, &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  Peer p;
  EXPECT_EQ(aStream_CreateSocket(sLoopback(), p.port, nullptr), aErrResource);
}

TEST(StreamSocket, BytesBothWaysAndWaitingWithoutSpinning) {
  Peer p;
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(sLoopback(), p.port, &s), aErrNone);
  int conn = p.accept1();
  ASSERT_GE(conn, 0);
  uint8_t b;
  auto t0 = Clock::now();
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);  // answers at once
  EXPECT_EQ(aStream_WaitForInput(s, 80), aErrNotReady);
  EXPECT_GE(sMsSince(t0), 75);
  ASSERT_EQ(write(conn, "hello", 5), 5);
  t0 = Clock::now();
  EXPECT_EQ(aStream_WaitForInput(s, 2000), aErrNone);
  EXPECT_LT(sMsSince(t0), 1000);
  uint8_t buf[5];
  ASSERT_EQ(aStream_Read(s, buf, 5), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("world"), 5), aErrNone);
  char in[8] = {};
  ASSERT_EQ(read(conn, in, sizeof in), 5);
  EXPECT_STREQ(in, "world");

  // The peer closes: no error, just nothing, and waiting does not spin.
  close(conn);
  aStream_WaitForInput(s, 500);
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  t0 = Clock::now();
  EXPECT_EQ(aStream_WaitForInput(s, 60), aErrNotReady);
  EXPECT_GE(sMsSince(t0), 55);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(StreamSocket, ReconnectsAfterReset) {
  Peer p;
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(sLoopback(), p.port, &s), aErrNone);
  int conn = p.accept1();
  linger reset{1, 0};
  setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(conn);  // sends a reset
  ASSERT_EQ(aStream_WaitForInput(s, 1000), aErrNone);
  uint8_t b;
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  // The stream has connected again; the new connection carries data.
  int again = p.accept1();
  ASSERT_GE(again, 0);
  ASSERT_EQ(write(again, "re", 2), 2);
  EXPECT_EQ(sReadAvailable(s, 2), "re");
  close(again);
  aStream_Destroy(&s);
}

TEST(StreamSocket, PeerThatStopsReadingGivesBusyAfterBoundedRetries) {
  Peer p(4096);
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(sLoopback(), p.port, &s), aErrNone);
  int conn = p.accept1();
  std::vector<uint8_t> block(32u << 20, 0x5A);
  auto t0 = Clock::now();
  EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrBusy);
  long ms = sMsSince(t0);
  EXPECT_GE(ms, 9 * 60 - 10);  // nine pauses of 60 ms between ten attempts
  EXPECT_LT(ms, 5000);
  close(conn);
  aStream_Destroy(&s);
}

// The link engine reads on one thread and writes on another at once.
TEST(StreamSocket, OneReaderAndOneWriterThreadAtOnce) {
  Peer p;
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(sLoopback(), p.port, &s), aErrNone);
  int conn = p.accept1();
  const size_t kTotal = 200 * 30;
  std::thread echo([conn, kTotal] {
    char buf[256];
    size_t done = 0;
    while (done < kTotal) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      if (write(conn, buf, size_t(n)) != n) break;
      done += size_t(n);
    }
  });
  std::string sent;
  for (size_t i = 0; i < kTotal; i++) sent += char(i % 251);
  std::thread writer([&] {
    for (size_t i = 0; i < kTotal; i += 30)
      ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>(sent.data() + i), 30), aErrNone);
  });
  std::string got = sReadAvailable(s, kTotal, 5000);
  writer.join();
  echo.join();
  EXPECT_EQ(got, sent);
  close(conn);
  aStream_Destroy(&s);
}

}  // namespace
