// Millisecond wall-clock ticks and sleeping.
#pragma once
#include <cstdint>

// Wall-clock milliseconds; 0 when the clock cannot be read. Never all-ones.
uint64_t aTime_GetMSTicks();
// Monotonic milliseconds, for deadlines that must not jump with the clock.
uint64_t aTime_GetMonotonicMS();
void aTime_MSSleep(uint64_t milliseconds);
