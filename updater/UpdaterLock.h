// Exclusive use of one device, or of one serial port, by one updater on this
// machine. Two updaters that talk to the same device at once break each
// other's transfers; the second one must stay away and say who is busy.
//
// The lock is an flock on a file in the store: ".lock" in the device's
// folder, or ".locks/port-<real path of the port>.lock" in the base folder
// for a serial port. The holder writes its pid into the file and empties it
// again on release; the file itself stays, as a dot-file the store never
// lists as an image, a device or a setting. The kernel drops the lock when
// the holder exits, however it exits.
#pragma once
#include <memory>
#include <string>

class UpdaterLock {
 public:
  ~UpdaterLock();
  UpdaterLock(const UpdaterLock&) = delete;
  UpdaterLock& operator=(const UpdaterLock&) = delete;

  // Takes the lock on path without waiting. Null when another process holds
  // it (*holder = its pid as text, "unknown" when it has not written it yet)
  // or when the file cannot be opened (*holder empty, *why says why).
  static std::unique_ptr<UpdaterLock> Acquire(const std::string& path, std::string* holder, std::string* why);

  // The lock file of a device folder, and of a serial port under a store
  // base folder (its ".locks" folder is made when missing; false and *why
  // when it cannot be).
  static std::string DeviceLockPath(const std::string& deviceFolder);
  static bool PortLockPath(const std::string& storeBase, const std::string& port, std::string* path,
                           std::string* why);

 private:
  explicit UpdaterLock(int descriptor) : fd(descriptor) {}
  int fd;
};
