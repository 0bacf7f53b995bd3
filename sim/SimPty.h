// The pseudo-terminal a simulated device offers as its serial port: the host
// opens `path`, the simulator reads and writes `master`.
#pragma once
#include <cstddef>
#include <string>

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

// Closes both sides; safe on one never opened or already closed.
void SimPty_Close(SimPty* pty);
