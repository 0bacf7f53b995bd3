// Exclusive use of one device, or of one serial port, by one updater on this
// machine. Two updaters that talk to the same device at once break each
// other's transfers; the second one must stay away and say who is busy.
//
// The locks live where every updater of the machine meets them, whatever its
// store and its user: in the folder "vantorium" of the system's lock folder
// (/run/lock, else /var/lock, else /tmp), made sticky and writable by all
// (mode 1777) like the lock folder itself. A device's lock is
// "device-<serial>.lock", a serial port's "port-<real path>.lock". The lock
// is an flock on that file; the holder writes its pid into it and empties it
// again on release, and the file stays. The kernel drops the lock when the
// holder exits, however it exits, so a dead holder never blocks.
//
// A serial port is also locked the way the system's serial programs agree:
// the lock file "LCK..<name>" in the system's lock folder, holding the pid
// as ten digits and a newline (a file left by a process that no longer runs
// is taken over), and an exclusive open of the line (TIOCEXCL, set by the
// serial stream).
//
// VT_LOCK_DIR, when set, replaces the system's lock folder for all of it.
// It exists for the test suite, whose tests run at once on one machine and
// simulate the same devices; updaters that should exclude each other must
// see the same value.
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

  // The machine's lock of one device, found by its serial number.
  static std::unique_ptr<UpdaterLock> AcquireDevice(unsigned serialNumber, std::string* holder, std::string* why);

  // The machine's lock of one serial port ("USB" for the HID boot ROM is a
  // port name too), and the port's LCK.. file when the port is a device
  // node. *holder names the pid of either holder.
  static std::unique_ptr<UpdaterLock> AcquirePort(const std::string& port, std::string* holder, std::string* why);

  // Where the locks live: the folder of the updaters' flock files (made
  // when missing; false and *why when it cannot be made or is not safe),
  // and the system's lock folder, which holds LCK.. files.
  static bool Folder(std::string* folder, std::string* why);
  static std::string SystemFolder();

  // The lock file of a device and of a serial port in folder.
  static std::string DevicePath(const std::string& folder, unsigned serialNumber);
  static std::string PortPath(const std::string& folder, const std::string& port);
  // The LCK.. file of a port in the system folder; empty when the port is
  // not a device node.
  static std::string UucpPath(const std::string& systemFolder, const std::string& port);

 private:
  explicit UpdaterLock(int descriptor) : fd(descriptor) {}
  int fd;
  std::string uucp;  // the LCK.. file this lock made, removed on release
};
