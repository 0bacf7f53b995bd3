// A pseudo-terminal pair standing in for a serial line: the library opens the
// slave by name, the test talks through the master.
#pragma once
#include <string>

#include "aStream.h"

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  bool ok() const { return master >= 0; }
  int masterFd() const { return master; }
  const std::string& slaveName() const { return slave; }
  // Wraps the master side in a COBS packet stream (the far end of a
  // packetized serial link). The stream does not close the master.
  aStream* masterCobsStream();

 private:
  int master = -1;
  std::string slave;
};
