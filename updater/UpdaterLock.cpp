#include "UpdaterLock.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "aTime.h"

namespace {
// A holder writes its pid right after taking the lock; a reader that comes
// in between waits this long for it before calling the holder unknown.
const unsigned kPidReadTries = 20;
const uint32_t kPidReadPauseMs = 10;
// A LCK.. file whose holder is gone is removed and made again; another
// program doing the same at that moment can take it first, once or twice.
const unsigned kUucpTries = 3;

const char* const kFolderName = "vantorium";
const char* const kOverride = "VT_LOCK_DIR";

std::string _digits(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  std::string pid;
  for (const char* p = text; *p && isdigit(static_cast<unsigned char>(*p)) && pid.size() < 12; ++p) pid += *p;
  return pid;
}

std::string _read_pid(int fd) {
  char text[32] = "";
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  text[n] = '\0';
  return _digits(text);
}

std::string _read_holder(int fd) {
  for (unsigned attempt = 0; attempt < kPidReadTries; ++attempt) {
    std::string pid = _read_pid(fd);
    if (!pid.empty()) return pid;
    aTime_MSSleep(kPidReadPauseMs);
  }
  return "unknown";
}

bool _is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The name of a port in lock file names: its real path, so that one port
// reached by several names (a by-id link, a relative path) is one lock.
std::string _real_path(const std::string& port) {
  std::string real = port;
  if (char* resolved = realpath(port.c_str(), nullptr)) {
    real = resolved;
    free(resolved);
  }
  return real;
}

// Opens a lock file others may open too: made readable and writable by all
// (a file another user made cannot be opened with O_CREAT in a sticky folder
// where the kernel protects regular files, so it is opened without first).
int _open_shared(const std::string& path, std::string* why) {
  int fd = -1;
  for (unsigned attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0 && fchmod(fd, 0666) != 0) {
        // Others then only read it; the lock holds all the same.
      }
      if (fd < 0 && errno == EEXIST) continue;
    }
    // flock works on a descriptor open for reading: a file another user
    // made without write access for others still locks, without a pid.
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
  }
  if (fd < 0) {
    *why = std::string("cannot open ") + path + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    *why = path + " is not a lock file (not a regular file, or linked elsewhere)";
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the port's LCK.. file. False with *holder when a running process
// holds it; false with *holder empty when the file could not be made, which
// the caller reports but does not stop for (the updaters' own lock holds).
bool _take_uucp(const std::string& path, std::string* holder, std::string* why) {
  for (unsigned attempt = 0; attempt < kUucpTries; ++attempt) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      int n = snprintf(text, sizeof text, "%10d\n", int(getpid()));
      bool written = write(fd, text, size_t(n)) == n;
      close(fd);
      if (written) return true;
      unlink(path.c_str());
      *why = std::string("cannot write ") + path;
      return false;
    }
    if (errno != EEXIST) {
      *why = std::string("cannot create ") + path + ": " + strerror(errno);
      return false;
    }
    int existing = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (existing < 0) continue;  // removed meanwhile: try again
    std::string pid = _read_holder(existing);
    close(existing);
    if (pid != "unknown") {
      long value = strtol(pid.c_str(), nullptr, 10);
      if (value > 0 && value <= INT_MAX && (kill(pid_t(value), 0) == 0 || errno == EPERM)) {
        *holder = pid;
        *why = path + " is held by pid " + pid;
        return false;
      }
    }
    // Its holder is gone (or never wrote a pid): the file is stale.
    Log::log(DEBUG_Updater, "Removing stale lock file %s (pid %s)\n", path.c_str(), pid.c_str());
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *why = std::string("cannot remove stale ") + path + ": " + strerror(errno);
      return false;
    }
  }
  *why = path + " keeps being taken";
  return false;
}
}  // namespace

UpdaterLock::~UpdaterLock() {
  if (!uucp.empty()) {
    // Removed only while it still names this process.
    int f = open(uucp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f >= 0) {
      if (_read_pid(f) == std::to_string(getpid())) unlink(uucp.c_str());
      close(f);
    }
  }
  // Emptied before it is unlocked, so no later reader sees a stale pid.
  if (ftruncate(fd, 0) != 0) {
    // Nothing to do: the lock goes with the descriptor all the same.
  }
  close(fd);
}

std::string UpdaterLock::SystemFolder() {
  const char* override = getenv(kOverride);
  if (override && *override) return override;
  for (const char* folder : {"/run/lock", "/var/lock"})
    if (_is_dir(folder)) return folder;
  return "/tmp";
}

bool UpdaterLock::Folder(std::string* folder, std::string* why) {
  const char* override = getenv(kOverride);
  if (override && *override) {
    *folder = override;
    if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
      *why = std::string("cannot create ") + *folder + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  *folder = SystemFolder() + "/" + kFolderName;
  // Root and every user meet here: writable by all, and sticky so that no
  // one removes or replaces another's lock file.
  if (mkdir(folder->c_str(), 01777) == 0) {
    if (chmod(folder->c_str(), 01777) != 0) {
      *why = std::string("cannot make ") + *folder + " writable by all: " + strerror(errno);
      return false;
    }
  } else if (errno != EEXIST) {
    *why = std::string("cannot create ") + *folder + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = *folder + " is not a folder";
    return false;
  }
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || ((st.st_mode & 0022) && !(st.st_mode & S_ISVTX))) {
    *why = *folder + " is not safe for locks (it must belong to root and be sticky when others may write it)";
    return false;
  }
  return true;
}

std::string UpdaterLock::DevicePath(const std::string& folder, unsigned serialNumber) {
  char name[32];
  snprintf(name, sizeof name, "device-%08X.lock", serialNumber);
  return folder + "/" + name;
}

std::string UpdaterLock::PortPath(const std::string& folder, const std::string& port) {
  std::string name = "port-";
  for (char c : _real_path(port)) name += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  if (name.size() > 200) name.resize(200);
  return folder + "/" + name + ".lock";
}

std::string UpdaterLock::UucpPath(const std::string& systemFolder, const std::string& port) {
  std::string real = _real_path(port);
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  // The name below /dev with its slashes made underscores ("LCK..ttyS0",
  // "LCK..pts_3"); a node elsewhere is known by its own name.
  std::string name = real.compare(0, 5, "/dev/") == 0 ? real.substr(5) : real.substr(real.rfind('/') + 1);
  for (char& c : name)
    if (c == '/') c = '_';
  return systemFolder + "/LCK.." + name;
}

std::unique_ptr<UpdaterLock> UpdaterLock::Acquire(const std::string& path, std::string* holder, std::string* why) {
  holder->clear();
  int fd = _open_shared(path, why);
  if (fd < 0) return nullptr;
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

std::unique_ptr<UpdaterLock> UpdaterLock::AcquireDevice(unsigned serialNumber, std::string* holder,
                                                        std::string* why) {
  holder->clear();
  std::string folder;
  if (!Folder(&folder, why)) return nullptr;
  return Acquire(DevicePath(folder, serialNumber), holder, why);
}

std::unique_ptr<UpdaterLock> UpdaterLock::AcquirePort(const std::string& port, std::string* holder,
                                                      std::string* why) {
  holder->clear();
  std::string folder;
  if (!Folder(&folder, why)) return nullptr;
  std::unique_ptr<UpdaterLock> lock = Acquire(PortPath(folder, port), holder, why);
  if (!lock) return nullptr;
  std::string uucp = UucpPath(SystemFolder(), port);
  if (uucp.empty()) return lock;
  std::string uucpWhy;
  if (_take_uucp(uucp, holder, &uucpWhy)) {
    lock->uucp = uucp;
  } else if (!holder->empty()) {
    *why = uucpWhy;
    return nullptr;
  } else {
    // Another serial program would not see this port taken, but every
    // updater does.
    Log::log(DEBUG_Updater, "Serial port lock file not made: %s\n", uucpWhy.c_str());
  }
  return lock;
}
