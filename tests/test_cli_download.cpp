// -G end to end against servers on loopback, for what a download does to the
// store: which folder is the device's, temporary files, two downloads at
// once, the server's latest-build reply, and images that name another build
// or device. A scripted server answers exactly what a case needs; the
// bundled server stands in where a normal server is enough.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "Subprocess.h"
#include "UpdateServer.h"
#include "UpdateServerFixture.h"
#include "base64.h"

namespace fs = std::filesystem;

namespace {
const unsigned kSerial = 0x1234ABCD;
const char kSerialText[] = "1234ABCD";

std::string Image(unsigned build, unsigned serial, bool generic = false, size_t firmwareBytes = 512) {
  BirdWriter w;
  w.AddLoader(0x10000000, BirdWriter::Pattern(64, 3));
  w.AddFirmware(0, BirdWriter::Pattern(firmwareBytes, static_cast<uint8_t>(build)));
  EXPECT_TRUE(w.AddInfo(build, "2.10.3", serial, "VT-TEST"));
  if (generic) w.AddSerialOffsets(0x100, 0x140);
  std::vector<uint8_t> bytes = w.Image();
  return std::string(bytes.begin(), bytes.end());
}

// An update server on loopback whose replies the test sets: "hi" is always
// ok, "qu" and "builds" answer the given bodies, "bird" the given image for
// any build. With birdBarrier set, "bird" replies wait until that many
// "bird" requests have arrived (at most ten seconds), so downloads finish
// together.
class ScriptedServer {
 public:
  std::string latestReply = "ok\n250\nvtfw-250\n";
  std::string buildsReply = "ok\n250;2.10.3\n";
  std::string image;
  int birdBarrier = 0;

  bool Start() {
    ClearProxyEnvironment();
    server.Get("/cgi/u", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    listener = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server.is_running();
  }
  ~ScriptedServer() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    server.stop();
    if (listener.joinable()) listener.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::string op = req.get_param_value("op");
    std::unique_lock<std::mutex> lock(mutex);
    requests.push_back(req.target);
    if (op == "hi") return res.set_content("ok\n", "text/plain");
    if (op == "qu") return res.set_content(latestReply, "text/plain");
    if (op == "builds") return res.set_content(buildsReply, "text/plain");
    if (op != "bird") return res.set_content("error\n", "text/plain");
    birdRequests++;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return stopping || birdRequests >= birdBarrier; });
    size_t length = 0;
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(image.data()), image.size(), &length);
    res.set_content("ok\n" + std::string(text, length) + "\n", "text/plain");
    free(text);
  }

  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;
  int birdRequests = 0;
  bool stopping = false;
};

class DownloadTest : public ::testing::Test {
 protected:
  RunResult Updater(const std::string& server, std::vector<std::string> args) {
    std::vector<std::string> argv = {BuildTreeProgram("updater"), "-u", server, "-i", store.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, 30000);
  }
  std::string Folder() const { return store.path() + "/updater/" + kSerialText; }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(Folder(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir store;
};

// Position of text in out, failing the test when it is missing.
size_t At(const std::string& out, const std::string& text) {
  size_t p = out.find(text);
  EXPECT_NE(p, std::string::npos) << "missing [" << text << "] in:\n" << out;
  return p;
}
}  // namespace

// The device is the folder named after its serial number; a note that holds
// the number in its name, or a folder that only begins with it, is not.
TEST_F(DownloadTest, StrayEntriesNamingTheSerialNumberAreNoDevice) {
  TempDir root;
  ASSERT_TRUE(AddDeviceBuilds(root.path(), kSerial, {{250, "2.10.3"}}));
  std::unique_ptr<UpdateServer> server = StartTestServer(root.path());
  ASSERT_EQ(mkdir((store.path() + "/updater").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(store.path() + "/updater/notes-1234ABCD.txt", "bought in May"));
  ASSERT_EQ(mkdir((store.path() + "/updater/1234ABCD.old").c_str(), 0755), 0);

  RunResult g = Updater("127.0.0.1:" + std::to_string(server->Port()), {"-G", "-d", kSerialText});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{".settings", "250.bird"}));
  EXPECT_EQ(ReadWholeFile(store.path() + "/updater/notes-1234ABCD.txt"), "bought in May");
  RunResult l = Updater("127.0.0.1:1", {"-L", "-d", kSerialText});
  EXPECT_EQ(l.status, 0) << l.err;
  At(l.out, "250            \t2.10.3");
}

// What downloads and saves killed half way left in the device folder is
// removed by the next download; the temporary file of a download that is
// still running stays.
TEST_F(DownloadTest, LeftoversOfKilledRunsAreRemovedByTheNextDownload) {
  ScriptedServer server;
  server.image = Image(250, kSerial);
  ASSERT_TRUE(server.Start());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);

  ASSERT_EQ(mkdir((store.path() + "/updater").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Folder().c_str(), 0755), 0);
  const std::vector<std::string> leftovers = {
      ".250.bird.tmp." + gone + ".aB3dE5",  // a download killed while writing
      ".settings.tmp." + gone + ".Zz9Yy8",  // a settings save killed
      ".250.bird.download",                 // what earlier versions left
      ".200.bird.download.tmp.AbC123",
  };
  for (const std::string& name : leftovers) ASSERT_TRUE(WriteWholeFile(Folder() + "/" + name, server.image));
  const std::string running = ".300.bird.tmp.1.rUnNiN";  // process 1 is still at work
  ASSERT_TRUE(WriteWholeFile(Folder() + "/" + running, "partial"));

  RunResult g = Updater(server.Address(), {"-G", "-d", kSerialText});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{running, ".settings", "250.bird"}));
}

// Downloads of the same build at the same moment: each writes its own
// temporary file, all succeed, and the stored image is whole.
TEST_F(DownloadTest, DownloadsOfOneBuildAtOnceAllSucceed) {
  const int kRuns = 4;
  ScriptedServer server;
  server.image = Image(250, kSerial, false, 4 << 20);
  server.birdBarrier = kRuns;
  ASSERT_TRUE(server.Start());
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] { results[i] = Updater(server.Address(), {"-G", "-d", kSerialText}); });
  for (std::thread& t : runs) t.join();
  for (const RunResult& r : results) EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadWholeFile(Folder() + "/250.bird"), server.image);
  EXPECT_EQ(Files(), (std::vector<std::string>{".settings", "250.bird"}));
}

// The latest-build reply: a number (leading zeros and a CR LF line end
// included) is that build; anything else is refused and nothing is stored,
// with or without -OVERRIDE.
TEST_F(DownloadTest, LatestBuildReplyIsReadAsANumberOrRefused) {
  struct Case {
    const char* name;
    std::string reply;
    bool override;
    int status;
  } cases[] = {
      {"plain", "ok\n250\nvtfw-250\n", false, 0},
      {"leading zeros", "ok\n000250\nvtfw-250\n", false, 0},
      {"CR LF", "ok\r\n250\r\nvtfw-250\r\n", false, 0},
      {"not a number", "ok\n12a4\nvtfw-12a4\n", false, 1},
      {"not a number, override", "ok\nlatest\nvtfw-x\n", true, 1},
      {"zero", "ok\n0\nvtfw-0\n", true, 1},
      {"too large", "ok\n99999999999\nvtfw-x\n", true, 1},
      {"empty line", "ok\n \nvtfw-x\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store.path() + "/updater");
    ScriptedServer server;
    server.latestReply = c.reply;
    server.image = Image(250, kSerial);
    ASSERT_TRUE(server.Start());
    std::vector<std::string> args = {"-G", "-d", kSerialText};
    if (c.override) args.insert(args.begin(), "-OVERRIDE");
    RunResult r = Updater(server.Address(), args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string folder = Folder();
    if (c.status == 0) {
      At(r.out, "Retrieving build 250");
      At(server.Requests().back(), "bld=250&fw=vtfw-250&");
      EXPECT_EQ(ReadWholeFile(folder + "/250.bird"), server.image);
      At(ReadWholeFile(folder + "/.settings"), "LATEST_DOWNLOAD=250.bird\n");
    } else {
      At(r.err, "The server's latest build for device 1234ABCD is not a build number");
      for (const std::string& q : server.Requests()) EXPECT_EQ(q.find("op=bird"), std::string::npos) << q;
      EXPECT_FALSE(fs::exists(folder + "/0.bird"));
      EXPECT_EQ(ReadWholeFile(folder + "/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
    }
  }
}

// A latest-build reply with terminal escapes reaches the diagnostic log
// escaped.
TEST_F(DownloadTest, LatestBuildReplyIsLoggedEscaped) {
  ScriptedServer server;
  server.latestReply = "ok\n12\x1b[2J\nvtfw-x\n";
  server.image = Image(250, kSerial);
  ASSERT_TRUE(server.Start());
  RunResult r = Updater(server.Address(), {"-X", "1", "-G", "-d", kSerialText});
  EXPECT_EQ(r.status, 1);
  At(r.err, "Error: Could not convert 12\\x1B[2J to int.");
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

// An image whose information block names another build is stored with a
// warning that names both numbers. One made for another device (not a
// generic one) could never be installed on this one: it is refused, and
// nothing is stored or recorded, as a -G -U would refuse it.
TEST_F(DownloadTest, ImageNamingAnotherBuildIsReportedAndOneForAnotherDeviceRefused) {
  struct Case {
    const char* name;
    std::string image;
    int status;
    std::string err;
  } cases[] = {
      {"matching", Image(250, kSerial), 0, ""},
      {"other build", Image(249, kSerial), 0,
       "Warning: the image stored as build 250 names build 249 in its information block\n"},
      {"other device", Image(250, 0x11112222), 1,
       "Build 250 from the server is made for device 11112222, not for device 1234ABCD; nothing was stored\n"},
      {"generic", Image(250, 0, true), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store.path() + "/updater");
    ScriptedServer server;
    server.image = c.image;
    ASSERT_TRUE(server.Start());
    RunResult r = Updater(server.Address(), {"-G", "-d", kSerialText});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(ReadWholeFile(Folder() + "/250.bird"), c.image);
    } else {
      // The device was new to the store: no trace of it is left.
      EXPECT_FALSE(fs::exists(Folder())) << Files().size();
    }
  }
}

// A server image that does not load is named by its build; the temporary
// file it was checked in is the updater's business, never in the message.
TEST_F(DownloadTest, ImageThatDoesNotLoadIsNamedByItsBuild) {
  std::string image = Image(250, kSerial);
  for (size_t i = 24; i < 56 && i < image.size(); ++i) image[i] = char(image[i] ^ 0x5A);
  ScriptedServer server;
  server.image = image;
  ASSERT_TRUE(server.Start());
  RunResult r = Updater(server.Address(), {"-G", "-d", kSerialText});
  EXPECT_EQ(r.status, 1) << r.err;
  At(r.err, "Build 250 from the server is not a valid BIRD file: Bad compressed body");
  EXPECT_EQ(r.err.find(".tmp."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(store.path()), std::string::npos) << r.err;
}

// A download that cannot be written says why in words.
TEST_F(DownloadTest, WriteFailureNamesItsCause) {
  ScriptedServer server;
  server.image = Image(250, kSerial);
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(mkdir((store.path() + "/updater").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Folder().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Folder() + "/250.bird").c_str(), 0755), 0);  // the name is taken by a folder
  RunResult r = Updater(server.Address(), {"-G", "-d", kSerialText});
  EXPECT_EQ(r.status, 1);
  At(r.err, "Failed to write file " + Folder() + "/250.bird: Is a directory\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{".settings", "250.bird"}));
  EXPECT_EQ(ReadWholeFile(Folder() + "/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
}

// A download that stores nothing leaves no trace of the device in the store:
// the folder it made for a device new to the store is removed again, while a
// folder that was there before (with its settings) stays as it was.
TEST_F(DownloadTest, FailedDownloadRemovesOnlyTheFolderItMade) {
  struct Case {
    const char* name;
    std::string latestReply;
    std::string image;
  } cases[] = {
      {"no build information", "error\n", Image(250, kSerial)},
      {"not an image", "ok\n250\nvtfw-250\n", "not a bird file"},
  };
  for (const Case& c : cases) {
    for (bool known : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (known ? ", known device" : ", new device"));
      fs::remove_all(store.path() + "/updater");
      if (known) {
        fs::create_directories(Folder());
        WriteWholeFile(Folder() + "/.settings", "LATEST_DOWNLOAD=100.bird\n");
      }
      ScriptedServer server;
      server.latestReply = c.latestReply;
      server.image = c.image;
      ASSERT_TRUE(server.Start());
      RunResult r = Updater(server.Address(), {"-G", "-d", kSerialText});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(fs::is_directory(store.path() + "/updater")) << "the store itself stays";
      if (known)
        EXPECT_EQ(ReadWholeFile(Folder() + "/.settings"), "LATEST_DOWNLOAD=100.bird\n");
      else
        EXPECT_FALSE(fs::exists(Folder())) << ::testing::PrintToString(Files());
    }
  }
}
