// Serial port streams over termios. Reads never block (VMIN 0, VTIME 0): a
// reader that polls gets aErrNotReady at once; one that wants to sleep until
// input arrives uses the wait procedure (poll on the descriptor). Input is
// read in blocks into a small buffer, one system call per block.
#include "aStreamSerial.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "aCobs.h"
#include "aTime.h"

#define aSERIAL_CHECK 0xBEEF
#define aSERIAL_NAME_MAX 4096

struct aSerialPort {
  uint32_t baudIndex;
  char portName[aSERIAL_NAME_MAX];
  int fd;
  termios original;
  termios current;
  uint16_t check;
  // Reader state: bytes read and not yet delivered.
  uint8_t in[256];
  size_t inCount;
  size_t inPos;
};

static speed_t sSpeed(uint32_t baudIndex) {
  static const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  return baudIndex < sizeof kSpeeds / sizeof kSpeeds[0] ? kSpeeds[baudIndex] : B0;
}

static aErr sOpenError(int e) {
  if (e == ENOENT) return aErrNotFound;
  if (e == EACCES) return aErrPermission;
  if (e == EBUSY) return aErrBusy;  // another program opened the line exclusively
  return aErrIO;
}

aErr aSerialPort_Open(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
                      aSerialPort** out) {
  if (!portName || !out || dataBits > 1 || stopBits > 1) return aErrParam;
  aSerialPort* p = static_cast<aSerialPort*>(calloc(1, sizeof(aSerialPort)));
  if (!p) return aErrResource;
  p->baudIndex = baudIndex;
  strncpy(p->portName, portName, aSERIAL_NAME_MAX - 1);
  p->fd = open(portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p->fd < 0) {
    aErr err = sOpenError(errno);
    free(p);
    return err;
  }
  aErr err = aErrNone;
  // The line is this program's alone while it is open: serial programs that
  // open it meanwhile get EBUSY instead of writing into the session. A line
  // that knows no exclusive mode is used all the same (the updater's own
  // port locks still keep other updaters away).
  (void)ioctl(p->fd, TIOCEXCL);
  if (fcntl(p->fd, F_SETFL, 0) != 0 || tcgetattr(p->fd, &p->original) != 0) err = aErrIO;
  if (err == aErrNone) {
    termios& t = p->current;
    memset(&t, 0, sizeof t);
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) | (stopBits == 1 ? CSTOPB : 0);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, sSpeed(baudIndex));
    cfsetospeed(&t, sSpeed(baudIndex));
    if (tcsetattr(p->fd, TCSANOW, &t) != 0 || tcflush(p->fd, TCIOFLUSH) != 0) err = aErrIO;
  }
  p->check = aSERIAL_CHECK;
  if (err != aErrNone) {
    aSerialPort_Delete(p);
    return err;
  }
  *out = p;
  return aErrNone;
}

static bool sValid(const aSerialPort* p) { return p && p->check == aSERIAL_CHECK; }

aErr aSerialPort_Get(uint8_t* byte, void* ref) {
  aSerialPort* p = static_cast<aSerialPort*>(ref);
  if (!sValid(p)) return aErrParam;
  if (p->inPos == p->inCount) {
    ssize_t n;
    do {
      n = read(p->fd, p->in, sizeof p->in);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno == EAGAIN)) return aErrNotReady;
    if (n < 0) return aErrIO;
    p->inCount = size_t(n);
    p->inPos = 0;
  }
  *byte = p->in[p->inPos++];
  if (p->inPos == p->inCount) p->inPos = p->inCount = 0;
  return aErrNone;
}

aErr aSerialPort_Wait(uint32_t timeoutMs, void* ref) {
  aSerialPort* p = static_cast<aSerialPort*>(ref);
  if (!sValid(p)) return aErrParam;
  if (p->inPos < p->inCount) return aErrNone;
  uint64_t deadline = aTime_GetMonotonicMS() + timeoutMs;
  pollfd f{p->fd, POLLIN, 0};
  int n = poll(&f, 1, int(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs));
  if (n == 0 || (n < 0 && errno == EINTR)) return aErrNotReady;
  if (n < 0) return aErrIO;
  if (f.revents & POLLIN) return aErrNone;
  // A hung-up line stays "ready" for ever without data: let the time pass
  // instead of spinning, then let the read report what happened.
  uint64_t now = aTime_GetMonotonicMS();
  if (now < deadline) aTime_MSSleep(deadline - now);
  return aErrNone;
}

aErr aSerialPort_Write(const uint8_t* data, size_t length, void* ref) {
  aSerialPort* p = static_cast<aSerialPort*>(ref);
  if (!sValid(p) || !data) return aErrParam;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(p->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return aErrIO;
    done += size_t(n);
  }
  return tcdrain(p->fd) == 0 ? aErrNone : aErrIO;
}

aErr aSerialPort_Put(const uint8_t* byte, void* ref) { return aSerialPort_Write(byte, 1, ref); }

aErr aSerialPort_Delete(void* ref) {
  aSerialPort* p = static_cast<aSerialPort*>(ref);
  if (!sValid(p)) return aErrParam;
  tcsetattr(p->fd, TCSANOW, &p->original);
  // The exclusive mode belongs to the line, not to the descriptor: it ends
  // here, or a line another process keeps open would stay closed to all.
  ioctl(p->fd, TIOCNXCL);
  close(p->fd);
  p->check = 0;
  free(p);
  return aErrNone;
}

aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** out) {
  if (out) *out = nullptr;
  if (!out) return aErrParam;
  aSerialPort* p = nullptr;
  aErr err = aSerialPort_Open(portName, baudIndex, parity, dataBits, stopBits, &p);
  if (err != aErrNone) return err;
  aStream* s = aStream_Create(aSerialPort_Get, aSerialPort_Put, aSerialPort_Write, aSerialPort_Delete, p);
  if (!s) {
    aSerialPort_Delete(p);
    return aErrResource;
  }
  aStream_SetWaitProc(s, aSerialPort_Wait);
  *out = s;
  return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** out) {
  if (out) *out = nullptr;
  if (!out) return aErrParam;
  aSerialPort* p = nullptr;
  aErr err = aSerialPort_Open(portName, baudIndex, parity, dataBits, stopBits, &p);
  if (err != aErrNone) return err;
  err = aStream_CreateCobsEncoding(aSerialPort_Get, aSerialPort_Put, aSerialPort_Write, aSerialPort_Delete, p, out,
                                   aSerialPort_Wait);
  if (err != aErrNone) aSerialPort_Delete(p);
  return err;
}
