// The simulator's poll() wake-up, on an eventfd.
#include "SimWakeup.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

bool SimWakeup::open() {
  close();
  // Non-blocking, so ring never stalls and drain on an empty counter returns at once.
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0;
}

void SimWakeup::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SimWakeup::ring() {
  uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

void SimWakeup::drain() {
  uint64_t count;
  // One read takes the whole counter and resets it to zero.
  if (fd_ >= 0) (void)!read(fd_, &count, sizeof count);
}
