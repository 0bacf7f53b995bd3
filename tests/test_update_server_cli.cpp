// -B, -G, -J and -L through the real updater executable against the bundled
// update server on loopback. The store is always a temporary folder (-i).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Subprocess.h"
#include "UpdateServer.h"
#include "UpdateServerFixture.h"
#include "Updater.h"

namespace fs = std::filesystem;

namespace {
// The same serial number in two forms; the text form is the folder name on the server and in the
// store.
const unsigned kSerial = 0x1234ABCD;
const char kSerialText[] = "1234ABCD";

// root is the server's content folder and store is the updater's -i folder; both are new temporary
// folders for every test.
class UpdaterCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three builds; 250 is the highest number, so a download without -b picks it, and its version
    // 2.10.3 checks that versions are not sorted as text.
    ASSERT_TRUE(AddDeviceBuilds(root.path(), kSerial, {{100, "1.0.0"}, {200, "2.9.15"}, {250, "2.10.3"}}));
    // The token is served as stored; DeviceTokenIsPrinted expects exactly this text, newline
    // included, on standard output.
    ASSERT_TRUE(WriteWholeFile(root.path() + "/1234ABCD/token.jwt", "eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl\n"));
  }

  // Assigning a new server destroys the one held before; tests that serve more than once stop the
  // previous one first.
  void serve(ServerFault fault = ServerFault::kNone, const std::string& faultOp = "", const std::string& cert = "",
             const std::string& key = "") {
    server = StartTestServer(root.path(), fault, faultOp, cert, key);
  }

  // updater -u 127.0.0.1:PORT -i STORE args...
  RunResult updater(std::vector<std::string> args, const std::string& serverArg = "") {
    // An empty serverArg means the running server's loopback address; a given one is used when
    // that server has been stopped or has to be reached by its full URL.
    return RunUpdaterWithServer(serverArg.empty() ? LoopbackAddress(*server) : serverArg, store.path(), args);
  }

  std::string deviceFolder() const { return store.path() + "/updater/" + kSerialText; }
  std::string settings() const { return ReadWholeFile(deviceFolder() + "/.settings"); }
  // Names in the device folder (hidden ones included), sorted.
  std::vector<std::string> deviceFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing folder give an empty list instead of throwing.
    for (fs::directory_iterator it(deviceFolder(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir root;
  TempDir store;
  std::unique_ptr<UpdateServer> server;
};

// Records messages and the spinner's turns.
class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  // Counts the turns while active and notes the final erase; every call, turning or erasing, must
  // carry the label "Downloading".
  void update_spinner(bool active, const char* label) override {
    if (active) spins++;
    else erased = true;
    EXPECT_STREQ(label, "Downloading");
  }
  void info_message(const char* text) override { info += std::string(text) + "\n"; }
  void error_message(const char* text) override { errors += std::string(text) + "\n"; }
  int spins = 0;
  bool erased = false;
  std::string info, errors;
};

// Position of text in out, failing the test when it is missing.
size_t at(const std::string& out, const std::string& text) {
  // Still returns npos after recording the failure, so a position comparison built on it fails as
  // well.
  size_t p = out.find(text);
  EXPECT_NE(p, std::string::npos) << "missing [" << text << "] in:\n" << out;
  return p;
}
}  // namespace

TEST_F(UpdaterCliTest, ListBuildsShowsTheServersBuildsNewestFirst) {
  serve();
  RunResult r = updater({"-B", "-d", kSerialText});
  EXPECT_EQ(r.status, 0) << r.err;
  // The trailing space makes each number match as a build entry rather than inside another number
  // or version.
  size_t b250 = at(r.out, "250 "), b200 = at(r.out, "200 "), b100 = at(r.out, "100 ");
  EXPECT_LT(b250, b200);
  EXPECT_LT(b200, b100);
  at(r.out, "2.10.3");
  // Exactly the handshake (rv=2) and then the build list: nothing else is asked for; query
  // parameters arrive sorted, each ending in "&".
  EXPECT_EQ(server->Requests(), (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=1234ABCD&"}));
}

TEST_F(UpdaterCliTest, GetLatestStoresTheImageAndRecordsItThenListLocalShowsIt) {
  serve();
  RunResult r = updater({"-G", "-d", kSerialText});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  at(r.out, "Retrieving build 250");
  at(r.out, "Build 250 is valid");
  // Standard output is a pipe here, so no carriage-return spinner frames are written.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no spinner when standard output is not a terminal";
  EXPECT_EQ(ReadWholeFile(deviceFolder() + "/250.bird"), ReadWholeFile(root.path() + "/1234ABCD/250.bird"));
  // Exactly the settings file and the image: nothing partial or temporary is left beside them.
  EXPECT_EQ(deviceFiles(), (std::vector<std::string>{".settings", "250.bird"}));
  std::string s = settings();
  at(s, "LATEST_DOWNLOAD=250.bird\n");
  at(s, "LAST_DOWNLOAD_DATE=");
  // The order is handshake, check, build list, download; the download names fw=vtfw-250, the
  // newest listed build.
  EXPECT_EQ(server->Requests(), (std::vector<std::string>{
                                    "/cgi/u?op=hi&rv=2&",
                                    "/cgi/u?op=qu&sn=1234ABCD&",
                                    "/cgi/u?op=builds&sn=1234ABCD&",
                                    "/cgi/u?bld=250&fw=vtfw-250&no_cal=false&op=bird&sn=1234ABCD&",
                                }));

  RunResult local = updater({"-L", "-d", kSerialText});
  EXPECT_EQ(local.status, 0) << local.err;
  at(local.out, "250");
  at(local.out, "2.10.3");
}

TEST_F(UpdaterCliTest, GetGivenBuild) {
  serve();
  RunResult r = updater({"-G", "-d", kSerialText, "-b", "200"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  at(r.out, "Retrieving firmware build 200");
  EXPECT_EQ(ReadWholeFile(deviceFolder() + "/200.bird"), ReadWholeFile(root.path() + "/1234ABCD/200.bird"));
  at(settings(), "LATEST_DOWNLOAD=200.bird\n");
  // Even when build 200 is asked for, fw still names the newest build, 250.
  at(server->Requests().back(), "bld=200&fw=vtfw-250&");
}

TEST_F(UpdaterCliTest, BuildTheServerDoesNotListIsRefusedUnlessOverridden) {
  serve();
  RunResult r = updater({"-G", "-d", kSerialText, "-b", "42"});
  EXPECT_EQ(r.status, 1);
  at(r.err, "No valid build 42");
  // Build 42 is not in the list, so it is refused before any download request goes out.
  for (const std::string& q : server->Requests()) EXPECT_EQ(q.find("op=bird"), std::string::npos) << q;

  // -OVERRIDE skips the list check, so the download request is made and fails only because the
  // server has no such image.
  RunResult o = updater({"-G", "-OVERRIDE", "-d", kSerialText, "-b", "42"});
  EXPECT_EQ(o.status, 1) << "the server has no such image";
  at(o.out, "Override specified, skipping validation of build 42");
  at(o.err, "Failed to retrieve a valid BIRD file");
  at(server->Requests().back(), "bld=42&fw=vtfw-250&no_cal=false&op=bird&");
  EXPECT_FALSE(std::filesystem::exists(deviceFolder())) << "a failed download leaves no device folder";
  EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(UpdaterCliTest, DeviceTokenIsPrinted) {
  serve();
  RunResult r = updater({"-J", "-d", kSerialText});
  EXPECT_EQ(r.status, 0);
  at(r.out, "eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl\n");
  EXPECT_EQ(server->Requests().back(), "/cgi/u?json=false&op=ent_jwt&sn=1234ABCD&");
}

// Versions in the build list and the token come from the server; escape
// sequences in them are shown, not obeyed.
TEST_F(UpdaterCliTest, ServerTextIsShownEscaped) {
  ASSERT_TRUE(AddDeviceBuilds(root.path(), 0x0000BEEF, {{7, "1.0\x1b[2J"}}));
  ASSERT_TRUE(WriteWholeFile(root.path() + "/0000BEEF/token.jwt", "ab.c\x1b]0;x\x07z.ef\n"));
  serve();
  RunResult b = updater({"-B", "-d", "0000BEEF"});
  EXPECT_EQ(b.status, 0) << b.err;
  // The escape byte shows as \x1B; the padding and tab come from the list's column layout.
  at(b.out, "7              \t1.0\\x1B[2J");
  // With the server traffic log on, the log lines are escaped too.
  RunResult j = updater({"-J", "-d", "0000BEEF", "-X", "0x20"});
  EXPECT_EQ(j.status, 0) << j.err;
  at(j.out, "ab.c\\x1B]0;x\\x07z.ef\n");
  at(j.err, "GetDeviceJWT processing entry: [ab.c\\x1B]0;x\\x07z.ef]");
  // No raw escape byte reaches either stream in any of the three outputs.
  for (const std::string& out : {b.out, j.out, j.err}) EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// A download that does not leave a complete, valid image fails, leaves no
// file under any name and records nothing.
TEST_F(UpdaterCliTest, BadDownloadsFailAndLeaveTheStoreAsItWas) {
  std::string good = ReadWholeFile(root.path() + "/1234ABCD/250.bird");
  // 300 holds text that is not an image, 301 the first half of a valid one; both download fine but
  // must fail validation.
  ASSERT_TRUE(WriteWholeFile(root.path() + "/1234ABCD/300.bird", "this is not an image"));
  ASSERT_TRUE(WriteWholeFile(root.path() + "/1234ABCD/301.bird", good.substr(0, good.size() / 2)));
  struct Case {
    ServerFault fault;
    const char* build;
    const char* message;
  } cases[] = {
      {ServerFault::kCloseMidBody, "250", "Download failed"},
      {ServerFault::kNotBase64, "250", "Failed to decode the BIRD file for build 250 received from the server"},
      {ServerFault::kNone, "300", "is not a valid BIRD file"},
      {ServerFault::kNone, "301", "is not a valid BIRD file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    // The fault hits only the "bird" operation, so the handshake and list succeed and only the
    // download goes wrong.
    serve(c.fault, "bird");
    RunResult r = updater({"-G", "-d", kSerialText, "-b", c.build});
    EXPECT_EQ(r.status, 1) << r.out;
    at(r.err, c.message);
    EXPECT_FALSE(std::filesystem::exists(deviceFolder())) << "a failed download leaves no device folder";
    EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
    // Stopped before the next case's serve starts a new server.
    server->Stop();
  }
}

TEST_F(UpdaterCliTest, UnreachableServerIsReported) {
  serve();
  // The port is noted and the server stopped, so this address refuses connections.
  std::string address = "127.0.0.1:" + std::to_string(server->Port());
  server->Stop();
  RunResult g = updater({"-G", "-d", kSerialText}, address);
  EXPECT_EQ(g.status, 1);
  at(g.err, "Server request failed for http://" + address + "/cgi/u");
  at(g.err, "Reason: ");
  // -B and -J fail too, and print no list or token as if there were none.
  for (const char* command : {"-B", "-J"}) {
    SCOPED_TRACE(command);
    RunResult r = updater({command, "-d", kSerialText}, address);
    EXPECT_EQ(r.status, 1);
    at(r.err, "Server request failed for http://" + address + "/cgi/u");
    EXPECT_EQ(r.out.find("No builds found"), std::string::npos) << r.out;
    // A doubled newline would be an empty token line printed as if the token were empty.
    EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "no empty token line:\n" << r.out;
  }
}

// A server that answers but refuses the list or the token fails the command;
// a device with no builds at all is a valid, empty list.
TEST_F(UpdaterCliTest, ListAndTokenStatusTellFailureFromEmpty) {
  serve(ServerFault::kNotOk, "builds");
  RunResult b = updater({"-B", "-d", kSerialText});
  EXPECT_EQ(b.status, 1);
  at(b.err, "Failed to retrieve builds for 1234ABCD");
  server->Stop();
  serve(ServerFault::kNotOk, "ent_jwt");
  RunResult j = updater({"-J", "-d", kSerialText});
  EXPECT_EQ(j.status, 1);
  at(j.err, "Failed to retrieve jwt for 1234ABCD");
  server->Stop();

  // A device folder with no builds is a valid, empty list: status 0 and a message on standard
  // output.
  ASSERT_TRUE(fs::create_directories(root.path() + "/0000BEEF"));
  serve();
  RunResult empty = updater({"-B", "-d", "0000BEEF"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  at(empty.out, "No builds found for device [0000BEEF]");
}

TEST_F(UpdaterCliTest, SelfSignedHttpsServerIsRefusedAndTheReasonShown) {
  TempDir certDir;
  // The updater must reject the self-signed certificate during the handshake, so the server never
  // sees a request.
  TestCertificates certs = MakeTestCertificates(certDir.path());
  ASSERT_TRUE(certs.ok);
  serve(ServerFault::kNone, "", certs.selfCert, certs.selfKey);
  // The full https URL is passed instead of host:port, so the updater connects with TLS.
  RunResult r = updater({"-G", "-d", kSerialText}, server->Url());
  EXPECT_EQ(r.status, 1);
  at(r.err, "Server request failed for " + server->Url());
  at(r.err, "certificate");
  EXPECT_TRUE(server->Requests().empty()) << "no request gets past the handshake";
  EXPECT_FALSE(fs::exists(deviceFolder()));
}

// The update-server executable itself: port 0, the printed URL, a request
// log, and a clean stop on SIGTERM.
TEST_F(UpdaterCliTest, BundledServerExecutableServesTheUpdater) {
  TempDir logDir;
  std::string log = logDir.path() + "/server.log";
  ServerProcess process;
  // Port 0 lets the system pick a free port; process.Port reports the one actually bound.
  ASSERT_TRUE(process.Start({BuildTreeProgram("update-server"), "--root", root.path(), "--port", "0"}, log));
  EXPECT_EQ(process.Url(), "http://127.0.0.1:" + std::to_string(process.Port()) + "/cgi/u");

  RunResult r = updater({"-G", "-d", kSerialText}, "127.0.0.1:" + std::to_string(process.Port()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(deviceFolder() + "/250.bird"));
  EXPECT_EQ(process.Stop(), 0);
  std::string lines = ReadWholeFile(log);
  // Each log line is the request path, an arrow and the HTTP status sent back.
  at(lines, "/cgi/u?op=qu&sn=1234ABCD& -> 200");
  at(lines, "op=bird&sn=1234ABCD& -> 200");
}

TEST(UpdateServerExecutable, RefusesBadArguments) {
  // A bad command line exits with 2.
  RunResult r = RunProgram({BuildTreeProgram("update-server"), "--port", "99999", "--root", "/tmp"});
  EXPECT_EQ(r.status, 2);
  RunResult f = RunProgram({BuildTreeProgram("update-server"), "--fault", "sometimes", "--root", "/tmp"});
  EXPECT_EQ(f.status, 2);
  RunResult n = RunProgram({BuildTreeProgram("update-server")});
  EXPECT_EQ(n.status, 2);
  // Zero is refused for each limit, with a message naming both the value and the option.
  for (const char* option : {"--head-timeout-ms", "--request-timeout-ms", "--max-connections"}) {
    RunResult z = RunProgram({BuildTreeProgram("update-server"), option, "0", "--root", "/tmp"});
    EXPECT_EQ(z.status, 2) << option;
    EXPECT_NE(z.err.find(std::string("bad value '0' for ") + option), std::string::npos) << z.err;
  }
}

// In process: the image for an update comes from a given file, from the
// store, or is downloaded on demand while the spinner turns.
TEST_F(UpdaterCliTest, LoadBirdReadsGivenFileOrStoreAndDownloadsOnDemand) {
  // The slow download keeps the transfer going long enough for more than one spinner turn.
  serve(ServerFault::kSlow, "bird");  // slow enough for the spinner to turn
  RecordingDisplay display;
  std::string storeDir = store.path() + "/updater";
  Updater updater(server->Url().c_str(), storeDir.c_str(), display);

  try {
    // The last argument false forbids downloading, and build 200 is not in the store yet, so this
    // throws.
    updater.load_bird("Updating", "", kSerial, 200, false);
    ADD_FAILURE() << "no error for a build that is not in the store";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error reading birdfile");
  }

  // Allowed to download, it fetches build 200, stores it and records it as the latest download.
  BirdFile image = updater.load_bird("Updating", "", kSerial, 200, true);
  EXPECT_EQ(image.GetBuild(), 200u);
  EXPECT_EQ(image.GetVersion(), "2.9.15");
  at(display.info, "Updating firmware with build: 200");
  at(display.info, "Downloading firmware build 200");
  EXPECT_GT(display.spins, 1);
  EXPECT_TRUE(display.erased);
  EXPECT_EQ(display.errors, "");
  at(settings(), "LATEST_DOWNLOAD=200.bird\n");

  std::string given = root.path() + "/1234ABCD/100.bird";
  // With a file path given, build number 0 is passed and the file's own build, 100, is what comes
  // back.
  BirdFile fromFile = updater.load_bird("Updating", given, kSerial, 0, false);
  EXPECT_EQ(fromFile.GetBuild(), 100u);
  at(display.info, "Updating from Birdfile: " + given);
  EXPECT_THROW(updater.load_bird("Updating", root.path() + "/missing.bird", kSerial, 0, false), std::runtime_error);
}

TEST_F(UpdaterCliTest, ServerMisbehaviourThroughTheExecutable) {
  struct Case {
    ServerFault fault;
    int status;
    const char* message;  // on standard error
  } cases[] = {
      {ServerFault::kNotFound, 1, "Reason: the server answered with HTTP status 404"},
      {ServerFault::kRedirect, 1, "Reason: the server answered with HTTP status 302"},
      {ServerFault::kNotOk, 1, "Reason: the server refused the request"},
      {ServerFault::kChunked, 0, ""},
      {ServerFault::kSlow, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    serve(c.fault);
    RunResult r = updater({"-G", "-d", kSerialText});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(ReadWholeFile(deviceFolder() + "/250.bird"), ReadWholeFile(root.path() + "/1234ABCD/250.bird"));
    } else {
      at(r.err, "Server request failed for");
      at(r.err, c.message);
      // Only one request reached the server: the first one failed and nothing followed it.
      EXPECT_EQ(server->Requests().size(), 1u) << "nothing after the failed check, and no redirect followed";
    }
    server->Stop();
  }
}
