// TCP socket stream against a real peer on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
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
  // The next connection, or -1 when none comes within timeoutMs.
  int acceptWithin(int timeoutMs) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 ? accept1() : -1;
  }
};

// Reads what arrives on a peer's connection until want bytes came or the
// time ran out.
std::string sPeerRead(int conn, size_t want, int waitMs = 2000) {
  std::string got;
  auto t0 = Clock::now();
  while (got.size() < want && sMsSince(t0) < waitMs) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    char buf[64];
    ssize_t n = read(conn, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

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

// The cause stays visible: a refused connect is a connection error, not a
// lack of resources. (No route and no answer: test_net_connect.cpp.)
TEST(StreamSocket, RefusedConnectionIsConnectionError) {
  uint16_t port;
  {
    Peer closed;
    port = closed.port;
  }
  aStream* s = nullptr;
  EXPECT_EQ(aStream_CreateSocket(sLoopback(), port, &s), aErrConnection);
  EXPECT_EQ(s, nullptr);
  Peer p;
  EXPECT_EQ(aStream_CreateSocket(sLoopback(), p.port, nullptr), aErrParam);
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
  // Ten attempts after the last one that moved bytes, the first of them that
  // one: at least eight pauses of 60 ms (the kernel may take more bytes
  // after a pause, which starts the count again).
  EXPECT_GE(ms, 8 * 60 - 10);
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

// The link engine's receive thread sits in the stream's wait (poll) or get
// (recv) while its send thread writes. When the device drops the connection,
// either thread may find out first and connect again; the other must never
// be left inside a system call on a descriptor that is being closed (whose
// number the next socket may take over). Run under ThreadSanitizer, which
// checks the descriptor's use against its close.
TEST(StreamSocket, ReaderBlockedWhileThePeerDropsAndTheWriterReconnects) {
  Peer p;
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(sLoopback(), p.port, &s), aErrNone);
  int conn = p.accept1();
  ASSERT_GE(conn, 0);

  std::mutex m;
  std::string received;
  std::vector<aErr> errors;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      uint8_t b;
      aErr err = aStream_Read(s, &b, 1);
      if (err == aErrNone) {
        std::lock_guard<std::mutex> g(m);
        received += char(b);
      } else if (err == aErrNotReady) {
        aStream_WaitForInput(s, 2000);
      } else {
        std::lock_guard<std::mutex> g(m);
        errors.push_back(err);
      }
    }
  });
  auto waitReceived = [&](char c, int ms) {
    auto t0 = Clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (received.find(c) != std::string::npos) return true;
      }
      if (sMsSince(t0) >= ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  // The peer resets the connection and the writer writes at once: reader
  // and writer race to connect again, and exactly one new connection is made.
  const int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the reader block again
    linger reset{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(conn);
    ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("w"), 1), aErrNone) << round;
    conn = p.acceptWithin(2000);
    ASSERT_GE(conn, 0) << round;
    EXPECT_EQ(sPeerRead(conn, 1), "w") << "the write went out on the new connection, round " << round;
    char mark = char('A' + round);
    ASSERT_EQ(write(conn, &mark, 1), 1);
    EXPECT_TRUE(waitReceived(mark, 2000)) << "the reader goes on with the new connection, round " << round;
  }
  EXPECT_EQ(p.acceptWithin(0), -1) << "no second connection for one drop";

  // The peer closes in order: the reader sees the end and waits; the next
  // write connects again and wakes it long before its 2 s wait is over.
  close(conn);
  auto t0 = Clock::now();
  while (!aStream_PeerClosed(s) && sMsSince(t0) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(aStream_PeerClosed(s));
  ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("y"), 1), aErrNone);
  EXPECT_FALSE(aStream_PeerClosed(s));
  conn = p.acceptWithin(2000);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(sPeerRead(conn, 1), "y") << "nothing is sent into the closed connection";
  ASSERT_EQ(write(conn, "z", 1), 1);
  t0 = Clock::now();
  EXPECT_TRUE(waitReceived('z', 1000));
  EXPECT_LT(sMsSince(t0), 1000);

  stop = true;
  shutdown(conn, SHUT_RDWR);  // ends the reader's wait
  reader.join();
  EXPECT_TRUE(errors.empty()) << "first error " << (errors.empty() ? 0 : errors[0]);
  close(conn);
  aStream_Destroy(&s);
}

}  // namespace
