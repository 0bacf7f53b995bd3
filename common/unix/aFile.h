// Thin stdio file wrapper with the library's result codes.
#pragma once
#include <cstddef>
#include <cstdint>
#include "aErr.h"

// Longest path, in characters, that Open, Exists and Delete accept; a longer path is refused
// before the system is asked.
#define aFILE_MAX_PATH 4096

// The mode values index the fopen mode table in aFile_Open, so they must stay 0, 1 and 2 in this
// order; anything above aFileModeAppend is refused.
enum : uint32_t {
  aFileModeReadOnly = 0,   // "rb"
  aFileModeWriteOnly = 1,  // "wb", creates or truncates
  aFileModeAppend = 2,     // "ab+", read and append
};

// Opaque to callers, who only hold the pointer from aFile_Open and pass its address to
// aFile_Close.
struct aFile;

aFile* aFile_Open(const char* path, uint32_t mode);
aErr aFile_Close(aFile** file);
aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count);
aErr aFile_Write(aFile* file, const uint8_t* data, size_t length, size_t* count);
aErr aFile_Seek(aFile* file, size_t offset, int origin);
aErr aFile_GetSize(aFile* file, size_t* size);
aErr aFile_GetPosition(aFile* file, size_t* position);
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length);
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
aErr aFile_SetUnbuffered(aFile* file);
bool aFile_Exists(const char* path);
aErr aFile_Delete(const char* path);
