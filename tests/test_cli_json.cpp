// --json for the commands that need no device: -B, -L, -G, -J against the
// bundled update server on loopback, -C and -I on a temporary store, and
// failures. Standard output must be one document that a real JSON parser
// reads in full; the fields are checked against what the server and the
// images hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "Subprocess.h"
#include "UpdateServer.h"
#include "UpdateServerFixture.h"

using Json = nlohmann::json;

namespace {
const unsigned kSerial = 0x1234ABCD;
const char kSerialText[] = "1234ABCD";

class CliJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AddDeviceBuilds(root.path(), kSerial, {{100, "1.0.0"}, {250, "2.10.3"}, {200, "2.9.15"}}));
    // A token with a quote, a backslash, an escape sequence and a byte that
    // is not UTF-8: the document must carry it, escaped by the JSON writer.
    ASSERT_TRUE(WriteWholeFile(root.path() + "/1234ABCD/token.jwt", "ab\"c\\d.\x1b]0;x\x07.e\xff\n"));
    server = StartTestServer(root.path());
    ASSERT_TRUE(server);
  }

  RunResult updater(std::vector<std::string> args, const std::string& serverArg = "") {
    return RunUpdaterWithServer(serverArg.empty() ? LoopbackAddress(*server) : serverArg, store.path(), args);
  }

  // The whole of standard output as one document (a test failure and null
  // when it is not exactly that), with the fields every document has.
  static Json document(const RunResult& r) {
    Json doc;
    try {
      doc = Json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << r.out << "\n" << r.err;
      return Json();
    }
    EXPECT_EQ(doc.value("schema", 0), 1) << r.out;
    EXPECT_TRUE(doc.contains("ok") && doc["ok"].is_boolean()) << r.out;
    return doc;
  }

  TempDir root;
  TempDir store;
  std::unique_ptr<UpdateServer> server;
};

TEST_F(CliJsonTest, ServerCommandsGiveTheirDataAsOneDocument) {
  RunResult b = updater({"-B", "-d", kSerialText, "--json"});
  ASSERT_EQ(b.status, 0) << b.err;
  Json doc = document(b);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["builds"]["serial"], kSerialText);
  EXPECT_EQ(doc["builds"]["source"], "server");
  // Numbers as numbers, in the report's order (newest version first).
  EXPECT_EQ(doc["builds"]["builds"], Json::parse(R"([{"build":250,"version":"2.10.3"},{"build":200,"version":"2.9.15"},
                                                     {"build":100,"version":"1.0.0"}])"));
  // The version line and the rest of the report are not on standard output.
  EXPECT_NE(b.err.find("Updater (Version"), std::string::npos) << b.err;

  RunResult g = updater({"-G", "-d", kSerialText, "--json"});
  ASSERT_EQ(g.status, 0) << g.err;
  doc = document(g);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["get"]["serial"], kSerialText);
  EXPECT_EQ(doc["get"]["build"], 250);
  std::string file = doc["get"].value("file", "");
  EXPECT_EQ(file, store.path() + "/updater/1234ABCD/250.bird");
  EXPECT_FALSE(ReadWholeFile(file).empty());

  RunResult l = updater({"-L", "-d", kSerialText, "--json"});
  ASSERT_EQ(l.status, 0) << l.err;
  doc = document(l);
  EXPECT_EQ(doc["builds"]["source"], "store");
  EXPECT_EQ(doc["builds"]["builds"], Json::parse(R"([{"build":250,"version":"2.10.3"}])"));

  RunResult j = updater({"-J", "-d", kSerialText, "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  doc = document(j);
  EXPECT_EQ(doc["jwt"]["serial"], kSerialText);
  // Control characters come back as they were sent; the byte that is not
  // UTF-8 is the replacement character.
  EXPECT_EQ(doc["jwt"]["token"], "ab\"c\\d.\x1b]0;x\x07.e\xEF\xBF\xBD");
}

TEST_F(CliJsonTest, FailuresAreDocumentsWithTheUsualExitStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool deadServer;
    int status;
    const char* name;
    const char* message;  // the start of the error message
  } cases[] = {
      {"-B, server away", {"-B", "-d", kSerialText}, true, 1, "aErrConnection", "Server request failed for "},
      {"-J, server away", {"-J", "-d", kSerialText}, true, 1, "aErrConnection", "Server request failed for "},
      {"-G without -d", {"-G"}, false, 1, "aErrParam", "-G must specify a specific device via -d"},
      {"-G, server away", {"-G", "-d", kSerialText}, true, 1, "aErrIO", "Server request failed for "},
      {"bad serial number", {"-B", "-d", "40F5849G"}, false, 1, "aErrParam",
       "Invalid serial number obtained from argument [40F5849G]"},
      {"-C, no such file", {"-C", "-f", "/nonexistent/x.bird"}, false, 1, "aErrParse",
       "BIRD file not found: /nonexistent/x.bird"},
      {"-I, unknown device", {"-I", "-d", "0BADCAFE"}, false, 1, "aErrNotFound",
       "No stored information for device 0BADCAFE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    // Port 1 on loopback: nothing listens there.
    RunResult r = updater(args, c.deadServer ? "127.0.0.1:1" : "");
    RunResult text = updater(c.args, c.deadServer ? "127.0.0.1:1" : "");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(text.status, c.status) << text.err;
    Json doc = document(r);
    EXPECT_EQ(doc["ok"], false) << r.out;
    EXPECT_EQ(doc["error"]["name"], c.name) << r.out;
    EXPECT_TRUE(doc["error"]["code"].is_number_integer()) << r.out;
    EXPECT_EQ(doc["error"].value("message", "").rfind(c.message, 0), 0u) << r.out;
    // The message is the one the text run prints.
    EXPECT_NE(text.err.find(doc["error"].value("message", "")), std::string::npos) << text.err;
  }
}

TEST_F(CliJsonTest, CheckAndStoredInformationDescribeTheImageAndSettings) {
  BirdWriter w;
  w.AddLoader(0x10000000, BirdWriter::Pattern(40, 1));
  w.AddFirmware(0x8000, BirdWriter::Pattern(256, 2));
  ASSERT_TRUE(w.AddInfo(4321, "2.11.7", kSerial, "VT-Hub"));
  w.AddSerialOffsets(0x100, 0x200);
  std::vector<uint8_t> bytes = w.Image();
  std::string image = store.path() + "/img.bird";
  ASSERT_TRUE(WriteWholeFile(image, std::string(bytes.begin(), bytes.end())));

  RunResult c = updater({"-C", "-f", image, "--json"});
  ASSERT_EQ(c.status, 0) << c.err;
  Json check = document(c)["check"];
  EXPECT_EQ(check["file"], image);
  EXPECT_EQ(check["build"], 4321);
  EXPECT_EQ(check["version"], "2.11.7");
  EXPECT_EQ(check["serial"], kSerialText);
  EXPECT_EQ(check["model"], "VT-Hub");
  EXPECT_EQ(check["generic"], true);
  ASSERT_EQ(check["blocks"].size(), 4u) << check;
  EXPECT_EQ(check["blocks"][0]["type"], "LOADER");
  EXPECT_EQ(check["blocks"][0]["address"], 0x10000000);
  EXPECT_EQ(check["blocks"][1]["type"], "FIRMWARE");
  EXPECT_EQ(check["blocks"][1]["address"], 0x8000);
  EXPECT_EQ(check["blocks"][1]["length"], 260);
  EXPECT_EQ(check["checksum"], check["body_crc"]);
  EXPECT_TRUE(check["warnings"].empty());

  // Settings bytes go into the document as they are, not terminal-escaped.
  std::string folder = store.path() + "/updater/1234ABCD";
  ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", folder}).status, 0);
  ASSERT_TRUE(WriteWholeFile(folder + "/.settings", "LATEST_DOWNLOAD=250.bird\nNOTE=tab\there \"q\" \\ end\n"));
  RunResult i = updater({"-I", "-d", kSerialText, "--json"});
  ASSERT_EQ(i.status, 0) << i.err;
  Json info = document(i)["info"];
  ASSERT_EQ(info["devices"].size(), 1u) << info;
  EXPECT_EQ(info["devices"][0]["serial"], kSerialText);
  EXPECT_EQ(info["devices"][0]["settings"]["LATEST_DOWNLOAD"], "250.bird");
  EXPECT_EQ(info["devices"][0]["settings"]["NOTE"], "tab\there \"q\" \\ end");

  RunResult all = updater({"-I", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  info = document(all)["info"];
  ASSERT_EQ(info["devices"].size(), 1u) << info;
  EXPECT_EQ(info["devices"][0]["LATEST_DOWNLOAD"], "250.bird");
  EXPECT_TRUE(info["devices"][0]["LATEST_TRANSFER"].is_null());
}

}  // namespace
