/*
 * Builds paths, checks, creates, lists and deletes directories, and finds the working, executable
 * and home directories on POSIX systems. BuildPath joins into a std::string. sBuildPathV joins
 * into a bounded caller buffer; aDirectory_BuildPath and aDirectory_JoinPath call it.
 * aDirectory_Ensure uses backwards_memcmp to walk up to the deepest existing ancestor, then
 * creates each missing level with sMake. aDirectory_List and aDirectory_DeleteTree read entries
 * with readdir and join each name into a fixed stack buffer before calling stat or lstat.
 */
#include "aDirectory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Size of the stack buffer that List and DeleteTree join each entry name into; an entry whose
// joined path does not fit is skipped.
#define aDIR_LIST_PATH_MAX 2048

// Unlike aDirectory_BuildPath, this puts a separator before every further part even when a slash
// is already there, and a null first becomes empty text. ("a","b",nullptr) gives "a/b",
// (nullptr,"b",nullptr) gives "/b", and ("a/","b",nullptr) gives "a//b". The list must end with a
// null pointer, or va_arg reads past the arguments.
std::string BuildPath(const char* first, ...) {
  std::string path = first ? first : "";
  va_list ap;
  va_start(ap, first);
  for (const char* part = va_arg(ap, const char*); part; part = va_arg(ap, const char*)) {
    path += aDIR_PATH_SEP;
    path += part;
  }
  va_end(ap);
  return path;
}

// Collects every part before writing, so a list with too many parts, or a part that is dst itself,
// is refused with dst untouched.
static aErr sBuildPathV(char* dst, size_t size, const char* first, va_list ap) {
  if (!dst || !first || dst == first || size == 0) return aErrParam;
  std::vector<const char*> parts;
  for (const char* part = va_arg(ap, const char*); part; part = va_arg(ap, const char*)) {
    if (part == dst || parts.size() == aDIR_MAX_PARTS) return aErrParam;
    parts.push_back(part);
  }
  dst[0] = '\0';
  size_t len = strlen(first);
  // first may be at most size - 2 characters: with size 8, a seven-character first already returns
  // aErrOverrun, and dst is left as the empty string.
  if (len >= size - 1) return aErrOverrun;
  memcpy(dst, first, len + 1);
  for (const char* part : parts) {
    // room counts the characters still free before the terminator.
    size_t room = size - len - 1;
    // An empty first text joins without a leading separator, so a relative
    // part stays relative.
    if (room > 1 && len > 0 && dst[len - 1] != '/' && part[0] != '/') {
      dst[len++] = '/';
      dst[len] = '\0';
      room--;
    }
    size_t n = strlen(part);
    // The part must fit together with its terminator. With size 8, "ab" and then "cdef": len 2,
    // room 5, a '/' is added (room 4), and n 4 >= 4 gives aErrOverrun with dst left as "ab/".
    if (n >= room) return aErrOverrun;
    memcpy(dst + len, part, n + 1);
    len += n;
  }
  return aErrNone;
}

aErr aDirectory_BuildPath(char* dst, size_t size, const char* first, ...) {
  va_list ap;
  va_start(ap, first);
  aErr err = sBuildPathV(dst, size, first, ap);
  va_end(ap);
  return err;
}

void aDirectory_JoinPath(char* dst, size_t size, const char* dir, const char* name) {
  // Returns nothing; when the join does not fit, dst holds the empty string or the partial join
  // that sBuildPathV left.
  aDirectory_BuildPath(dst, size, dir, name, static_cast<const char*>(nullptr));
}

// stat follows symbolic links, so a link to a directory counts; a missing path, a file or a null
// path gives false.
bool aDirectory_Exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Scans start positions from len - n down to 0, so the rightmost match wins: in "a/b/c" with "/"
// it returns text + 3. The result points into text, which lets callers cut the string there.
char* backwards_memcmp(char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  size_t n = strlen(pattern);
  if (n == 0) return text;
  size_t len = strlen(text);
  if (n > len) return nullptr;
  for (size_t i = len - n + 1; i-- > 0;)
    if (memcmp(text + i, pattern, n) == 0) return text + i;
  return nullptr;
}

// On failure, *why keeps mkdir's errno for the caller.
static bool sMake(const char* path, unsigned mode, int* why) {
  // EEXIST counts as success even when a file rather than a directory is there; aDirectory_Ensure
  // checks afterwards that a directory exists.
  if (mkdir(path, mode) == 0 || errno == EEXIST) return true;
  *why = errno;
  return false;
}

aErr aDirectory_Ensure(const char* path, unsigned mode) {
  if (!path || !*path) return aErrParam;
  if (aDirectory_Exists(path)) return aErrNone;
  std::string work(path);
  char* copy = &work[0];

  // Walk up to the deepest existing ancestor; creation starts after it.
  size_t start = 0;
  // Each pass cuts at the last "/" and tests the prefix, leaving NULs in work. For "/a/b/c" with
  // only "/a" present, "/a/b" is missing and "/a" exists, so start becomes 3, just past "/a/".
  // Reaching the leading "/" (cut == copy) counts as existing. A relative path with no existing
  // ancestor runs out of "/" and keeps start 0.
  for (;;) {
    char* cut = backwards_memcmp(copy, "/");
    if (!cut) break;
    *cut = '\0';
    bool exists = cut == copy || aDirectory_Exists(copy);
    if (exists) {
      *cut = '/';
      start = static_cast<size_t>(cut - copy) + 1;
      break;
    }
  }
  // The walk leaves NULs at the cuts it did not put back, so the path is copied again before
  // creating.
  work.assign(path);
  copy = &work[0];

  aErr err = aErrNone;
  int why = ENOENT;
  // Creates each prefix that ends just before a "/", skipping position 0 and repeated slashes, so
  // "x//y" tries "x" only once. The loop stops at the first mkdir that fails.
  for (size_t i = start; i < work.size(); ++i) {
    if (copy[i] != '/' || i == 0 || copy[i - 1] == '/') continue;
    copy[i] = '\0';
    if (!aDirectory_Exists(copy) && !sMake(copy, mode, &why)) err = aErrPermission;
    copy[i] = '/';
    if (err) break;
  }
  // The last component has no following "/" to trigger the loop, so it is created here.
  if (!err && !aDirectory_Exists(path) && !sMake(path, mode, &why)) err = aErrPermission;
  // This also catches a mkdir that reported EEXIST on a non-directory. In that case why is still
  // the initial ENOENT but something is at path, so errno becomes ENOTDIR.
  if (!aDirectory_Exists(path)) {
    err = aErrPermission;
    if (why == ENOENT && access(path, F_OK) == 0) why = ENOTDIR;  // something else stands there
  }
  // On success errno is not reset, so callers should read it only after an error result.
  if (err != aErrNone) errno = why;
  return err;
}

aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* ref) {
  if (!path || !callback) return aErrParam;
  // Any opendir failure (missing path, not a directory, no permission) is reported as
  // aErrNotFound.
  DIR* dir = opendir(path);
  if (!dir) return aErrNotFound;
  char full[aDIR_LIST_PATH_MAX];
  // "." and ".." reach the callback too. Entries whose joined path does not fit, or whose stat
  // fails (a dangling link, since stat follows links), are skipped without notice. data.path
  // points at full, which the next entry overwrites.
  while (struct dirent* entry = readdir(dir)) {
    if (aDirectory_BuildPath(full, sizeof full, path, entry->d_name, static_cast<const char*>(nullptr)) != aErrNone)
      continue;
    struct stat st;
    if (stat(full, &st) != 0) continue;
    aDirectoryListData data{full, static_cast<uint32_t>(st.st_size), S_ISDIR(st.st_mode) ? 1u : 0u};
    // A false return stops the listing; the result is aErrNone either way.
    if (!callback(&data, ref)) break;
  }
  closedir(dir);
  return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
  // rmdir removes only an empty directory; every failure maps to aErrUnknown.
  return path && rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
  if (!path) return aErrParam;
  DIR* dir = opendir(path);
  if (!dir) return aErrNotFound;
  aErr err = aErrNone;
  char full[aDIR_LIST_PATH_MAX];
  // Stops at the first failure. Entries skipped below stay behind, and the final rmdir then fails
  // with aErrUnknown.
  while (!err) {
    struct dirent* entry = readdir(dir);
    if (!entry) break;
    // Skipping "." and ".." keeps the recursion from climbing into the parent or looping on
    // itself.
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    if (aDirectory_BuildPath(full, sizeof full, path, entry->d_name, static_cast<const char*>(nullptr)) != aErrNone)
      continue;
    struct stat st;
    // lstat does not follow links, so a link to a directory is unlinked rather than descended
    // into.
    if (lstat(full, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      err = aDirectory_DeleteTree(full);
    } else if (unlink(full) != 0) {
      perror("aDirectory_DeleteTree");
      printf("---error unlink-ing file [%s]\n", full);
      err = aErrUnknown;
    }
  }
  closedir(dir);
  // The directory itself is removed only after its handle is closed and only when every entry was
  // handled without error.
  return err ? err : aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buf, size_t size) {
  // Any getcwd failure, including a buffer too short for the path, returns aErrParam.
  if (!buf || !size || !getcwd(buf, size)) return aErrParam;
  return aErrNone;
}

aErr aDirectory_ExecutableFilePath(char* buf, size_t size) {
  if (!buf || !size) return aErrParam;
  // readlink writes no terminator and here at most size - 1 bytes, keeping the last byte for the
  // NUL; a longer target comes back shortened. /proc/self/exe is a Linux entry.
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n < 0) return aErrRead;
  buf[n] = '\0';
  return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buf, size_t size) {
  if (!buf || !size) return aErrParam;
  const char* home = nullptr;
  struct passwd pw;
  struct passwd* found = nullptr;
  char pwbuf[4096];
  // The password database entry wins over HOME. If getpwuid_r fails (for instance because the
  // entry does not fit the 4096-byte pwbuf) or gives an empty directory, HOME is used instead.
  if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    home = found->pw_dir;
  if (!home) home = getenv("HOME");
  if (!home || !*home) return aErrNotFound;
  // A home path that does not fit is refused rather than silently cut,
  // since a cut path would name some other directory.
  if (strlen(home) >= size) return aErrOverrun;
  strcpy(buf, home);
  return aErrNone;
}
