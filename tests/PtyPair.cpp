/*
 * Opens a pseudo-terminal master in raw mode and keeps the slave's name for the library to open.
 * The static callbacks read and write the master descriptor through a pointer to the master field.
 * masterCobsStream hands those callbacks to a COBS stream, which therefore refers into this
 * object, so the PtyPair has to outlive the stream.
 */
#include "PtyPair.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "aCobs.h"

PtyPair::PtyPair() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  // ptsname is only called after grantpt and unlockpt have both succeeded. On any failure master
  // is closed and set to -1, so ok() reports false.
  char* name = (grantpt(master) == 0 && unlockpt(master) == 0) ? ptsname(master) : nullptr;
  if (!name) {
    close(master);
    master = -1;
    return;
  }
  slave = name;
  // The master side must not echo or translate either.
  termios t;
  if (tcgetattr(master, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
}

PtyPair::~PtyPair() {
  if (master >= 0) close(master);
}

static aErr sMasterGet(uint8_t* byte, void* ref) {
  int fd = *static_cast<int*>(ref);
  pollfd p{fd, POLLIN, 0};
  // A zero timeout returns aErrNotReady at once when no byte is waiting, so the reader never
  // blocks here.
  if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return aErrNotReady;
  return read(fd, byte, 1) == 1 ? aErrNone : aErrIO;
}
static aErr sMasterWrite(const uint8_t* data, size_t length, void* ref) {
  int fd = *static_cast<int*>(ref);
  // A short write counts as an I/O error, the same as a failed one.
  return write(fd, data, length) == ssize_t(length) ? aErrNone : aErrIO;
}
static aErr sMasterPut(const uint8_t* byte, void* ref) { return sMasterWrite(byte, 1, ref); }
static aErr sMasterWait(uint32_t timeoutMs, void* ref) {
  pollfd p{*static_cast<int*>(ref), POLLIN, 0};
  // Any error or a timeout reports aErrNotReady.
  return poll(&p, 1, int(timeoutMs)) > 0 ? aErrNone : aErrNotReady;
}

aStream* PtyPair::masterCobsStream() {
  aStream* s = nullptr;
  aStream_CreateCobsEncoding(sMasterGet, sMasterPut, sMasterWrite, nullptr, &master, &s, sMasterWait);
  return s;
}
