// The updater's locks on a device and on a serial port: one holder at a time,
// the holder named, and lock files the store never takes for devices, images
// or settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <map>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "RecordingDisplay.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"
#include "Updater.h"
#include "UpdaterLock.h"
#include "UpdaterStore.h"

namespace {


TEST(UpdaterLock, OneHolderAtATimeNamedByPid) {
  TempDir dir;
  std::string path = UpdaterLock::DevicePath(dir.path(), 0x12AB);
  std::string holder, why;
  std::unique_ptr<UpdaterLock> first = UpdaterLock::Acquire(path, &holder, &why);
  ASSERT_TRUE(first) << why;
  EXPECT_EQ(ReadWholeFile(path), std::to_string(getpid()) + "\n");

  // A second open of the same file conflicts even within one process.
  EXPECT_FALSE(UpdaterLock::Acquire(path, &holder, &why));
  EXPECT_EQ(holder, std::to_string(getpid()));

  // Released: emptied, and free for the next updater.
  first.reset();
  EXPECT_EQ(ReadWholeFile(path), "");
  EXPECT_TRUE(UpdaterLock::Acquire(path, &holder, &why)) << why;
  EXPECT_EQ(holder, "");

  // A lock file that cannot be opened names no holder, and says why.
  EXPECT_FALSE(UpdaterLock::Acquire(dir.path() + "/missing/.lock", &holder, &why));
  EXPECT_EQ(holder, "");
  EXPECT_NE(why.find("missing/.lock"), std::string::npos) << why;
}

TEST(UpdaterLock, PortIsKeyedOnItsRealPath) {
  TempDir dir;
  std::string port = dir.path() + "/ttyS9", link = dir.path() + "/by-id-link";
  ASSERT_TRUE(WriteWholeFile(port, ""));
  ASSERT_EQ(symlink(port.c_str(), link.c_str()), 0);
  std::string a = UpdaterLock::PortPath(dir.path(), port), b = UpdaterLock::PortPath(dir.path(), link),
              c = UpdaterLock::PortPath(dir.path(), "USB");
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, dir.path() + "/port-USB.lock");
  EXPECT_EQ(a.find(dir.path() + "/port-"), 0u) << a;
  EXPECT_EQ(a.find('/', dir.path().size() + 2), std::string::npos) << a;  // one file name, no sub-folders
  // Only a device node has a LCK.. file, named after its path below /dev.
  EXPECT_EQ(UpdaterLock::UucpPath(dir.path(), port), "");
  EXPECT_EQ(UpdaterLock::UucpPath(dir.path(), "USB"), "");
  EXPECT_EQ(UpdaterLock::UucpPath(dir.path(), "/dev/null"), dir.path() + "/LCK..null");
}

// Every updater of the machine meets in one folder whatever its store: the
// device's lock does not depend on where the store is, and is exclusive
// across stores.
TEST(UpdaterLock, DeviceLockIsTheMachinesWhateverTheStore) {
  std::string folder, why, holder;
  ASSERT_TRUE(UpdaterLock::Folder(&folder, &why)) << why;
  EXPECT_EQ(folder, getenv("VT_LOCK_DIR"));
  auto first = UpdaterLock::AcquireDevice(0x40F5849A, &holder, &why);
  ASSERT_TRUE(first) << why;
  EXPECT_EQ(ReadWholeFile(UpdaterLock::DevicePath(folder, 0x40F5849A)), std::to_string(getpid()) + "\n");
  EXPECT_FALSE(UpdaterLock::AcquireDevice(0x40F5849A, &holder, &why));
  EXPECT_EQ(holder, std::to_string(getpid()));
  EXPECT_TRUE(UpdaterLock::AcquireDevice(0x40F5849B, &holder, &why)) << why;
}

// With both kinds of lock held, the store lists the same devices, builds and
// settings as without them.
TEST(UpdaterLock, StoreNeverTakesALockForADeviceAnImageOrASetting) {
  TempDir dir;
  std::string base = dir.path() + "/updater";
  RecordingDisplay display;
  Updater updater("http://127.0.0.1:1/cgi/u", base.c_str(), display);
  UpdaterStore store(base.c_str());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  BirdWriter w;
  w.AddFirmware(0, BirdWriter::Pattern(32, 1));
  ASSERT_TRUE(w.AddInfo(100, "2.9.15", 0x12AB, "VT"));
  std::vector<uint8_t> image = w.Image();
  ASSERT_EQ(device.WriteFile("100.bird", image.data(), image.size()), aErrNone);
  std::string settingsBefore = ReadWholeFile(base + "/000012AB/.settings");

  std::string holder, why;
  auto deviceLock = UpdaterLock::AcquireDevice(0x12AB, &holder, &why);
  ASSERT_TRUE(deviceLock) << why;
  auto portLock = UpdaterLock::AcquirePort("/dev/ttyUSB0", &holder, &why);
  ASSERT_TRUE(portLock) << why;

  EXPECT_EQ(store.ListDevices(), std::vector<std::string>{"000012AB"});
  EXPECT_EQ(updater.Get_BuildListLocal(0x12AB), (std::map<std::string, std::string>{{"100", "2.9.15"}}));
  std::vector<UpdaterStoreItem> items;
  store.FindLocalBuilds(0x12AB, items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "100.bird");
  UpdaterStoreItem found;
  ASSERT_TRUE(store.FindDevice(0x12AB, &found));
  EXPECT_EQ(found.settings.GetString("LATEST_TRANSFER", "none"), "none");
  EXPECT_EQ(ReadWholeFile(base + "/000012AB/.settings"), settingsBefore);
  EXPECT_EQ(display.errors, "");
}

}  // namespace
