// The updater run under device-sim: see DeviceSimRunFixture.h.
#include "DeviceSimRunFixture.h"

void DeviceSimRunTest::SetUp() {
  store = dir.path() + "/store";
  generic = dir.path() + "/generic.bird";
  RunResult r = RunProgram({BuildTreeProgram("birdtool"), "-o", generic, "--loader-pattern", "0x10000000:300",
                            "--flags", "2", "--firmware-pattern", "0x8000:3000", "--firmware-pattern", "0x9000:700",
                            "--serial-offsets", "0x8200:0x8220", "--build", "3001", "--version", "2.13.1", "--serial",
                            "FFFFFFFF", "--model", "VT-Gateway", "--descriptor", "2.13.1:3001:Fresh"});
  ASSERT_EQ(r.status, 0) << r.err;
}

RunResult DeviceSimRunTest::run(std::vector<std::string> devices, const std::vector<std::string>& updaterArgs) {
  // Builds "device-sim DEVICE-OPTIONS -- updater -i STORE UPDATER-ARGS", so device-sim runs the
  // updater as its command.
  devices.insert(devices.begin(), BuildTreeProgram("device-sim"));
  devices.push_back("--");
  devices.push_back(BuildTreeProgram("updater"));
  devices.push_back("-i");
  devices.push_back(store);
  devices.insert(devices.end(), updaterArgs.begin(), updaterArgs.end());
  RunResult r = RunProgram(devices, 60000);
  EXPECT_FALSE(r.timedOut);
  // device-sim returns 125 when it could not set things up itself, so such a run counts as skipped
  // rather than failed.
  if (r.status == 125) skipped = true;
  return r;
}
