#include "AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

static aErr _errno_to_aErr(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return aErrPermission;
    case ENOSPC:
    case EDQUOT: return aErrResource;
    default: return aErrWrite;
  }
}

aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* sysErrno) {
  if (sysErrno) *sysErrno = 0;
  if (path.empty() || (!data && length)) return aErrParam;

  // The new file keeps the mode of the one it replaces; a fresh file gets
  // the usual 0644 (mkstemp alone would make it 0600).
  mode_t mode = 0644;
  struct stat old;
  if (stat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) {
      if (sysErrno) *sysErrno = EISDIR;
      return aErrParam;
    }
    mode = old.st_mode & 07777;
  }

  std::string templ = path + ".tmp.XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    // Not even a new file could be made here: as good as a file that
    // cannot be opened.
    if (sysErrno) *sysErrno = errno;
    return aErrNotFound;
  }

  int err = 0;
  const char* p = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0 && !err) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (!err && fchmod(fd, mode) != 0) err = errno;
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(name.data(), path.c_str()) != 0) err = errno;
  if (err) {
    unlink(name.data());
    if (sysErrno) *sysErrno = err;
    return _errno_to_aErr(err);
  }
  return aErrNone;
}
