#include "UpdaterLock.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aTime.h"

namespace {
// A holder writes its pid right after taking the lock; a reader that comes
// in between waits this long for it before calling the holder unknown.
const unsigned kPidReadTries = 20;
const uint32_t kPidReadPauseMs = 10;

std::string _read_holder(int fd) {
  for (unsigned attempt = 0; attempt < kPidReadTries; ++attempt) {
    char text[32] = "";
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n > 0) {
      text[n] = '\0';
      std::string pid;
      for (const char* p = text; *p && isdigit(static_cast<unsigned char>(*p)) && pid.size() < 12; ++p) pid += *p;
      if (!pid.empty()) return pid;
    }
    aTime_MSSleep(kPidReadPauseMs);
  }
  return "unknown";
}
}  // namespace

UpdaterLock::~UpdaterLock() {
  // Emptied before it is unlocked, so no later reader sees a stale pid.
  if (ftruncate(fd, 0) != 0) {
    // Nothing to do: the lock goes with the descriptor all the same.
  }
  close(fd);
}

std::unique_ptr<UpdaterLock> UpdaterLock::Acquire(const std::string& path, std::string* holder, std::string* why) {
  holder->clear();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *why = std::string("cannot open ") + path + ": " + strerror(errno);
    return nullptr;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *holder = _read_holder(fd);
      *why = "held by pid " + *holder;
    } else {
      *why = std::string("cannot lock ") + path + ": " + strerror(errno);
    }
    close(fd);
    return nullptr;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    // The lock holds without the pid; a second updater then names no holder.
  }
  return std::unique_ptr<UpdaterLock>(new UpdaterLock(fd));
}

std::string UpdaterLock::DeviceLockPath(const std::string& deviceFolder) { return deviceFolder + "/.lock"; }

bool UpdaterLock::PortLockPath(const std::string& storeBase, const std::string& port, std::string* path,
                               std::string* why) {
  // One port reached by several names (a by-id link, a relative path) is one
  // lock; a name that is not a path ("USB" for the HID boot ROM) is its own.
  std::string real = port;
  if (char* resolved = realpath(port.c_str(), nullptr)) {
    real = resolved;
    free(resolved);
  }
  std::string name = "port-";
  for (char c : real) name += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  if (name.size() > 200) name.resize(200);
  std::string folder = storeBase + "/.locks";
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = std::string("cannot create ") + folder + ": " + strerror(errno);
    return false;
  }
  *path = folder + "/" + name + ".lock";
  return true;
}
