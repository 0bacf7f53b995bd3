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

ssize_t SimPty_Read(int master, const SimWakeup& wakeup, uint8_t* buffer, size_t size, int timeoutMs) {
  pollfd fds[2] = {{wakeup.fd(), POLLIN, 0}, {master, POLLIN, 0}};
  int n = poll(fds, 2, timeoutMs);
  if (n == 0) return 0;
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (fds[0].revents) return -1;
  if (!(fds[1].revents & POLLIN)) {
    // Without a slave open (it failed to open) a hang-up would make poll
    // return at once forever; wait a little instead of spinning.
    if (fds[1].revents) poll(fds, 1, 50);
    return 0;
  }
  ssize_t got = read(master, buffer, size);
  // Nobody on the line (EIO after a host closed its end): wait a little too.
  if (got < 0 && errno != EAGAIN && errno != EINTR) poll(fds, 1, 10);
  return got > 0 ? got : 0;
}

void SimPty_Close(SimPty* pty) {
  if (pty->slave >= 0) close(pty->slave);
  if (pty->master >= 0) close(pty->master);
  pty->master = pty->slave = -1;
}
