/*
 * Wraps a stdio FILE in a heap handle that records the open mode and a marker. Every call first
 * checks the handle with sValid and the mode with sCanRead or sCanWrite, then maps stdio results
 * to aErr codes. aFile_Close clears the marker before freeing and nulls the caller's pointer, so
 * each handle from aFile_Open goes to aFile_Close exactly once. The path helpers check whether a
 * file exists and delete files under the same path length limit.
 */
#include "aFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Marker stored in each open handle and cleared on close; sValid rejects any handle without it.
#define aFILE_CHECK 0xFEED

struct aFile {
  FILE* fp;
  uint32_t mode;
  uint16_t check;
};

static bool sValid(const aFile* f) { return f && f->check == aFILE_CHECK && f->fp; }
// Append mode opens with "ab+", so it allows reading as well as writing, and its writes always go
// to the end.
static bool sCanRead(const aFile* f) { return f->mode == aFileModeReadOnly || f->mode == aFileModeAppend; }
static bool sCanWrite(const aFile* f) { return f->mode == aFileModeWriteOnly || f->mode == aFileModeAppend; }

aFile* aFile_Open(const char* path, uint32_t mode) {
  static const char* const kModes[] = {"rb", "wb", "ab+"};
  // A mode above aFileModeAppend would index past kModes, so it is refused here.
  if (!path || !*path || strlen(path) > aFILE_MAX_PATH || mode > aFileModeAppend) return nullptr;
  // calloc zeroes the handle, so check does not hold the marker until fopen succeeds.
  aFile* f = static_cast<aFile*>(calloc(1, sizeof(aFile)));
  if (!f) return nullptr;
  f->fp = fopen(path, kModes[mode]);
  if (!f->fp) {
    free(f);
    return nullptr;
  }
  f->mode = mode;
  f->check = aFILE_CHECK;
  return f;
}

aErr aFile_Close(aFile** file) {
  if (!file || !sValid(*file)) return aErrParam;
  fclose((*file)->fp);
  (*file)->check = 0;
  free(*file);
  *file = nullptr;
  return aErrNone;
}

aErr aFile_Read(aFile* f, uint8_t* buffer, size_t length, size_t* count) {
  if (!sValid(f) || !buffer) return aErrParam;
  if (!sCanRead(f)) return aErrMode;
  size_t n = fread(buffer, 1, length, f->fp);
  if (count) *count = n;
  // A read of nonzero length that gets nothing reports aErrEOF, whether from end of file or from a
  // read error. A short read that gets something returns aErrNone, and count tells how much.
  if (length && !n) return aErrEOF;
  return aErrNone;
}

aErr aFile_Write(aFile* f, const uint8_t* data, size_t length, size_t* count) {
  if (!sValid(f) || (!data && length)) return aErrParam;
  if (!sCanWrite(f)) return aErrMode;
  // A zero length writes nothing and succeeds, even with null data.
  size_t n = length ? fwrite(data, 1, length, f->fp) : 0;
  if (count) *count = n;
  if (length && !n) return aErrIO;
  return aErrNone;
}

aErr aFile_GetSize(aFile* f, size_t* size) {
  if (!sValid(f) || !size) return aErrParam;
  // Measures by seeking to the end and back, so on success the position is unchanged.
  long here = ftell(f->fp);
  if (here < 0 || fseek(f->fp, 0, SEEK_END) != 0) return aErrIO;
  long end = ftell(f->fp);
  if (end < 0 || fseek(f->fp, here, SEEK_SET) != 0) return aErrIO;
  *size = static_cast<size_t>(end);
  return aErrNone;
}

aErr aFile_Seek(aFile* f, size_t offset, int origin) {
  if (!sValid(f)) return aErrParam;
  size_t size = 0;
  if (aFile_GetSize(f, &size) != aErrNone) return aErrIO;
  long here = ftell(f->fp);
  if (here < 0) return aErrIO;
  // Offsets are unsigned, so every origin moves forward from its base.
  size_t base = origin == 0 ? 0 : origin == 1 ? static_cast<size_t>(here) : origin == 2 ? size : SIZE_MAX;
  if (base == SIZE_MAX) return aErrParam;
  // The target must not pass the end. With size 100 and position 40, origin 1 accepts offset 60
  // (reaching 100) but not 61, and from the end only offset 0 fits.
  if (offset > size || base > size - offset) return aErrRange;
  if (fseek(f->fp, static_cast<long>(base + offset), SEEK_SET) != 0) return aErrIO;
  return aErrNone;
}

aErr aFile_GetPosition(aFile* f, size_t* position) {
  if (!sValid(f) || !position) return aErrParam;
  long here = ftell(f->fp);
  if (here < 0) return aErrIO;
  if (here > 0) *position = static_cast<size_t>(here);
  return aErrNone;
}

aErr aFile_ReadLine(aFile* f, char* buffer, size_t size, size_t* length) {
  if (!sValid(f) || !buffer || size < 2 || size > INT32_MAX) return aErrParam;
  if (!sCanRead(f)) return aErrMode;
  if (!fgets(buffer, static_cast<int>(size), f->fp)) {
    if (length) *length = 0;
    return ferror(f->fp) ? aErrIO : aErrEOF;
  }
  size_t n = strlen(buffer);
  if (length) *length = n;
  // A full buffer without a newline means the line was longer: with size 5 and line "abcdef", the
  // buffer gets "abcd" and aErrOverrun, and the next call reads the rest.
  if (n == size - 1 && buffer[n - 1] != '\n') return aErrOverrun;
  return aErrNone;
}

aErr aFile_Printf(aFile* f, const char* format, ...) {
  if (!sValid(f) || !format) return aErrParam;
  if (!sCanWrite(f)) return aErrMode;
  va_list ap;
  va_start(ap, format);
  int r = vfprintf(f->fp, format, ap);
  va_end(ap);
  return r < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFile* f) {
  if (!sValid(f)) return aErrParam;
  // Only writable handles can be unbuffered. The C standard allows setvbuf only before any other
  // operation on the stream, so call this right after opening.
  if (!sCanWrite(f) || setvbuf(f->fp, nullptr, _IONBF, 0) != 0) return aErrMode;
  return aErrNone;
}

bool aFile_Exists(const char* path) {
  struct stat st;
  if (!path || strlen(path) > aFILE_MAX_PATH) return false;
  // Directories do not count as files; stat follows links.
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aErr aFile_Delete(const char* path) {
  if (!path) return aErrParam;
  if (strlen(path) > aFILE_MAX_PATH) return aErrFileNameLength;
  if (unlink(path) == 0) return aErrNone;
  // Other errno values, EPERM among them, become aErrIO.
  switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES: return aErrPermission;
    default: return aErrIO;
  }
}
