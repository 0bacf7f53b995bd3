#include "SimPty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

static void sMakeRaw(int fd) {
  termios t;
  if (fd >= 0 && tcgetattr(fd, &t) == 0) {
    // Raw from the start: an echoing line would send the host's bytes back.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
}

bool SimPty_Open(SimPty* pty) {
  SimPty_Close(pty);
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || !(name = ptsname(master))) {
    close(master);
    return false;
  }
  pty->master = master;
  pty->path = name;
  pty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  sMakeRaw(pty->slave);
  sMakeRaw(master);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return true;
}

bool SimPty_Write(int master, const void* bytes, size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length) {
    ssize_t n = write(master, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd w{master, POLLOUT, 0};
      if (poll(&w, 1, 100) > 0) continue;
      return false;
    }
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

void SimPty_Close(SimPty* pty) {
  if (pty->slave >= 0) close(pty->slave);
  if (pty->master >= 0) close(pty->master);
  pty->master = pty->slave = -1;
}
