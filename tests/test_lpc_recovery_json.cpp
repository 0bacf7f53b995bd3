// -N and -U -t RECOVER with --json against the simulated LPC boot loader on a
// pseudo-terminal and the bundled update server on loopback: one document on
// standard output, its fields checked against the chip and the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "BirdWriter.h"
#include "SimLpcIsp.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"

using Json = nlohmann::json;

namespace {

class RecoverJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    sim.reset(new SimLpcIsp(config));
    ASSERT_TRUE(sim->start());
    const uint32_t* w = config.serial;
    char line[128];
    snprintf(line, sizeof line, "%08X %08X %08X %08X 00C0FFEE 501\n", w[0], w[1], w[2], w[3]);
    ASSERT_TRUE(WriteWholeFile(root.path() + "/fingerprints", line));
    std::filesystem::create_directories(root.path() + "/00C0FFEE");
    BirdWriter image;
    image.AddFirmware(0, BirdWriter::Pattern(9000, 1));
    image.AddInfo(501, "2.0.1", 0x00C0FFEE, "VT-LPC");
    ASSERT_TRUE(image.SetLpcVectorChecksum());  // a chip starts only code whose vector words sum to 0
    image.ScrambleFirmware(config.serial);
    ASSERT_EQ(image.WriteFile(root.path() + "/00C0FFEE/501.bird"), aErrNone);
    server = StartTestServer(root.path());
  }
  RunResult updater(std::vector<std::string> args) {
    args.insert(args.begin(), BuildTreeProgram("updater"));
    args.insert(args.end(), {"-i", store.path(), "-u", "127.0.0.1:" + std::to_string(server->Port()), "--json"});
    return RunProgram(args, 60000);
  }
  static Json document(const RunResult& r) {
    try {
      Json doc = Json::parse(r.out);
      EXPECT_EQ(doc.value("schema", 0), 1);
      return doc;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << r.out << "\n" << r.err;
      return Json::object();
    }
  }
  SimLpcIspConfig config;
  TempDir root, store;
  std::unique_ptr<SimLpcIsp> sim;
  std::unique_ptr<UpdateServer> server;
};

TEST_F(RecoverJsonTest, FingerprintAndRecoveryAsDocuments) {
  // The server does not know the chip: a failure document, status 1.
  std::string known = ReadWholeFile(root.path() + "/fingerprints");
  ASSERT_TRUE(WriteWholeFile(root.path() + "/fingerprints", "1 2 3 4 00C0FFEE 501\n"));
  Json doc;
  RunResult unknown = updater({"-U", "-t", "RECOVER", "-s", sim->path()});
  EXPECT_EQ(unknown.status, 1);
  doc = document(unknown);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["update"]["result"], "failed");
  // The lines before it come from the i.MX attempt that an LPC chip fails;
  // every error line is in the document, in order.
  Json lines = doc["error"]["messages"];
  ASSERT_FALSE(lines.empty()) << doc;
  EXPECT_EQ(lines.back(), "Failed to retrieve recovery information from Torvelin server") << doc;
  EXPECT_EQ(doc["error"]["message"], lines.front());
  ASSERT_TRUE(WriteWholeFile(root.path() + "/fingerprints", known));

  RunResult n = updater({"-N", "-s", sim->path()});
  ASSERT_EQ(n.status, 0) << n.err;
  doc = document(n);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["fingerprint"]["words"], Json({"1A2B3C4D", "00C0FFEE", "5EED0001", "13572468"}));

  RunResult u = updater({"-U", "-t", "RECOVER", "-s", sim->path()});
  ASSERT_EQ(u.status, 0) << u.err;
  doc = document(u);
  EXPECT_EQ(doc["ok"], true);
  Json update = doc["update"];
  EXPECT_EQ(update["transport"], "RECOVER");
  EXPECT_EQ(update["port"], sim->path());
  EXPECT_EQ(update["chip"], "LPC");
  EXPECT_EQ(update["serial"], "00C0FFEE");
  EXPECT_EQ(update["build"], 501);
  EXPECT_EQ(update["version"], "2.0.1");
  EXPECT_EQ(update["blocks"], 1);
  EXPECT_EQ(update["bytes"], 9004);
  EXPECT_EQ(update["result"], "updated");
}

}  // namespace
