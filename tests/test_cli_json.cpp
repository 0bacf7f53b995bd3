// --json for the commands that need no device: -B, -L, -G, -J against the
// bundled update server on loopback, -C and -I on a temporary store, and
// failures. Standard output must be one document that a real JSON parser
// reads in full; the fields are checked against what the server and the
// images hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "aDefs.h"
#include "Cause.h"
#include "Subprocess.h"
#include "UpdateServer.h"
#include "UpdateServerFixture.h"
#include "UpdaterJson.h"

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
  static Json document(const RunResult& r) { return UpdaterDocument(r); }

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

TEST_F(CliJsonTest, FailuresAreDocumentsNamingTheirCause) {
  std::string garbage = store.path() + "/garbage.bird";
  ASSERT_TRUE(WriteWholeFile(garbage, std::string(64, 'x')));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool deadServer;
    const char* cause;
    const char* message;  // the start of the error message
  } cases[] = {
      {"-B, server away", {"-B", "-d", kSerialText}, true, "server_unreachable", "Server request failed for "},
      {"-J, server away", {"-J", "-d", kSerialText}, true, "server_unreachable", "Server request failed for "},
      {"-G, server away", {"-G", "-d", kSerialText}, true, "server_unreachable", "Server request failed for "},
      {"-G, device the server does not know", {"-G", "-d", "0BADCAFE"}, false, "server_refused",
       "No build information for device"},
      {"-J, device the server does not know", {"-J", "-d", "0BADCAFE"}, false, "server_refused",
       "Failed to retrieve jwt for 0BADCAFE"},
      {"-G without -d", {"-G"}, false, "usage", "-G must specify a specific device via -d"},
      {"bad serial number", {"-B", "-d", "40F5849G"}, false, "usage",
       "Invalid serial number obtained from argument [40F5849G]"},
      {"-C, no such file", {"-C", "-f", "/nonexistent/x.bird"}, false, "file_error",
       "BIRD file not found: /nonexistent/x.bird"},
      {"-C, not an image", {"-C", "-f", garbage}, false, "bad_image", "Invalid BIRD file header in "},
      {"-I, unknown device", {"-I", "-d", "0BADCAFE"}, false, "not_found", "No stored information for device 0BADCAFE"},
  };
  std::map<std::string, Json> codeOfCause;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    // Port 1 on loopback: nothing listens there.
    RunResult r = updater(args, c.deadServer ? "127.0.0.1:1" : "");
    RunResult text = updater(c.args, c.deadServer ? "127.0.0.1:1" : "");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(text.status, 1) << text.err;
    Json doc = document(r);
    EXPECT_EQ(doc["ok"], false) << r.out;
    EXPECT_EQ(doc["error"]["cause"], c.cause) << r.out;
    EXPECT_EQ(doc["error"].value("message", "").rfind(c.message, 0), 0u) << r.out;
    // The message is the one the text run prints.
    EXPECT_NE(text.err.find(doc["error"].value("message", "")), std::string::npos) << text.err;
    // One code and one name per cause, whichever command met it.
    Json code = {doc["error"]["code"], doc["error"]["name"]};
    auto known = codeOfCause.emplace(c.cause, code);
    EXPECT_EQ(known.first->second, code) << r.out;
  }
}

// The words scripts branch on are written down in the schema file: the
// schema's list and the updater's table must be the same.
TEST(CliJsonSchema, CauseWordsAreTheSchemasAndEveryTableRowIsDistinct) {
  std::ifstream in(UpdaterSchemaPath());
  Json schema = Json::parse(in);
  std::vector<std::string> documented = schema["$defs"]["cause"]["enum"].get<std::vector<std::string>>();
  size_t count = 0;
  const CauseInfo* table = Cause_Table(&count);
  std::vector<std::string> words;
  std::set<int> codes;
  for (size_t i = 0; i < count; i++) {
    words.push_back(table[i].word);
    codes.insert(table[i].code);
  }
  EXPECT_EQ(std::set<std::string>(documented.begin(), documented.end()),
            std::set<std::string>(words.begin(), words.end()));
  EXPECT_EQ(documented.size(), words.size());
  // A code shared by two causes would let a script that reads only the code
  // take one for the other.
  EXPECT_EQ(codes.size(), count);
}

TEST_F(CliJsonTest, CheckAndStoredInformationDescribeTheImageAndSettings) {
  BirdWriter w;
  w.AddLoader(0x10000000, BirdWriter::Pattern(40, 1));
  w.AddFirmware(0x8000, BirdWriter::Pattern(256, 2));
  ASSERT_TRUE(w.AddInfo(4321, "2.11.7", kSerial, "VT-Hub8"));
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
  // Model code and name, as wherever a device appears.
  EXPECT_EQ(check["model_name"], "VT-Hub8");
  ASSERT_TRUE(check["model"].is_number_unsigned()) << check;
  EXPECT_STREQ(aDefs_GetModelName(check["model"].get<uint32_t>()), "VT-Hub8");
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
  ASSERT_TRUE(WriteWholeFile(folder + "/.settings", "LATEST_DOWNLOAD=250.bird\nLAST_DOWNLOAD_DATE=Mon Dec 14 00:26:49 "
                                                    "2026\nLATEST_TRANSFER=/tmp/a.bird\nNOTE=tab\there \"q\" \\ end\n"));
  // The settings file keeps local time; the document gives UTC.
  setenv("TZ", "UTC", 1);
  RunResult i = updater({"-I", "-d", kSerialText, "--json"});
  ASSERT_EQ(i.status, 0) << i.err;
  Json info = document(i)["info"];
  ASSERT_EQ(info["devices"].size(), 1u) << info;
  EXPECT_EQ(info["devices"][0]["serial"], kSerialText);
  EXPECT_EQ(info["devices"][0]["settings"]["LATEST_DOWNLOAD"], "250.bird");
  EXPECT_EQ(info["devices"][0]["settings"]["NOTE"], "tab\there \"q\" \\ end");
  EXPECT_EQ(info["devices"][0]["latest_download"], 250);
  EXPECT_EQ(info["devices"][0]["last_download_date"], "2026-12-14T00:26:49Z");

  RunResult all = updater({"-I", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  info = document(all)["info"];
  ASSERT_EQ(info["devices"].size(), 1u) << info;
  // The same keys with and without -d, in the document's own style.
  Json summary = {{"serial", kSerialText},          {"latest_download", 250},
                  {"last_download_date", "2026-12-14T00:26:49Z"}, {"latest_transfer", "/tmp/a.bird"},
                  {"last_transfer_date", nullptr},  {"error", nullptr}};
  EXPECT_EQ(info["devices"][0], summary);
}

}  // namespace
