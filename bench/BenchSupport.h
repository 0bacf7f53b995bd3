// What the benchmarks share: pinning to one CPU, so that each figure and its
// baseline are measured on the same core, and a loopback TCP connection to a
// bare simulated peer, and the firmware block the update benchmarks send.
#pragma once
#include <cstdint>
#include <vector>

// Pins the process, and every thread it starts from then on, to CPU 0. On
// failure says why on standard error (prefixed with program) and returns false.
bool Bench_PinToCpu0(const char* program);

// A TCP connection to 127.0.0.1:port with Nagle off; the benchmark cannot go
// on without it, so a failure ends the process with status 1.
int Bench_ConnectLoopback(uint16_t port, const char* program);

// A firmware block of the given size for the given address word: the address
// in big-endian order, then pseudo-random bytes (a fixed linear congruential
// sequence), so every run and every benchmark sends the same image.
std::vector<uint8_t> Bench_FirmwareBlock(uint32_t addressWord, uint32_t bytes);
