/*
 * Setup helpers for the benchmarks; pinning reports failure, and the loopback connect exits rather
 * than return an error.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool Bench_PinToCpu0(const char* program) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // pid 0 applies the mask to the calling thread; threads it creates afterwards inherit the mask.
  if (sched_setaffinity(0, sizeof one, &one) == 0) return true;
  fprintf(stderr, "%s: cannot pin to CPU 0: %s\n", program, strerror(errno));
  return false;
}

int Bench_ConnectLoopback(uint16_t port, const char* program) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fd < 0 test comes first, so connect is never called on a failed socket.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fprintf(stderr, "%s: cannot connect to the simulated peer on port %u\n", program, unsigned(port));
    exit(1);
  }
  int one = 1;
  // Without Nagle's algorithm, small request packets go out at once instead of waiting to be
  // coalesced.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::vector<uint8_t> Bench_FirmwareBlock(uint32_t addressWord, uint32_t bytes) {
  std::vector<uint8_t> block = {uint8_t(addressWord >> 24), uint8_t(addressWord >> 16), uint8_t(addressWord >> 8),
                                uint8_t(addressWord)};
  block.reserve(4 + size_t(bytes));
  // A fixed seed makes every block for the same size identical.
  uint32_t x = 0x12345678;
  for (uint32_t i = 0; i < bytes; ++i) {
    x = x * 1664525u + 1013904223u;
    // Only the top byte of each step is kept, because the low bits of this power-of-two-modulus
    // generator repeat with short periods.
    block.push_back(uint8_t(x >> 24));
  }
  return block;
}
