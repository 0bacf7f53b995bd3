// The LPC recovery fixture: simulated chip, fingerprints, server and updater.
#include "LpcRecoveryFixture.h"

#include <cstdio>
#include <filesystem>

#include "BirdWriter.h"

// Writes the fingerprints file the server reads: one line with the config's four serial words,
// kSerial and 501, each word as eight hex digits. It also creates the 00C0FFEE folder that
// AddImage fills, and only then starts the server on root.
void LpcRecoveryRun::SetUp() {
  ClearProxyEnvironment();
  sim.reset(new SimLpcIsp(config));
  ASSERT_TRUE(sim->start());
  const uint32_t* w = config.serial;
  char line[128];
  snprintf(line, sizeof line, "%08X %08X %08X %08X %08X 501\n", w[0], w[1], w[2], w[3], kSerial);
  ASSERT_TRUE(WriteWholeFile(root.path() + "/fingerprints", line));
  std::filesystem::create_directories(root.path() + "/00C0FFEE");
  server = StartTestServer(root.path());
}

void LpcRecoveryRun::AddImage(unsigned build, std::vector<uint8_t> code, bool generic, const uint32_t* key) {
  // The vector checksum is patched in place, so the patched bytes are the ones written to the file
  // and kept in images.
  ASSERT_TRUE(BirdWriter::PatchLpcVectorChecksum(code));
  BirdWriter w;
  w.AddFirmware(0, code);
  // The version string follows from the build: build 501 gives "2.0.1".
  w.AddInfo(build, "2.0." + std::to_string(build - 500), kSerial, "VT-LPC");
  if (generic) w.AddSerialOffsets(0x100, 0x200);
  // With no key given, the chip's own serial words from config are used.
  w.ScrambleFirmware(key ? key : config.serial);
  ASSERT_EQ(w.WriteFile(root.path() + "/00C0FFEE/" + std::to_string(build) + ".bird"), aErrNone);
  images[build] = code;
}

// The updater program comes first, then the caller's arguments, then the test's store and the
// loopback server port. The run is allowed 60000 ms.
RunResult LpcRecoveryRun::Updater(std::vector<std::string> args) {
  args.insert(args.begin(), BuildTreeProgram("updater"));
  args.insert(args.end(), {"-i", store.path(), "-u", "127.0.0.1:" + std::to_string(server->Port())});
  return RunProgram(args, 60000);
}
