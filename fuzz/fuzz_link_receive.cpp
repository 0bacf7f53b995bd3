// libFuzzer target: the link engine's receive path (packet assembler,
// handshake state machine, resynchronisation, heartbeat answers) on
// arbitrary device bytes.
#include "LinkFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return link_fuzz::FuzzLinkReceive(data, size);
}
