// The local store: folder layout, device search, build listing, writing and
// reading images, and the local build list built on top of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "ReadDenied.h"
#include "RecordingDisplay.h"
#include "Subprocess.h"
#include "UpdateServerFixture.h"
#include "Updater.h"
#include "UpdaterStore.h"

namespace {
// access with F_OK asks only whether the path exists, so a folder passes as readily as a file.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Collects what the updater prints.

std::vector<uint8_t> ImageWithVersion(unsigned build, const std::string& version) {
  BirdWriter w;
  w.AddFirmware(0, BirdWriter::Pattern(32, 1));
  // EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
  // functions returning void; a failed AddInfo is still reported, and the image is returned
  // anyway.
  EXPECT_TRUE(w.AddInfo(build, version, 0x12AB, "VT"));
  return w.Image();
}

// Each test gets a fresh TempDir and puts the store in its "updater" subfolder, so tests can also
// place plain files beside the store, or a store below a file.
class StoreTest : public ::testing::Test {
 protected:
  std::string Base() { return dir.path() + "/updater"; }
  TempDir dir;
};

TEST_F(StoreTest, AddDeviceMakesFolderAndSettingsOnce) {
  UpdaterStore store(Base().c_str());
  EXPECT_STREQ(store.BasePath(), Base().c_str());
  // The device folder name is the serial as eight zero-padded upper-case hex digits: 0x12AB
  // becomes "000012AB".
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  EXPECT_EQ(item.base, Base());
  EXPECT_EQ(item.name, "000012AB");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  std::string settings = Base() + "/000012AB/.settings";
  std::string first = ReadWholeFile(settings);
  // rfind with start position 0 can only match at the very beginning, so this checks that the file
  // starts with CREATED_TIME=.
  EXPECT_EQ(first.rfind("CREATED_TIME=", 0), 0u);
  EXPECT_NE(first.find("\nUPDATED_TIME="), std::string::npos);
  // A second AddDevice reads the file and writes nothing.
  WriteWholeFile(settings, "CREATED_TIME=then\nUPDATED_TIME=then\n");
  // The overwritten text survives, and the item's settings carry its values, so AddDevice on an
  // existing folder loads rather than recreates the file.
  UpdaterStoreItem again = store.AddDevice(0x12AB);
  EXPECT_EQ(ReadWholeFile(settings), "CREATED_TIME=then\nUPDATED_TIME=then\n");
  EXPECT_EQ(again.settings.GetString("CREATED_TIME", nullptr), "then");

  // Settings changed through the item go back to the device's file.
  item.settings.Add("LATEST_DOWNLOAD", "1234.bird");
  item.settings.Save(nullptr);
  EXPECT_NE(ReadWholeFile(settings).find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos);

  UpdaterStoreItem copy = item;
  // The stored value is "1234.bird" yet GetInt gives 1234, so only the leading digits are taken;
  // the copy carries the same settings.
  EXPECT_EQ(copy.settings.GetInt("LATEST_DOWNLOAD", 0), 1234);
  // A default item has kind STORE_ITEM_NONE and is not valid.
  EXPECT_FALSE(UpdaterStoreItem().IsValid());
  EXPECT_EQ(UpdaterStoreItem().kind, STORE_ITEM_NONE);
}

TEST_F(StoreTest, ConstructorErrors) {
  std::string file = dir.path() + "/plain";
  WriteWholeFile(file, "x");
  try {
    // An existing plain file as base folder makes the constructor throw a runtime_error with the
    // message checked below.
    UpdaterStore store(file.c_str());
    ADD_FAILURE() << "a file was accepted as the base folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + file + " exists and is a file");
  }
  std::string below = file + "/updater";
  try {
    // A path under a file cannot be created; the message carries the system error text, here "Not
    // a directory".
    UpdaterStore store(below.c_str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "UpdaterStore: Could not create directory " + below + ": Not a directory");
  }
  UpdaterStore store(Base().c_str());
  WriteWholeFile(Base() + "/0000BEEF", "not a folder");
  EXPECT_THROW(store.AddDevice(0xBEEF), std::runtime_error);
  // A name that climbs out with ".." throws instead of making a folder outside the base.
  EXPECT_THROW(store.AddDevice("../escape"), std::runtime_error);

  RecordingDisplay display;
  // _createUpdaterStore turns the exception into one display error, prefixed by the caller name it
  // was given, and returns nullptr.
  EXPECT_EQ(_createUpdaterStore(display, file, "Update_Firmware"), nullptr);
  EXPECT_EQ(display.errors, "Failed to Create UpdaterStore in: Update_Firmware - Exception: UpdaterStore: " + file +
                                " exists and is a file\n");
  EXPECT_NE(_createUpdaterStore(display, Base(), "x"), nullptr);
}

// A device is the folder named exactly after its serial number: entries that
// merely contain the number, or a plain file of that name, are not.
TEST_F(StoreTest, FindDeviceMatchesTheExactFolderName) {
  // The store also lives below a folder whose name holds the serial number.
  std::string base = dir.path() + "/0000ABCD/updater";
  // The base path itself holds "0000ABCD", so a match against the full path rather than the entry
  // name would give a false hit.
  UpdaterStore store(base.c_str());
  ASSERT_EQ(mkdir((base + "/11112222").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/0000ABCD.old").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(base + "/notes-0000ABCD.txt", "a stray note"));

  UpdaterStoreItem item;
  item.name = "untouched";
  EXPECT_FALSE(store.FindDevice(0xABCD, &item));
  // A failed search leaves *item as it was.
  EXPECT_EQ(item.name, "untouched");
  EXPECT_FALSE(store.FindDevice(0xABCD, nullptr));
  // A plain file with the exact name still does not count as a device.
  ASSERT_TRUE(WriteWholeFile(base + "/0000ABCD", "a file, not a folder"));
  EXPECT_FALSE(store.FindDevice(0xABCD, nullptr));
  ASSERT_EQ(unlink((base + "/0000ABCD").c_str()), 0);

  ASSERT_EQ(mkdir((base + "/0000ABCD").c_str(), 0755), 0);
  EXPECT_TRUE(store.FindDevice(0xABCD, &item));
  EXPECT_EQ(item.base, base);
  EXPECT_EQ(item.name, "0000ABCD");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  // FindDevice creates a missing .settings file in the folder it finds.
  EXPECT_TRUE(Exists(base + "/0000ABCD/.settings"));  // found folders get their settings file
  EXPECT_FALSE(store.FindDevice("ABCD", nullptr));    // no substring match
  EXPECT_FALSE(store.FindDevice("..", nullptr));
  EXPECT_FALSE(UpdaterStore((dir.path() + "/other").c_str()).FindDevice(0xABCD, nullptr));

  // Only folders are listed, in name order; the stray note file is left out, while "0000ABCD.old",
  // which FindDevice rejects, is included.
  EXPECT_EQ(store.ListDevices(), (std::vector<std::string>{"0000ABCD", "0000ABCD.old", "11112222"}));
}

TEST_F(StoreTest, LocalBuildsListEveryVisibleEntry) {
  UpdaterStore store(Base().c_str());
  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  EXPECT_TRUE(items.empty());
  // Searching a device that has no folder succeeds with an empty list and does not create the
  // folder.
  EXPECT_FALSE(Exists(Base() + "/40F5849A"));

  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  std::string folder = Base() + "/40F5849A";
  WriteWholeFile(folder + "/1234.bird", "x");
  WriteWholeFile(folder + "/1300.bird", "y");
  WriteWholeFile(folder + "/.hidden", "z");
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  // Two items, not three: the dot-file is skipped.
  ASSERT_EQ(items.size(), 2u);
  // Sorted by name so the checks do not depend on directory order.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(items[0].name, "1234.bird");
  EXPECT_EQ(items[1].name, "1300.bird");
  for (const auto& i : items) {
    EXPECT_EQ(i.base, folder);
    EXPECT_EQ(i.kind, STORE_ITEM_FILE);
    EXPECT_TRUE(i.IsValid());
  }
  // Listed build files get no settings file, unlike folders found by FindDevice.
  EXPECT_FALSE(Exists(folder + "/1234.bird/.settings"));

  EXPECT_TRUE(device.FileExists("1234.bird"));
  EXPECT_FALSE(device.FileExists("9999.bird"));
  WriteWholeFile(folder + "/5555.bird.old", "");
  EXPECT_FALSE(device.FileExists("5555.bird"));  // the exact name only
  EXPECT_TRUE(device.FileExists("5555.bird.old"));
}

TEST_F(StoreTest, WriteFileAndReadBirdFile) {
  UpdaterStore store(Base().c_str());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  std::string folder = Base() + "/000012AB";
  // Null data returns aErrNotFound and creates no file.
  EXPECT_EQ(device.WriteFile("1.bird", nullptr, 4), aErrNotFound);
  EXPECT_FALSE(Exists(folder + "/1.bird"));

  std::vector<uint8_t> image = ImageWithVersion(77, "3.1.4");
  ASSERT_EQ(device.WriteFile("77.bird", image.data(), image.size()), aErrNone);
  EXPECT_EQ(ReadWholeFile(folder + "/77.bird"), std::string(image.begin(), image.end()));
  const unsigned char shorter[] = {1, 2, 3};
  ASSERT_EQ(device.WriteFile("other", shorter, 3), aErrNone);
  // The second write replaces the file: three bytes then two leave exactly "\x01\x02".
  ASSERT_EQ(device.WriteFile("other", shorter, 2), aErrNone);  // replaced, not appended
  EXPECT_EQ(ReadWholeFile(folder + "/other"), std::string("\x01\x02"));

  // ReadBirdFile parses the stored image; build 77 and "3.1.4" come back from the info that
  // ImageWithVersion put in.
  BirdFile loaded = device.ReadBirdFile("77.bird");
  EXPECT_EQ(loaded.GetBuild(), 77u);
  EXPECT_EQ(loaded.GetVersion(), "3.1.4");

  // With an upper-case header the file is refused at once, and the message names the full path.
  WriteWholeFile(folder + "/bad.bird", "BIRD\x01\x01 not an image");
  try {
    device.ReadBirdFile("bad.bird");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid bird " + folder + "/bad.bird");
  }
  // This lower-case header passes the first check, so the failure comes later, while the data is
  // loaded, with a different message.
  WriteWholeFile(folder + "/broken.bird", "bird\x01\x01 not zlib");
  try {
    device.ReadBirdFile("broken.bird");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to load bird data");
  }
  EXPECT_THROW(device.ReadBirdFile("missing.bird"), std::runtime_error);

  // A device folder that vanished: the write fails cleanly.
  UpdaterStoreItem gone(Base().c_str(), "DEADBEEF", STORE_ITEM_DIRECTORY);
  // This item is built by hand for a folder that was never made; WriteFile reports an error rather
  // than creating it.
  EXPECT_NE(gone.WriteFile("1.bird", image.data(), image.size()), aErrNone);
}

TEST_F(StoreTest, LocalBuildListTakesVersionsFromImages) {
  RecordingDisplay display;
  Updater updater("http://127.0.0.1:1/cgi/u", Base().c_str(), display);
  // Before any device folder exists the list is empty.
  EXPECT_TRUE(updater.Get_BuildListLocal(0x12AB).empty());

  UpdaterStore store(Base().c_str());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  std::vector<uint8_t> a = ImageWithVersion(100, "2.9.15");
  std::vector<uint8_t> b = ImageWithVersion(101, "2.10.3");
  device.WriteFile("100.bird", a.data(), a.size());
  device.WriteFile("101.bird", b.data(), b.size());
  WriteWholeFile(Base() + "/000012AB/notes.bird", "just notes");
  WriteWholeFile(Base() + "/000012AB/plain", "no extension");
  // Passes the header check but does not load.
  WriteWholeFile(Base() + "/000012AB/102.bird", "bird\x01\x01garbage");
  // A folder named like an image is not a build.
  ASSERT_EQ(mkdir((Base() + "/000012AB/103.bird").c_str(), 0755), 0);

  // Keys are file names without ".bird" ("plain" keeps its name). The version comes from the image
  // and is empty when the file does not load. The folder "103.bird" is absent.
  std::map<std::string, std::string> builds = updater.Get_BuildListLocal(0x12AB);
  std::map<std::string, std::string> expected = {
      {"100", "2.9.15"}, {"101", "2.10.3"}, {"102", ""}, {"notes", ""}, {"plain", ""}};
  EXPECT_EQ(builds, expected);
  // Files that fail to load add no errors to the display.
  EXPECT_EQ(display.errors, "");

  // A store that cannot be opened: one error, empty list.
  std::string file = dir.path() + "/file";
  WriteWholeFile(file, "");
  Updater broken("http://127.0.0.1:1/cgi/u", file.c_str(), display);
  // A store base that is a file gives an empty list and one error naming Get_BuildListLocal as the
  // caller.
  EXPECT_TRUE(broken.Get_BuildListLocal(0x12AB).empty());
  EXPECT_NE(display.errors.find("Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: "),
            std::string::npos);
}

// -L and -I only read: a settings file that is there but cannot be read is
// left as it is, and the commands say why they could not read it.
TEST_F(StoreTest, ReadOnlyCommandsNeverReplaceUnreadableSettings) {
  UpdaterStore store(Base().c_str());
  store.AddDevice(0x12AB);
  const std::string folder = Base() + "/000012AB";
  const std::string settings = folder + "/.settings";
  const std::string original = "CREATED_TIME=then\nLATEST_DOWNLOAD=100.bird\nUPDATED_TIME=then\n";
  ASSERT_TRUE(WriteWholeFile(settings, original));
  std::vector<uint8_t> image = ImageWithVersion(100, "2.9.15");
  ASSERT_TRUE(WriteWholeFile(folder + "/100.bird", std::string(image.begin(), image.end())));

  RecordingDisplay display;
  Updater updater("http://127.0.0.1:1/cgi/u", Base().c_str(), display);
  const std::string why = "cannot read " + settings + ": Permission denied";
  {
    // Read access to the settings is withdrawn only inside this block; ok() confirms it took
    // effect before anything is checked.
    ReadDenied denied(settings, {dir.path(), Base(), folder});
    ASSERT_TRUE(denied.ok());
    // The build list still comes back whole; the unreadable settings only add one warning that
    // names the file and the system reason.
    EXPECT_EQ(updater.Get_BuildListLocal(0x12AB), (std::map<std::string, std::string>{{"100", "2.9.15"}}));
    EXPECT_EQ(display.errors, "Warning: " + why + "\n");
    display.errors.clear();
    EXPECT_FALSE(updater.Show_DeviceInfo(0x12AB));
    EXPECT_EQ(display.errors, "Settings of device 000012AB not shown: " + why + "\n");
    display.errors.clear();
    // With serial 0 the message takes the listing form, starting with the folder name instead of
    // "Settings of device".
    EXPECT_FALSE(updater.Show_DeviceInfo(0));
    EXPECT_EQ(display.errors, "000012AB  settings not shown: " + why + "\n");
  }
  EXPECT_EQ(ReadWholeFile(settings), original);
  struct stat st;
  ASSERT_EQ(stat(settings.c_str(), &st), 0);
  // Same content and mode 0644 once the block ends: neither command rewrote or replaced the
  // unreadable file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
}  // namespace
