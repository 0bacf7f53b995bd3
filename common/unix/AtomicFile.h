// Replaces a file in one step: the new bytes go to a temporary file in the
// same folder, which is flushed to disk and then renamed over the old file.
// A crash or a full disk therefore leaves either the old file or the new
// one, never a truncated mix.
//
// Temporary files are hidden and say who made them:
//   .NAME.tmp.PID.XXXXXX   (NAME.tmp.PID.XXXXXX when NAME already begins with '.')
// in the folder of the file NAME they are to replace; PID is the writing
// process and XXXXXX six random characters, so two writers of the same file
// never share a temporary name. A writer that is killed leaves its file
// behind; RemoveStaleTemporaryFiles clears such leftovers.
//
// A path that is a symbolic link is written through to the file the link
// leads to; the link itself stays.
#pragma once
#include <cstddef>
#include <string>

#include "aErr.h"

// One new version of a file, first written under a temporary name, then
// moved into place by Commit. An uncommitted temporary file is removed when
// the object goes away.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { Discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Writes data to a new temporary file beside path (beside the file a
  // symbolic link at path leads to) and flushes it to disk. aErrNone on
  // success; aErrNotFound when no file can be made in that folder,
  // aErrPermission when access is refused, aErrResource when the disk is
  // full, aErrParam when path names a folder, aErrWrite for other errors.
  // On failure nothing is left behind.
  aErr Write(const std::string& path, const void* data, size_t length);
  // Renames the temporary file over the target; on failure the temporary
  // file is removed and the target left as it was.
  aErr Commit();
  // Removes the temporary file, if one is pending.
  void Discard();

  const std::string& TemporaryPath() const { return temp; }
  // The file that Commit replaces: path with its symbolic links followed.
  const std::string& TargetPath() const { return target; }
  // errno of the last failure, 0 when there was none or it had no errno.
  int SystemError() const { return sysErr; }

 private:
  aErr fail(int e);

  std::string temp;
  std::string target;
  int sysErr = 0;
};

// Write and Commit in one call. *sysErrno (when given) receives errno of a
// failure.
aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* sysErrno = nullptr);

// The words for a failed write: the system's text for sysErrno when it is
// set, else the description of err.
std::string AtomicFile_ErrorText(aErr err, int sysErrno);

// True when name (a bare file name) has the form of a temporary file, of
// the file targetName when that is not empty; *pid (when given) then
// receives the process that wrote it.
bool IsTemporaryFileName(const std::string& name, const std::string& targetName, long* pid);

// Removes from folder the temporary files whose writer is gone: its process
// no longer runs, or it is this process and the file is none of its pending
// ones, or the file is older than a day (a process id taken over by another
// program). Temporary files of a writer that is still at work stay. Also
// removes the hidden ".NAME.download" and ".NAME.tmp.XXXXXX" files that
// earlier versions of this program left behind. When targetName is not
// empty, only temporary files of that file are considered. Returns how many
// files were removed.
unsigned RemoveStaleTemporaryFiles(const std::string& folder, const std::string& targetName = std::string());
