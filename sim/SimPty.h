// The pseudo-terminal a simulated device offers as its serial port: the host
// opens `path`, the simulator reads and writes `master`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "SimWakeup.h"

struct SimPty {
  int master = -1;  // non-blocking
  int slave = -1;   // kept open by the simulator, see SimPty_Open
  std::string path;
};

// Opens a raw pseudo-terminal. The simulator keeps its own descriptor of the
// slave side: the host's line settings (its speed) can be read through it,
// and the master never sees a hang-up between two hosts. False, with nothing
// left open, when the system has no pseudo-terminal to give.
bool SimPty_Open(SimPty* pty);

// Writes all of bytes to the master. When the host stops reading and the
// pseudo-terminal stays full for 100 ms, the rest is dropped, as a real line
// would lose it; false then.
bool SimPty_Write(int master, const void* bytes, size_t length);

// One wait of a simulator's read loop on the master: returns how many bytes
// the host sent (> 0, read into buffer); 0 when none came within timeoutMs
// (-1: no limit) or the line is down (the master hung up or reads fail: then
// it first waits a little, so that the loop does not spin); -1 once wakeup
// has been rung, or when poll fails: the loop ends.
ssize_t SimPty_Read(int master, const SimWakeup& wakeup, uint8_t* buffer, size_t size, int timeoutMs);

// Closes both sides; safe on one never opened or already closed.
void SimPty_Close(SimPty* pty);
