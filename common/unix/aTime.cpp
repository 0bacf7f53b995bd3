/*
 * Reads wall-clock and monotonic time in milliseconds and sleeps for a given number of
 * milliseconds.
 */
#include "aTime.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

uint64_t aTime_GetMSTicks() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  uint64_t ms = uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u;
  // All-ones is folded into 0, the same value a failed clock read gives.
  return ms == UINT64_MAX ? 0 : ms;
}

uint64_t aTime_GetMonotonicMS() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Sleeps in pieces below one second, the most usleep is specified to take.
static void osMSSleep(uint64_t ms) {
  uint64_t us = ms * 1000u;
  while (us) {
    // For example, 2500 ms is 2500000 µs, which is slept as 999999, 999999 and 500002.
    uint64_t piece = us > 999999u ? 999999u : us;
    usleep(static_cast<useconds_t>(piece));
    us -= piece;
  }
}

void aTime_MSSleep(uint64_t milliseconds) {
  if (milliseconds) osMSSleep(milliseconds);
}
