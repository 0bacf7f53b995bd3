// File streams: an input stream with only a get procedure, an output stream
// with put and write.
#include <cstdlib>

#include "aFile.h"
#include "aStream.h"

// The read's own code is the result (aErrEOF at the end of the file); the byte count it reports is
// not checked.
static aErr sFileGet(uint8_t* byte, void* ref) {
  size_t n = 0;
  return aFile_Read(static_cast<aFile*>(ref), byte, 1, &n);
}

static aErr sFileWrite(const uint8_t* data, size_t length, void* ref) {
  size_t n = 0;
  aErr err = aFile_Write(static_cast<aFile*>(ref), data, length, &n);
  // A short write that reports no error still fails: 10 bytes asked and 7 taken gives aErrIO, so
  // aStream_Write never sees a partial success.
  if (err == aErrNone && n != length) err = aErrIO;
  return err;
}

static aErr sFilePut(const uint8_t* byte, void* ref) { return sFileWrite(byte, 1, ref); }

// The stream's destroy returns this close's code.
static aErr sFileDelete(void* ref) {
  aFile* f = static_cast<aFile*>(ref);
  return aFile_Close(&f);
}

static aErr sCreateFileStream(const char* path, uint32_t mode, aStream** out) {
  if (!path || !out) return aErrParam;
  aFile* f = aFile_Open(path, mode);
  if (!f) return aErrResource;
  // Read-only gets only a get procedure and any other mode only put and write, so reading an
  // output stream or writing an input stream is aErrMode.
  aStream* s = mode == aFileModeReadOnly ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, f)
                                         : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, f);
  if (!s) {
    // The stream was not made, so the file is closed here.
    aFile_Close(&f);
    return aErrResource;
  }
  *out = s;
  return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStream** out) {
  return sCreateFileStream(path, aFileModeReadOnly, out);
}

aErr aStream_CreateFileOutput(const char* path, aStream** out) {
  return sCreateFileStream(path, aFileModeWriteOnly, out);
}
