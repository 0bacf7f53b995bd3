// What the benchmarks share: pinning to one CPU, so that each figure and its
// baseline are measured on the same core, and a loopback TCP connection to a
// bare simulated peer.
#pragma once
#include <cstdint>

// Pins the process, and every thread it starts from then on, to CPU 0. On
// failure says why on standard error (prefixed with program) and returns false.
bool Bench_PinToCpu0(const char* program);

// A TCP connection to 127.0.0.1:port with Nagle off; the benchmark cannot go
// on without it, so a failure ends the process with status 1.
int Bench_ConnectLoopback(uint16_t port, const char* program);
