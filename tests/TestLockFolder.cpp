// Every test process keeps the updaters it runs, and the updater code it
// runs itself, in a lock folder of its own (VT_LOCK_DIR, see UpdaterLock.h).
// ctest runs tests at once, and many simulate the same serial numbers: with
// the machine's folder, an update in one test would find the device "being
// updated" by an updater of another. Updaters one test starts all see the
// same folder, so the tests of the locks themselves still meet.
//
// Linked into each test executable directly (not through the support
// library, whose unreferenced objects the linker leaves out).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {
class TestLockFolder {
 public:
  TestLockFolder() : owner(getpid()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-test-locks-XXXXXX";
    if (mkdtemp(pattern.data())) {
      folder = pattern;
      setenv("VT_LOCK_DIR", folder.c_str(), 1);
    }
  }
  ~TestLockFolder() {
    // A forked child that exits must not take the folder from its parent.
    if (folder.empty() || getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

 private:
  pid_t owner;
  std::string folder;
};
TestLockFolder sFolder;
}  // namespace
