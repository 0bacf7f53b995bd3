// Replaces a file in one step: the new bytes go to a temporary file in the
// same folder, which is flushed to disk and then renamed over the old file.
// A crash or a full disk therefore leaves either the old file or the new
// one, never a truncated mix.
#pragma once
#include <cstddef>
#include <string>

#include "aErr.h"

// aErrNone on success; aErrNotFound when no file can be made at that place,
// aErrResource when the disk is full, aErrWrite for other I/O errors. On failure the old file (if any) is untouched, no
// temporary file is left behind, and *sysErrno (when given) holds errno.
aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* sysErrno = nullptr);
