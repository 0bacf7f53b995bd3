// A scratch file that fuzz targets rewrite with each input, for readers that
// only take a path. Header-only so that the fuzz targets and the test that
// replays their corpus share it without a library of their own.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

class FuzzScratchFile {
 public:
  explicit FuzzScratchFile(const char* tag) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-fuzz-" + tag + ".XXXXXX";
    fd = mkstemp(&templ[0]);
    if (fd >= 0) path = templ;
  }
  ~FuzzScratchFile() {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
  }
  // Replaces the file's contents; false when the file could not be written.
  bool Set(const uint8_t* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  const char* Path() const { return path.c_str(); }

 private:
  int fd = -1;
  std::string path;
};
