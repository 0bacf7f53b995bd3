// Fuzzes the link server's reading of client frames: the input is cut into
// frames (each preceded by its length byte) as a client's messages would
// arrive; each is accepted exactly when it is one whole packet (address 0 is none), and an
// accepted one gives back the same bytes and is classified without fault.
// A test includes this file with LLVMFuzzerTestOneInput renamed to replay seeds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aServer.h"
#include "aUEIPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    const uint8_t* frame = data + at;
    at += length;
    aPacket packet;
    memset(&packet, 0xA5, sizeof packet);
    aErr err = aServer_ParseClientFrame(frame, length, &packet);
    bool whole = length >= 2 && length <= aPACKET_MAX_WIRE && frame[0] != 0 && frame[1] == length - 2;
    if ((err == aErrNone) != whole) abort();
    if (err != aErrNone) {
      if (packet.dataSize != 0xA5) abort();  // a refused frame leaves the packet alone
      continue;
    }
    uint8_t back[aPACKET_MAX_WIRE];
    size_t backLength = 0;
    if (aPacket_GetBytes(&packet, back, sizeof back, &backLength) != aErrNone) abort();
    if (backLength != length || memcmp(back, frame, length) != 0) abort();
    bool stream = aUEI_isStreamPacket(&packet);
    if (stream && !aUEI_isUEIPayload(&packet)) abort();
    if (aUEI_getBytesSequence(&packet) > 0x7F) abort();
  }
  return 0;
}
