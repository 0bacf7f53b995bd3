/*
 * The constructor opens the listed folders to everyone and sets the file's mode to 0. When running
 * as root it also switches to nobody/nogroup. active is set only if a read-only open then really
 * fails. The destructor takes back the user before it restores the saved mode.
 */
#include "ReadDenied.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The conventional unprivileged user and group ("nobody", "nogroup").
const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;
}  // namespace

ReadDenied::ReadDenied(const std::string& path, const std::vector<std::string>& folders) : file(path) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return;
  // Only the permission bits are saved for the restore.
  oldMode = st.st_mode & 07777;
  for (const std::string& folder : folders)
    if (chmod(folder.c_str(), 0777) != 0) return;
  if (chmod(file.c_str(), 0) != 0) return;
  if (geteuid() == 0) {
    // The group is changed first, because once the user is nobody the process can no longer change
    // its group. On failure the group and the mode are put back.
    if (setegid(kNogroup) != 0 || seteuid(kNobody) != 0) {
      setegid(0);
      chmod(file.c_str(), oldMode);
      return;
    }
    switchedUser = true;
  }
  // Only a file that really refuses to open counts.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return;
  }
  active = true;
}

ReadDenied::~ReadDenied() {
  if (switchedUser) {
    seteuid(0);
    setegid(0);
  }
  chmod(file.c_str(), oldMode);
}
