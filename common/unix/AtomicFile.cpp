#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

namespace {
// A temporary file older than this belongs to no running writer, whatever
// its process id says: no write of this program takes that long.
const time_t kStaleAge = 24 * 60 * 60;
// Links followed at most when resolving a path, as the kernel does.
const int kMaxLinks = 40;
const char kTempMark[] = ".tmp.";

// The temporary files this process is writing, so a cleanup in the same
// process leaves them alone.
std::mutex gPendingLock;
std::set<std::string> gPending;

void _register(const std::string& path) {
  std::lock_guard<std::mutex> lock(gPendingLock);
  gPending.insert(path);
}

void _unregister(const std::string& path) {
  std::lock_guard<std::mutex> lock(gPendingLock);
  gPending.erase(path);
}

bool _is_pending(const std::string& path) {
  std::lock_guard<std::mutex> lock(gPendingLock);
  return gPending.count(path) != 0;
}

aErr _errno_to_aErr(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return aErrPermission;
    case ENOSPC:
    case EDQUOT: return aErrResource;
    default: return aErrWrite;
  }
}

std::string _folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string _name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a temporary file of name starts with: hidden, so that listings of
// a device's builds never show it.
std::string _hidden(const std::string& name) { return !name.empty() && name[0] == '.' ? name : "." + name; }

// path with its symbolic links followed; a link to a file that does not
// exist yet gives that file. False (with errno in *e) for a loop of links.
bool _resolve_links(const std::string& path, std::string* resolved, int* e) {
  std::string p = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *resolved = p;
      return true;
    }
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
      *e = errno;
      return false;
    }
    std::string link(buf.data(), static_cast<size_t>(n));
    if (link.empty()) {
      *e = ENOENT;
      return false;
    }
    p = link[0] == '/' ? link : _folder_of(p) + "/" + link;
  }
  *e = ELOOP;
  return false;
}

bool _all_of(const std::string& s, int (*pred)(int)) {
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}

// Leftovers of earlier versions of this program, which had no process id in
// their temporary names: ".NAME.download" and ".NAME.tmp.XXXXXX".
bool _is_legacy_temporary(const std::string& name, const std::string& targetName) {
  if (name.size() < 2 || name[0] != '.') return false;
  static const char kDownload[] = ".download";
  const size_t downloadLength = sizeof kDownload - 1;
  if (targetName.empty() && name.size() > downloadLength + 1 &&
      name.compare(name.size() - downloadLength, downloadLength, kDownload) == 0)
    return true;
  size_t mark = name.rfind(kTempMark);
  if (mark == std::string::npos || mark == 0) return false;
  std::string random = name.substr(mark + sizeof kTempMark - 1);
  if (random.size() != 6 || !_all_of(random, isalnum)) return false;
  return targetName.empty() || name.substr(0, mark) == targetName;
}
}  // namespace

aErr PendingFile::fail(int e) {
  sysErr = e;
  Discard();
  return _errno_to_aErr(e);
}

aErr PendingFile::Write(const std::string& path, const void* data, size_t length) {
  Discard();
  sysErr = 0;
  target.clear();
  if (path.empty() || (!data && length)) return aErrParam;
  int e = 0;
  if (!_resolve_links(path, &target, &e)) {
    sysErr = e;
    return aErrNotFound;
  }

  // The new file keeps the mode of the one it replaces; a fresh file gets
  // the usual 0644 (mkstemp alone would make it 0600).
  mode_t mode = 0644;
  struct stat old;
  if (stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) {
      sysErr = EISDIR;
      return aErrParam;
    }
    mode = old.st_mode & 07777;
  }

  std::string templ = _folder_of(target) + "/" + _hidden(_name_of(target)) + kTempMark +
                      std::to_string(static_cast<long>(getpid())) + ".XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    // Not even a new file could be made here: as good as a file that
    // cannot be opened.
    sysErr = errno;
    return aErrNotFound;
  }
  temp = name.data();
  _register(temp);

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
  if (err) return fail(err);
  return aErrNone;
}

aErr PendingFile::Commit() {
  if (temp.empty()) return aErrParam;
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  _unregister(temp);
  temp.clear();
  // The rename itself reaches the disk only with its folder.
  int dir = open(_folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return aErrNone;
}

void PendingFile::Discard() {
  if (temp.empty()) return;
  unlink(temp.c_str());
  _unregister(temp);
  temp.clear();
}

aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* sysErrno) {
  PendingFile file;
  aErr err = file.Write(path, data, length);
  if (err == aErrNone) err = file.Commit();
  if (sysErrno) *sysErrno = file.SystemError();
  return err;
}

std::string AtomicFile_ErrorText(aErr err, int sysErrno) {
  if (sysErrno) return strerror(sysErrno);
  const char* text = aError_GetErrorDescription(err);
  return text && *text ? text : "error " + std::to_string(static_cast<int>(err));
}

bool IsTemporaryFileName(const std::string& name, const std::string& targetName, long* pid) {
  if (name.size() < 2 || name[0] != '.') return false;
  size_t mark = name.rfind(kTempMark);
  if (mark == std::string::npos || mark == 0) return false;
  std::string rest = name.substr(mark + sizeof kTempMark - 1);  // PID.XXXXXX
  size_t dot = rest.find('.');
  if (dot == std::string::npos || dot > 10) return false;
  std::string digits = rest.substr(0, dot), random = rest.substr(dot + 1);
  if (!_all_of(digits, isdigit) || random.size() != 6 || !_all_of(random, isalnum)) return false;
  if (!targetName.empty() && name.substr(0, mark) != _hidden(targetName)) return false;
  if (pid) *pid = strtol(digits.c_str(), nullptr, 10);
  return true;
}

unsigned RemoveStaleTemporaryFiles(const std::string& folder, const std::string& targetName) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> stale;
  const time_t now = time(nullptr);
  const long self = static_cast<long>(getpid());
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    std::string path = folder + "/" + name;
    long pid = 0;
    bool ours = IsTemporaryFileName(name, targetName, &pid);
    if (!ours && !_is_legacy_temporary(name, targetName)) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (ours && now - st.st_mtime < kStaleAge) {
      if (pid == self && _is_pending(path)) continue;
      // Another process: still at work while it exists (EPERM: it exists
      // but belongs to someone else).
      if (pid != self && pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    }
    stale.push_back(path);
  }
  closedir(dir);
  unsigned removed = 0;
  for (const std::string& path : stale)
    if (unlink(path.c_str()) == 0) removed++;
  return removed;
}
