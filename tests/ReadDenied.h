// Makes one file unreadable to this process for a while, as a file of
// another user would be: mode 000, and, when the process runs as root (who
// reads any file), the effective user switched to an unprivileged one.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

class ReadDenied {
 public:
  // The folders are opened to everyone (mode 0777) so that the unprivileged
  // user can reach and write them; list every folder on the way to file
  // that is not open already.
  ReadDenied(const std::string& file, const std::vector<std::string>& folders);
  // Gives back the file's mode and the effective user.
  ~ReadDenied();
  ReadDenied(const ReadDenied&) = delete;
  ReadDenied& operator=(const ReadDenied&) = delete;

  // False when the file could not be made unreadable.
  bool ok() const { return active; }

 private:
  std::string file;
  mode_t oldMode = 0644;
  bool switchedUser = false;
  bool active = false;
};
