#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "aTime.h"

struct PrivateSerial_SDPLoader {
  int fd = -1;  // 0 is a descriptor like any other
  const char* path = nullptr;
  termios settings{};
};

namespace {

const uint32_t kBaud = 115200;
const uint32_t kSettleMs = 1000;

// Ten bit times per byte at the line speed, rounded up.
uint64_t sLineMs(size_t bytes) { return (uint64_t(bytes) * 10 * 1000 + kBaud - 1) / kBaud; }

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path) : d(new PrivateSerial_SDPLoader) { d->path = path; }

Serial_SDPLoader::~Serial_SDPLoader() {
  if (d->fd >= 0) {
    tcflush(d->fd, TCIOFLUSH);
    ioctl(d->fd, TIOCNXCL);
    close(d->fd);
  }
  delete d;
}

bool Serial_SDPLoader::init() {
  if (d->fd >= 0) return true;
  if (!d->path) {
    error = "no serial port named";
    return false;
  }
  int fd = open(d->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open ") + d->path + ": " + strerror(errno);
    return false;
  }
  if (!isatty(fd)) {
    error = std::string(d->path) + " is not a serial port";
    close(fd);
    return false;
  }
  // Exclusive while open: another serial program cannot write into the
  // session (cleared again on close, as the line may outlive this program's
  // descriptor). A line without that mode is used all the same.
  if (ioctl(fd, TIOCEXCL) != 0) Log::log(DEBUG_Updater, "%s has no exclusive mode: %s\n", d->path, strerror(errno));
  termios t{};
  t.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    error = std::string("cannot set up ") + d->path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  d->settings = t;
  d->fd = fd;
  aTime_MSSleep(kSettleMs);
  tcflush(fd, TCIOFLUSH);
  return true;
}

long Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (d->fd < 0 || packet.size() < 2) return -1;
  const uint8_t* bytes = packet.data() + 1;
  const size_t count = packet.size() - 1;
  // The port is non-blocking: a write may take only part of the packet, and
  // the rest must follow, or the processor would read the next packet as the
  // end of this one.
  const uint64_t deadline = aTime_GetMonotonicMS() + sLineMs(count) + kWriteSlackMs;
  size_t sent = 0;
  while (sent < count) {
    ssize_t n = write(d->fd, bytes + sent, count - sent);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error = std::string("write to ") + d->path + " failed: " + strerror(errno);
      return -1;
    }
    if (aTime_GetMonotonicMS() >= deadline) {
      char text[128];
      snprintf(text, sizeof text, "the serial line took %zu of %zu bytes and then nothing more", sent, count);
      error = text;
      return -1;
    }
    aTime_MSSleep(1);
  }
  return long(count);
}

long Serial_SDPLoader::readData(std::vector<uint8_t>& buffer, uint32_t timeoutMs) {
  if (d->fd < 0) return -1;
  const uint64_t deadline = aTime_GetMonotonicMS() + timeoutMs;
  long total = 0;
  for (;;) {
    uint8_t chunk[256];
    ssize_t n = read(d->fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.insert(buffer.end(), chunk, chunk + n);
      total += n;
      if (size_t(total) >= kMaxReadBytes) break;
      continue;
    }
    // With no byte waiting a raw line reads 0 (or EAGAIN): wait for more.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error = std::string("read from ") + d->path + " failed: " + strerror(errno);
      return total ? total : -1;
    }
    uint64_t now = aTime_GetMonotonicMS();
    if (now >= deadline) break;
    pollfd p = {d->fd, POLLIN, 0};
    if (poll(&p, 1, int(deadline - now)) > 0 && !(p.revents & POLLIN)) break;  // the line hung up
  }
  return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) {
  if (offset > 15 || buffer.size() < 4 * (size_t(offset) + 2)) return false;
  const uint8_t* w = buffer.data() + offset + 4;
  value |= uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
  return true;
}
