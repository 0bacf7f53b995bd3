// libFuzzer target: what the object layer makes of packets a device sends.
// The input is a series of packets [address, length, data...]; each goes
// through the stream-packet classification and sample decoding, and the
// whole series through a byte reception as EntityClass::getUEIBytes runs it
// (its packet filter, sequence by sequence, into a small buffer). Checked:
// no read or write outside the packet or the buffer, the count of bytes
// received never exceeds the buffer, and a decoded sample only comes from a
// complete one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "EntityClass.h"
#include "Link.h"
#include "aUEI.h"

using Torvelin::Vantorium::EntityClass;
using Torvelin::Vantorium::Link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t buffer[40];
  size_t received = 0;
  uei r;
  r.module = 4;
  r.command = 30;
  r.option = 7;
  r.specifier = 0;
  r.length = sizeof buffer;
  r.value.bytes = buffer;
  r.received = &received;
  bool done = false;
  size_t at = 0;
  while (data && at + 2 <= size) {
    aPacket p{};
    p.address = data[at];
    p.dataSize = uint8_t(data[at + 1] % (aPACKET_MAX_DATA + 1));
    at += 2;
    size_t n = size - at < p.dataSize ? size - at : p.dataSize;
    if (n) memcpy(p.data, data + at, n);
    p.dataSize = uint8_t(n);
    at += n;

    Link::STREAM_PACKET kind;
    bool isKind = Link::getStreamPacketType(&p, &kind);
    uint64_t ts = 0;
    uint32_t value = 0;
    uint8_t sub = 0;
    aErr err = Link::getStreamSample(&p, &ts, &value, &sub);
    if (err == aErrNone && (!isKind || !Link::isStreamSample(&p))) { fprintf(stderr, "property at line %d\n", __LINE__); abort(); }
    if (err == aErrNone && !Link::isSubindexType(kind) && sub != 0) { fprintf(stderr, "property at line %d\n", __LINE__); abort(); }
    (void)aUEI_getBytesSequence(&p);
    (void)aUEI_getBytesContinue(&p);
    (void)aUEI_isStreamPacket(&p);

    if (!done && EntityClass::sUEIBytesFilter(&p, &r)) {
      if (received > sizeof buffer) { fprintf(stderr, "property at line %d\n", __LINE__); abort(); }
      // After an error reply the value holds the module's code, not the pointer.
      if (!(r.specifier & ueiSPECIFIER_ERROR) && r.value.bytes != buffer + received) { fprintf(stderr, "property at line %d\n", __LINE__); abort(); }
      if ((r.specifier & ueiSPECIFIER_ERROR) || !r.more) done = true;
      else r.sequence = uint8_t((r.sequence + 1) & ueiBYTES_SEQUENCE_MASK);
    }
  }
  return 0;
}
