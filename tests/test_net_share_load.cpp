// The link server under load and faults: 32 clients with 1,000 requests each
// (fewer under ThreadSanitizer) mixing UEI gets, byte transfers both ways and
// streams through one server to one simulated device. Every client checks
// that each reply is exactly the answer to its own request and that nothing
// else arrives; a tenth of the clients are destroyed in the middle of a byte
// transfer. Runs in a network namespace of its own (the server answers
// loopback multicast discovery).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ShareSimFixture.h"
#include "aLinkTestSeam.h"
#include "aLinkTable.h"
#include "aServer.h"
#include "aUEIPacket.h"

namespace {

#if defined(__SANITIZE_THREAD__)
const int kDefaultRequests = 60;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const int kDefaultRequests = 60;
#else
const int kDefaultRequests = 1000;
#endif
#else
const int kDefaultRequests = 1000;
#endif
// VT_SHARE_REQUESTS overrides the count, for a quick look by hand.
const int kRequests = getenv("VT_SHARE_REQUESTS") ? atoi(getenv("VT_SHARE_REQUESTS")) : kDefaultRequests;
const int kClients = 32;
const uint64_t kReplyMs = 5000;

struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> lost{0};
  std::atomic<int> wrong{0};
  std::atomic<int> streamsWhereNotAsked{0};
  std::atomic<int> streams{0};
  std::vector<std::string> faults;
  std::mutex lock;
  void fault(int client, int i, const std::string& what) {
    std::lock_guard<std::mutex> g(lock);
    if (faults.size() < 20) faults.push_back("client " + std::to_string(client) + " #" + std::to_string(i) + ": " + what);
  }
};

// The next packet that is not a stream sample, within kReplyMs however many
// stream samples keep coming; stream samples are counted.
aPacket* NextReply(uint32_t id, bool streaming, Tally* tally) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
  while (std::chrono::steady_clock::now() < deadline) {
    aPacket* p = aLink_AwaitPacket(id, 100);
    if (!p) continue;
    if (!aUEI_isStreamPacket(p)) return p;
    if (streaming) tally->streams++;
    else tally->streamsWhereNotAsked++;
    aPacket_Destroy(&p);
  }
  return nullptr;
}

std::string Describe(const aPacket* p) {
  std::string s = "addr " + std::to_string(p->address) + " [";
  for (int i = 0; i < p->dataSize; ++i) s += std::to_string(p->data[i]) + " ";
  return s + "]";
}

// One request of kind (i % 10) and its check: 0-5 a tagged get, 6-7 a byte
// get (one or two reply packets), 8 a byte set (two request packets, one reply), 9
// a tagged get with a subindex byte the device refuses (an error reply).
bool OneRequest(uint32_t id, int client, int i, bool streaming, Tally* tally) {
  uint8_t tag = uint8_t(client & 0x1F);
  int kind = i % 10;
  if (kind <= 5 || kind == 9) {
    std::vector<uint8_t> get = TaggedGet(tag);
    if (kind == 9) get.push_back(7);
    if (PutPacket(id, 4, get) != aErrNone) return false;
    PacketPtr r(NextReply(id, streaming, tally));
    if (!r) {
      tally->lost++;
      tally->fault(client, i, "no reply to get");
      return false;
    }
    if (ReplyTag(r.p) != tag) {
      tally->wrong++;
      tally->fault(client, i, "get answered with " + Describe(r.p));
      return false;
    }
    return true;
  }
  if (kind <= 7) {
    // The name, in as many packets as it takes (one or two): numbered in
    // order, all but the last with the continue flag.
    if (PutPacket(id, 4, {3, 0x40 | 32, 0x20}) != aErrNone) return false;
    for (uint8_t sequence = 0; sequence < 3; ++sequence) {
      PacketPtr r(NextReply(id, streaming, tally));
      if (!r) {
        tally->lost++;
        tally->fault(client, i, "byte get incomplete");
        return false;
      }
      if (r->dataSize < 4 || r->data[0] != 3 || r->data[1] != 32 || r->data[2] != 0 ||
          aUEI_getBytesSequence(r.p) != sequence) {
        tally->wrong++;
        tally->fault(client, i, "byte get answered with " + Describe(r.p));
        return false;
      }
      if (!aUEI_getBytesContinue(r.p)) return true;
    }
    tally->wrong++;
    tally->fault(client, i, "byte get of more than two packets");
    return false;
  }
  char text[64];  // the name field takes the first 32 characters
  snprintf(text, sizeof text, "share load client %02d request %05d", client, i);
  for (const auto& packet : NameSetPackets(std::string(text, 32)))
    if (PutPacket(id, 4, packet) != aErrNone) return false;
  PacketPtr r(NextReply(id, streaming, tally));
  if (!r) {
    tally->lost++;
    tally->fault(client, i, "no reply to byte set");
    return false;
  }
  // A set reply without the error flag: the device got the packets of this
  // transfer back to back (interleaved ones would be refused).
  bool good = r->dataSize == 3 && r->data[0] == 3 && r->data[1] == (0xC0 | 32) && r->data[2] == 0;
  if (!good) {
    tally->wrong++;
    tally->fault(client, i, "byte set answered with " + Describe(r.p));
  }
  return good;
}

class ShareLoad : public ShareServerTest {};

TEST_F(ShareLoad, ThirtyTwoClientsGetOnlyTheirOwnRepliesWhileATenthDieMidTransfer) {
  Tally tally;
  std::vector<uint32_t> ids(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    ids[c] = aLink_CreateClient(share.address(), share.port(), 0);
    ASSERT_NE(ids[c], 0u);
  }
  // Every eighth client takes streams; clients 5, 15 and 25 die mid transfer.
  auto streaming = [](int c) { return c % 8 == 0; };
  auto dies = [](int c) { return c == 5 || c == 15 || c == 25; };
  std::atomic<int> dead{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      uint32_t id = ids[c];
      bool streams = streaming(c);
      if (streams) {
        // Stream enable of sensor option 1 (module 4, command 30, option 1, index 0).
        PutPacket(id, 4, {0x5D, 0x81, 0x20, 4, 30, 1, 0});
        PacketPtr ack(NextReply(id, true, &tally));
        if (!ack || ack->data[0] != 0x5D) tally.fault(c, -1, "stream enable not answered");
      }
      int stopAt = dies(c) ? kRequests / 3 : kRequests;
      for (int i = 0; i < stopAt; ++i)
        if (OneRequest(id, c, i, streams, &tally)) tally.ok++;
      if (dies(c)) {
        // The first packet of a byte set, and gone.
        PutPacket(id, 4, NameSetPackets(std::string(30, 'd'))[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        aLink_Destroy(&ids[c]);
        dead++;
        return;
      }
      // Nothing else may be waiting: no duplicate or misrouted reply.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (aPacket* p = aLink_GetPacket(id)) {
        if (!aUEI_isStreamPacket(p)) {
          tally.wrong++;
          tally.fault(c, kRequests, "left over " + Describe(p));
        } else if (!streams) {
          tally.streamsWhereNotAsked++;
        }
        aPacket_Destroy(&p);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& f : tally.faults) ADD_FAILURE() << f;
  int expected = (kClients - 3) * kRequests + 3 * (kRequests / 3);
  EXPECT_EQ(tally.ok, expected);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_EQ(tally.streamsWhereNotAsked, 0);
  EXPECT_GT(tally.streams, 0);
  EXPECT_EQ(dead, 3);

  // The server kept running; the dead clients' half transfers are freed.
  uint32_t pools = 99, streamClients = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    aServer_GetClientState(server, &pools, &streamClients);
    if (pools == 0) break;
    // Other clients' traffic ages the pools; so does time.
    PutPacket(share.clientId, 4, TaggedGet(0));
    PacketPtr r(aLink_AwaitPacket(share.clientId, kReplyMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pools, 0u);
  EXPECT_EQ(streamClients, uint32_t(kClients / 8));
  for (int c = 0; c < kClients; ++c) {
    if (!ids[c]) continue;
    if (streaming(c)) PutPacket(ids[c], 4, {0x5D, 0x82, 0x20, 4, 30, 255, 0});
  }
  // Clients that went away are forgotten as stream receivers once a batch
  // cannot reach them.
  for (int c = 0; c < kClients; ++c)
    if (ids[c]) aLink_Destroy(&ids[c]);
  PutPacket(share.clientId, 4, {0x5D, 0x81, 0x20, 4, 30, 1, 0});
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    aServer_GetClientState(server, nullptr, &streamClients);
    if (streamClients == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(streamClients, 1u);
  PutPacket(share.clientId, 4, {0x5D, 0x82, 0x20, 4, 30, 255, 0});
}

// A client process killed outright (no clean close of anything) in the
// middle of a byte transfer, with streams enabled: the server keeps serving,
// and frees the transfer it held and forgets it as a stream receiver.
// The child is forked before this process starts any ZeroMQ thread (ctest
// runs each test in a process of its own).
TEST(ShareKill, AClientProcessKilledMidTransferIsForgotten) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    uint32_t where[2] = {0, 0};  // address, port
    if (read(toChild[0], where, sizeof where) != ssize_t(sizeof where)) _exit(1);
    uint32_t id = aLink_CreateClient(where[0], uint16_t(where[1]), 0);
    if (!id) _exit(2);
    PutPacket(id, 4, {0x5D, 0x81, 0x20, 4, 30, 1, 0});
    PacketPtr ack(aLink_AwaitPacket(id, kReplyMs));
    PutPacket(id, 4, NameSetPackets(std::string(30, 'k'))[0]);
    char done = ack ? 'y' : 'n';
    if (write(fromChild[1], &done, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  close(toChild[0]);
  close(fromChild[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{child};
  ShareSim share;
  std::string why;
  ASSERT_TRUE(share.start(&why)) << why;
  aServer* server = aLinkTestSeam_GetServer(share.deviceId());
  ASSERT_NE(server, nullptr);
  uint32_t where[2] = {share.address(), share.port()};
  ASSERT_EQ(write(toChild[1], where, sizeof where), ssize_t(sizeof where));
  pollfd ready{fromChild[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the child client never got going";
  char done = 0;
  ASSERT_EQ(read(fromChild[0], &done, 1), 1);
  EXPECT_EQ(done, 'y') << "the child's stream enable was not answered";
  // The server holds the child's half transfer and streams to it.
  uint32_t pools = 0, streamClients = 0;
  for (int i = 0; i < 200 && pools == 0; ++i) {
    aServer_GetClientState(server, &pools, &streamClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pools, 1u);
  ASSERT_EQ(streamClients, 1u);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  reap.pid = -1;

  // The others are served, with their own replies only; this client's own
  // stream makes the server try the dead one, and forget it.
  Tally tally;
  PutPacket(share.clientId, 4, {0x5D, 0x81, 0x20, 4, 30, 1, 0});
  PacketPtr ack(NextReply(share.clientId, true, &tally));
  ASSERT_TRUE(ack);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int answered = 0, asked = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    aServer_GetClientState(server, &pools, &streamClients);
    if (pools == 0 && streamClients == 1 && asked >= 20) break;
    uint8_t tag = uint8_t(asked++ % 32);
    PutPacket(share.clientId, 4, TaggedGet(tag));
    PacketPtr r(NextReply(share.clientId, true, &tally));
    if (r && ReplyTag(r.p) == tag) answered++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answered, asked);
  EXPECT_EQ(pools, 0u);
  EXPECT_EQ(streamClients, 1u);
  PutPacket(share.clientId, 4, {0x5D, 0x82, 0x20, 4, 30, 255, 0});
}

}  // namespace
