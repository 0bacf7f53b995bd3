// -N and -U -t RECOVER with --json against the simulated LPC boot loader on a
// pseudo-terminal and the bundled update server on loopback: one document on
// standard output, its fields checked against the chip and the image.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BirdWriter.h"
#include "LpcRecoveryFixture.h"
#include "UpdaterJson.h"

using Json = nlohmann::json;

namespace {

// Build 501, version 2.0.1, 9000 bytes of firmware, on the server.
class RecoverJsonTest : public LpcRecoveryRun {
 protected:
  void SetUp() override {
    LpcRecoveryRun::SetUp();
    if (HasFatalFailure()) return;
    AddImage(501, BirdWriter::Pattern(9000, 1));
  }
  RunResult updater(std::vector<std::string> args) {
    args.push_back("--json");
    return Updater(args);
  }
  static Json document(const RunResult& r) { return UpdaterDocument(r); }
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
