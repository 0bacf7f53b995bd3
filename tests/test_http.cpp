// The HTTP layer and the server requests against the bundled update server
// model on loopback, with real libcurl, TLS and misbehaving servers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "HTTPRequest.h"
#include "Subprocess.h"
#include "UpdateServer.h"
#include "UpdateServerFixture.h"
#include "UpdateServerRequest.h"
#include "base64.h"
#include "FuzzSeedReplay.h"

// Renaming the entry lets the request-head fuzz target link into this binary, where the FuzzSeeds
// and FuzzCampaign tests at the end replay it.
#define LLVMFuzzerTestOneInput FuzzServerRequestOneInput
#include "../fuzz/fuzz_server_request.cpp"
#undef LLVMFuzzerTestOneInput

namespace {
// The serial the fixture folder is laid out for; the tests expect it as the eight uppercase hex
// digits 1234ABCD in folder paths and query values.
const unsigned kSerial = 0x1234ABCD;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Versions 2.9.15 and 2.10.3 make numeric ordering differ from string ordering: the test below
    // expects build 250 as highest, which a plain string comparison would rank below 2.9.15.
    ASSERT_TRUE(AddDeviceBuilds(root.path(), kSerial, {{100, "1.0.0"}, {200, "2.9.15"}, {250, "2.10.3"}}));
    // The trailing newline is expected to be dropped, since GetDeviceJWT's check below compares
    // against the token without it.
    ASSERT_TRUE(WriteWholeFile(root.path() + "/1234ABCD/token.jwt", "eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl\n"));
    // The test below expects fingerprint words 1 2 3 4 to come back as serial 0x00C0FFEE and
    // number 4242.
    ASSERT_TRUE(WriteWholeFile(root.path() + "/fingerprints", "00000001 00000002 00000003 00000004 00C0FFEE 4242\n"));
  }
  // The HTTP layer's test overrides are process-wide, so each is reset here; otherwise a trusted
  // CA, short timeout or small reply cap would leak into the next test.
  void TearDown() override {
    HTTPRequest::SetTestTrustedCA("");
    HTTPRequest::SetTestTimeouts(0, 0);
    HTTPRequest::SetTestMaxReplyBytes(0);
  }

  // Starts a server on the folder; the test fails when it cannot.
  std::unique_ptr<UpdateServer> serve(ServerFault fault = ServerFault::kNone, const std::string& faultOp = "",
                                      const std::string& cert = "", const std::string& key = "") {
    // Each call starts a fresh server on the same root folder, so one test can run several servers
    // with different faults or certificates side by side.
    return StartTestServer(root.path(), fault, faultOp, cert, key);
  }

  // The temporary folder every server in a test serves from; per-device files live under
  // root/<serial>.
  TempDir root;
};

// A raw TCP client on loopback, for requests no HTTP library would send.
int connectLoopback(int port) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by any child process the tests start.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket is closed and -1 returned, so callers only check for a negative
  // descriptor.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

bool sendText(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a send to an already closed peer into an error return instead of SIGPIPE,
  // which would end the whole test process; a short send also counts as failure.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// True when the server closes fd within ms (reading whatever it sends).
bool closedWithin(int fd, int ms) {
  // A 100 ms receive timeout makes each recv return regularly so the loop can check its deadline;
  // EAGAIN, EWOULDBLOCK and EINTR mean nothing happened yet.
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    char buffer[512];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // recv returning 0 is an orderly close and any other error, such as a reset, also counts as
    // closed; data the server sends is read and dropped.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

std::unique_ptr<UpdateServer> startWith(UpdateServerConfig config) {
  ClearProxyEnvironment();
  auto server = std::make_unique<UpdateServer>(config);
  std::string why;
  // A helper that returns a value cannot use gtest's ASSERT macros, so a failed start is only
  // recorded with its reason and the server is returned anyway.
  EXPECT_TRUE(server->Start(&why)) << why;
  return server;
}

std::string decodeImage(const std::string& text) {
  size_t n = 0;
  // The decoded buffer is released with free below; a null result becomes a marker string, so the
  // comparison fails with a readable value.
  unsigned char* bytes = base64_decode(text.data(), text.size(), &n);
  if (!bytes) return "<not base64>";
  std::string result(reinterpret_cast<char*>(bytes), n);
  free(bytes);
  return result;
}
}  // namespace

TEST_F(HttpTest, EveryRequestSendsItsExactQueryAndReadsItsReply) {
  auto server = serve();
  std::string url = server->Url();
  const char* u = url.c_str();

  EXPECT_TRUE(UpdateServerRequest::ping(u));
  std::string build = "x", firmware = "y";
  EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, u));
  EXPECT_EQ(build, "250");  // the highest version, 2.10.3
  EXPECT_EQ(firmware, "vtfw-250");
  std::string image = "stale";
  EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, firmware.c_str(), "200", image, u, true));
  EXPECT_EQ(decodeImage(image), ReadWholeFile(root.path() + "/1234ABCD/200.bird"));
  std::map<std::string, std::string> builds{{"stale", "entry"}};
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, u));
  EXPECT_EQ(builds, (std::map<std::string, std::string>{{"100", "1.0.0"}, {"200", "2.9.15"}, {"250", "2.10.3"}}));
  unsigned fingerprint[4] = {1, 2, 3, 4}, serial = 0, number = 0;
  EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &number, u));
  EXPECT_EQ(serial, 0x00C0FFEEu);
  EXPECT_EQ(number, 4242u);
  std::string token;
  EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, u));
  EXPECT_EQ(token, "eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl");

  // The server records each request target: parameters appear in key order, each followed by '&',
  // and the spaces between fingerprint words are sent as %20.
  EXPECT_EQ(server->Requests(), (std::vector<std::string>{
                                    "/cgi/u?op=hi&rv=2&",
                                    "/cgi/u?op=qu&sn=1234ABCD&",
                                    "/cgi/u?bld=200&fw=vtfw-250&no_cal=true&op=bird&sn=1234ABCD&",
                                    "/cgi/u?op=builds&sn=1234ABCD&",
                                    "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&",
                                    "/cgi/u?json=false&op=ent_jwt&sn=1234ABCD&",
                                }));
}

TEST_F(HttpTest, UnknownDeviceOrBuildIsRefusedByTheServer) {
  auto server = serve();
  std::string url = server->Url();
  std::string build, firmware, image = "stale";
  std::map<std::string, std::string> builds;
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x0BADF00D, build, firmware, url.c_str()));
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x0BADF00D, builds, url.c_str()));
  // Build 42 does not exist; the image is expected to be emptied on failure, not left holding
  // "stale".
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "vtfw-250", "42", image, url.c_str(), false));
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(UpdateServerRequest::LastFailure(), "the server refused the request");
}

TEST_F(HttpTest, QueryInKeyOrderAndNoQuestionMarkWithoutParameters) {
  auto server = serve();
  std::map<std::string, std::string> params{{"sn", "1"}, {"op", "hi"}};
  HTTPResponse r = HTTPRequest::GET(server->Url().c_str(), params);
  EXPECT_EQ(std::string(r.get_request()), server->Url() + "?op=hi&sn=1&");
  EXPECT_EQ(r.get_status(), 200);
  std::map<std::string, std::string> none;
  HTTPResponse bare = HTTPRequest::GET(server->Url().c_str(), none);
  // With no parameters the URL is sent unchanged, with no '?' added, as the recorded target
  // "/cgi/u" confirms.
  EXPECT_EQ(std::string(bare.get_request()), server->Url());
  EXPECT_EQ(server->Requests().back(), "/cgi/u");
}

TEST_F(HttpTest, HttpErrorStatusesComeBackWithTheirBodyAndFailTheRequest) {
  struct Case {
    ServerFault fault;
    long status;
  } cases[] = {{ServerFault::kNotFound, 404}, {ServerFault::kRedirect, 302}};
  for (const Case& c : cases) {
    auto server = serve(c.fault);
    std::map<std::string, std::string> params{{"op", "hi"}, {"rv", "2"}};
    HTTPResponse r = HTTPRequest::GET(server->Url().c_str(), params);
    EXPECT_EQ(r.get_status(), c.status);
    EXPECT_STREQ(r.get_response(), "ok\n");
    EXPECT_FALSE(UpdateServerRequest::ping(server->Url().c_str())) << "an \"ok\" body with status " << c.status;
    // Each server sees exactly two requests, the direct GET and the ping; a followed redirect
    // would add a third.
    EXPECT_EQ(server->Requests().size(), 2u) << "a redirect is not followed";
  }
}

TEST_F(HttpTest, NonOkFirstLineFails) {
  auto server = serve(ServerFault::kNotOk);
  EXPECT_FALSE(UpdateServerRequest::ping(server->Url().c_str()));
  EXPECT_EQ(UpdateServerRequest::LastFailure(), "the server refused the request");
}

TEST_F(HttpTest, BodyInManyChunksArrivesWholeAndInOrder) {
  // A larger image so the reply is split into many pieces.
  ASSERT_TRUE(WriteTestImage(root.path() + "/1234ABCD/300.bird", 300, "3.0.0", kSerial, 40000));
  auto server = serve(ServerFault::kChunked);
  std::string image;
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "vtfw-300", "300", image, server->Url().c_str(), false));
  EXPECT_EQ(decodeImage(image), ReadWholeFile(root.path() + "/1234ABCD/300.bird"));
}

// A reply larger than any image can need is refused, whether its size is
// announced (Content-Length) or only shows as it arrives (chunked).
TEST_F(HttpTest, OversizedReplyIsRefusedBeforeItIsAllHeld) {
  // The real limit fits the largest image the reader accepts, base64-encoded.
  EXPECT_GE(HTTPRequest::MaxReplyBytes(), (BirdFile::kMaxFileSize + 2) / 3 * 4 + 3);
  EXPECT_LT(HTTPRequest::MaxReplyBytes(), BirdFile::kMaxFileSize * 2);

  ASSERT_TRUE(WriteTestImage(root.path() + "/1234ABCD/300.bird", 300, "3.0.0", kSerial, 40000));
  // The test expects a 20000-byte cap to refuse the base64 reply for build 300 while still
  // admitting the one for build 100.
  HTTPRequest::SetTestMaxReplyBytes(20000);
  for (ServerFault fault : {ServerFault::kNone, ServerFault::kChunked}) {
    // Tags failures with the fault's enum number so the plain and chunked rounds can be told
    // apart.
    SCOPED_TRACE(static_cast<int>(fault));
    // Passing "bird" as the fault op limits the fault to that op, leaving other requests normal.
    auto server = serve(fault, "bird");
    std::string image;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "vtfw-300", "300", image, server->Url().c_str(), false));
    EXPECT_TRUE(image.empty());
    EXPECT_NE(UpdateServerRequest::LastFailure().find("larger than 20000 bytes"), std::string::npos)
        << UpdateServerRequest::LastFailure();
    // Replies within the limit still arrive.
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "vtfw-100", "100", image, server->Url().c_str(), false));
    EXPECT_EQ(decodeImage(image), ReadWholeFile(root.path() + "/1234ABCD/100.bird"));
  }
}

TEST_F(HttpTest, SlowServerStillAnswers) {
  auto server = serve(ServerFault::kSlow);
  EXPECT_TRUE(UpdateServerRequest::ping(server->Url().c_str()));
}

TEST_F(HttpTest, ConnectionClosedMidBodyIsAFailure) {
  auto server = serve(ServerFault::kCloseMidBody, "bird");
  std::map<std::string, std::string> params{{"op", "bird"}, {"sn", "1234ABCD"}, {"bld", "250"}};
  // The raw HTTP layer reports a cut body by throwing runtime_error, while GetBuild turns the same
  // failure into false with an empty image.
  EXPECT_THROW(HTTPRequest::GET(server->Url().c_str(), params), std::runtime_error);
  std::string image;
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "vtfw-250", "250", image, server->Url().c_str(), false));
  EXPECT_TRUE(image.empty());
  EXPECT_TRUE(UpdateServerRequest::ping(server->Url().c_str())) << "only the bird op misbehaves";
}

TEST_F(HttpTest, HangingServerIsGivenUpOnInBoundedTime) {
  // Short test timeouts keep the hanging ping well inside the 10 s bound checked below.
  HTTPRequest::SetTestTimeouts(2, 1);
  auto server = serve(ServerFault::kHang);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(UpdateServerRequest::ping(server->Url().c_str()));
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0);
  // "imeout" matches both "Timeout" and "timeout" in the failure text.
  EXPECT_NE(UpdateServerRequest::LastFailure().find("imeout"), std::string::npos) << UpdateServerRequest::LastFailure();
}

TEST_F(HttpTest, UnreachableServerFailsWithLibcurlsReason) {
  int port;
  {
    auto server = serve();
    port = server->Port();
  }  // stopped: nothing listens there now
  // The port came from a server already destroyed, so nothing listens on it and the connect is
  // expected to be refused with libcurl's reason in the exception.
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
  std::map<std::string, std::string> params{{"op", "hi"}};
  try {
    HTTPRequest::GET(url.c_str(), params);
    ADD_FAILURE() << "no error for a closed port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
}

TEST_F(HttpTest, HttpsVerifiesTheServerCertificate) {
  TempDir certDir;
  TestCertificates certs = MakeTestCertificates(certDir.path());
  ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";

  auto trusted = serve(ServerFault::kNone, "", certs.serverCert, certs.serverKey);
  // rfind with position 0 is a prefix check: the server must be serving HTTPS.
  ASSERT_EQ(trusted->Url().rfind("https://", 0), 0u);
  // Unknown authority: refused.
  EXPECT_FALSE(UpdateServerRequest::ping(trusted->Url().c_str()));
  EXPECT_NE(UpdateServerRequest::LastFailure().find("certificate"), std::string::npos)
      << UpdateServerRequest::LastFailure();
  // The test authority trusted: the same server is accepted.
  HTTPRequest::SetTestTrustedCA(certs.caCert);
  EXPECT_TRUE(UpdateServerRequest::ping(trusted->Url().c_str())) << UpdateServerRequest::LastFailure();
  std::string token;
  EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, trusted->Url().c_str()));

  // A self-signed certificate stays refused even with the test authority.
  auto self = serve(ServerFault::kNone, "", certs.selfCert, certs.selfKey);
  // Trusting the test CA does not extend to a certificate that authority did not sign.
  EXPECT_FALSE(UpdateServerRequest::ping(self->Url().c_str()));
  EXPECT_NE(UpdateServerRequest::LastFailure().find("certificate"), std::string::npos)
      << UpdateServerRequest::LastFailure();
  // The host name is checked too: the authority's certificate names 127.0.0.1.
  std::string byName = "https://localhost:" + std::to_string(trusted->Port()) + "/cgi/u";
  // Same server, trusted authority, but the name localhost is not in the certificate, so
  // verification fails on the host name.
  EXPECT_FALSE(UpdateServerRequest::ping(byName.c_str()));
  EXPECT_NE(UpdateServerRequest::LastFailure().find("certificate"), std::string::npos)
      << UpdateServerRequest::LastFailure();
}

// Ten clients that send their request head one line at a time, a line every
// 200 ms, never finishing it: a normal request is served while they are
// connected, and each of them is closed once the head deadline has passed.
TEST_F(HttpTest, SlowHeadClientsDoNotStallTheServer) {
  UpdateServerConfig config;
  config.root = root.path();
  // The slow clients never finish their heads, so the server should close each about 3 s after its
  // deadline starts; closedWithin below allows 5 s.
  config.headTimeoutMs = 3000;
  auto server = startWith(config);
  // 2 s client timeouts make the ping fail if the server only answered after dropping the slow
  // clients at 3 s.
  HTTPRequest::SetTestTimeouts(2, 2);

  std::vector<int> slow;
  for (int i = 0; i < 10; ++i) {
    int fd = connectLoopback(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\n"));
    slow.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // 40 rounds of 200 ms cap the trickle at 8 seconds; stop ends it early once the checks are
    // done.
    for (int round = 0; round < 40 && !stop; ++round) {  // at most 8 seconds
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (int fd : slow) sendText(fd, "X-Slow: 1\r\n");
    }
  });
  // All ten are being served before the normal request comes.
  auto held = [&] { return server->OpenConnections() == slow.size(); };
  // Polls up to 500 × 10 ms = 5 s for the server to report all ten connections open before the
  // normal request is sent.
  for (int i = 0; i < 500 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held()) << server->OpenConnections() << " slow clients are being served";

  EXPECT_TRUE(UpdateServerRequest::ping(server->Url().c_str())) << UpdateServerRequest::LastFailure();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Still open, every one: the request did not wait for them to go.
  int open = 0;
  for (int fd : slow) {
    char c;
    // A peek that fails with EAGAIN means the connection is open with nothing to read; a 0 return
    // or data would mean it was closed or answered.
    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  EXPECT_EQ(open, 10) << "served only after " << seconds << " s, once slow clients were dropped";

  // The trickle keeps sending header lines meanwhile, so only the head deadline, not idleness, can
  // close these connections.
  for (int fd : slow) EXPECT_TRUE(closedWithin(fd, 5000)) << "a slow client outlived the head deadline";
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
  // Only the ping completes a head, so it is the only request recorded.
  EXPECT_EQ(server->Requests().size(), 1u) << "no unfinished head counts as a request";
}

// A request whose answer never comes (here a hung reply) ends with the
// whole-request deadline.
TEST_F(HttpTest, WholeRequestDeadlineEndsAHeldConnection) {
  UpdateServerConfig config;
  config.root = root.path();
  config.fault = ServerFault::kHang;
  // A 1000 ms whole-request deadline should close the hung connection well inside the 5 s bound
  // checked below.
  config.requestTimeoutMs = 1000;
  auto server = startWith(config);
  int fd = connectLoopback(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, "GET /cgi/u?op=hi HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithin(fd, 8000));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  close(fd);
}

// Serial numbers and builds that are not exactly what the folder layout
// allows never reach the file system.
TEST_F(HttpTest, HostileSerialAndBuildValuesAreRefused) {
  // A copy of a real image at the root gives a path escape something to serve, so any case that
  // reached it would answer "ok" with image data instead of an error.
  ASSERT_TRUE(WriteWholeFile(root.path() + "/secret.bird", ReadWholeFile(root.path() + "/1234ABCD/250.bird")));
  auto server = serve();
  struct Case {
    const char* sn;
    const char* bld;
  } cases[] = {
      {"../1234ABCD", "250"},  {"1234ABC", "250"},       {"1234ABCDE", "250"},    {"1234ABC/", "250"},
      {"%2E%2E%2F1234ABCD", "250"}, {"", "250"},
      {"1234ABCD", "../secret"}, {"1234ABCD", "..%2Fsecret"}, {"1234ABCD", "250/../250"},
      {"1234ABCD", "-250"},    {"1234ABCD", "+250"},      {"1234ABCD", "0xFA"},   {"1234ABCD", "250.bird"},
      {"1234ABCD", ""},        {"1234ABCD", "99999999999999999999999"}, {"1234ABCD", "0250"},
      {"1234ABCD", "%32%35%30%00"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> params{{"op", "bird"}, {"sn", c.sn}, {"bld", c.bld}, {"fw", "x"}};
    HTTPResponse r = HTTPRequest::GET(server->Url().c_str(), params);
    // Refusals come back as status 200 with a body starting "error: ", not as an HTTP error
    // status.
    EXPECT_EQ(r.get_status(), 200) << c.sn << " " << c.bld;
    EXPECT_EQ(std::string(r.get_response()).rfind("error: ", 0), 0u)
        << "sn=" << c.sn << " bld=" << c.bld << " got: " << std::string(r.get_response()).substr(0, 40);
  }
  // The same request with proper values is served.
  std::map<std::string, std::string> good{{"op", "bird"}, {"sn", "1234abcd"}, {"bld", "250"}, {"fw", "x"}};
  EXPECT_EQ(std::string(HTTPRequest::GET(server->Url().c_str(), good).get_response()).rfind("ok\n", 0), 0u);
}

// Request targets reach the server's log with their control bytes escaped.
TEST_F(HttpTest, ServerLogShowsRequestTargetsEscaped) {
  TempDir logDir;
  std::string logPath = logDir.path() + "/server.log";
  FILE* log = fopen(logPath.c_str(), "w");
  ASSERT_NE(log, nullptr);
  UpdateServerConfig config;
  config.root = root.path();
  config.log = log;
  auto server = startWith(config);
  int fd = connectLoopback(server->Port());
  ASSERT_GE(fd, 0);
  // The target carries terminal control sequences and a bell byte, which the log must not pass
  // through raw.
  ASSERT_TRUE(sendText(fd, "GET /cgi/u?op=\x1b[2J\x1b]0;owned\x07 HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(closedWithin(fd, 5000));
  close(fd);
  // Stopping the server before fclose ensures its log writes are done before the file is closed
  // and read back.
  server->Stop();
  fclose(log);
  std::string lines = ReadWholeFile(logPath);
  // Control bytes are expected as \x followed by two uppercase hex digits, with the reply status
  // after the arrow.
  EXPECT_NE(lines.find("GET /cgi/u?op=\\x1B[2J\\x1B]0;owned\\x07 -> 200"), std::string::npos) << lines;
  EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
  EXPECT_EQ(lines.find('\x07'), std::string::npos) << lines;
}

// The request-head fuzz target's own checks over its seeds and mutations.
TEST(FuzzSeeds, ServerRequestHead) { fuzz_replay::Replay("fuzz_server_request", FuzzServerRequestOneInput); }
// Replays the inputs the fuzz campaign kept for the request-head target through the same entry.
TEST(FuzzCampaign, ServerRequestHead) { fuzz_replay::ReplayCampaign("fuzz_server_request", FuzzServerRequestOneInput); }
