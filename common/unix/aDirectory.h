// Directory helpers and path joining.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "aErr.h"

#define aDIR_PATH_SEP "/"
#define aDIR_MAX_PARTS 9

struct aDirectoryListData {
  const char* path;      // directory path, separator, entry name; valid during the callback
  uint32_t size;         // entry size, cut to 32 bits
  uint32_t isDirectory;  // 1 for a directory
};
typedef bool (*aDirectoryListProc)(const aDirectoryListData* data, void* ref);

// first, then "/" and each further text up to a terminating nullptr.
// Always inserts one separator.
std::string BuildPath(const char* first, ...);

// Bounded join into dst (at most nine parts after first, nullptr-terminated).
// No doubled separator where a part ends or the next begins with "/".
aErr aDirectory_BuildPath(char* dst, size_t size, const char* first, ...);
void aDirectory_JoinPath(char* dst, size_t size, const char* dir, const char* name);
bool aDirectory_Exists(const char* path);
// Creates path and every missing parent with the given mode. On failure
// errno tells why (EACCES, ENOTDIR, ...).
aErr aDirectory_Ensure(const char* path, unsigned mode);
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* ref);
aErr aDirectory_Delete(const char* path);
aErr aDirectory_DeleteTree(const char* path);
aErr aDirectory_CWD(char* buf, size_t size);
aErr aDirectory_ExecutableFilePath(char* buf, size_t size);
aErr aDirectory_GetHomeDirectory(char* buf, size_t size);
// Last occurrence of pattern in text, searching from the end; text itself for
// an empty pattern; nullptr when absent.
char* backwards_memcmp(char* text, const char* pattern);
