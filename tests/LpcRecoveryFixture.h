// The updater's LPC recovery end to end: the simulated LPC boot loader on a
// pseudo-terminal in this process, the bundled update server on loopback
// knowing the chip's fingerprint (serial number 00C0FFEE), and the updater as
// a child process on a store of its own. Each test adds the images it needs.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimLpcIsp.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"

class LpcRecoveryRun : public ::testing::Test {
 protected:
  static constexpr uint32_t kSerial = 0x00C0FFEE;

  void SetUp() override;
  // A recovery image of this build for the chip, served by the server:
  // firmware at address 0 whose vectors sum to zero, scrambled with the
  // chip's serial number words (or another key). The code is kept in images.
  void AddImage(unsigned build, std::vector<uint8_t> code, bool generic = false, const uint32_t* key = nullptr);
  // The updater on this test's store and server, with these arguments.
  RunResult Updater(std::vector<std::string> args);

  SimLpcIspConfig config;
  TempDir root, store;
  std::unique_ptr<SimLpcIsp> sim;
  std::unique_ptr<UpdateServer> server;
  std::map<unsigned, std::vector<uint8_t>> images;
};
