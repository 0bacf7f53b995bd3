// Runs the updater under device-sim, with simulated devices visible to it,
// for the tests of the updater's device commands end to end. Each test gets
// its own store and a generic image that any loader accepts (serial
// FFFFFFFF, build 3001, version 2.13.1).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Subprocess.h"

class DeviceSimRunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // device-sim with these device options, running the updater on this
  // test's store with these arguments. device-sim's status 125 (it could
  // not set up its devices here) marks the test skipped, see SKIP_IF_NO_SIM.
  RunResult run(std::vector<std::string> devices, const std::vector<std::string>& updaterArgs);

  TempDir dir;
  std::string store, generic;
  bool skipped = false;
};

#define SKIP_IF_NO_SIM(r) \
  if (skipped) GTEST_SKIP() << "device-sim could not set up its devices: " << (r).err
