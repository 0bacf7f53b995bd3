// first-request-probe SERIAL: what a program does first with a device on USB.
// It opens a fresh link to the device with that serial number (eight
// hexadecimal digits), sends one identity query (an empty packet to
// cmdMAGIC) and waits up to 2 s for the empty answer. Prints
// "answered by 0xAA" and exits 0, or says what went wrong and exits 1 (no
// answer) or 2 (no link). Used by the tests that run it as a fresh process
// again and again.
#include <cstdio>
#include <cstdlib>

#include "aLink.h"
#include "aLinkTable.h"
#include "aPacket.h"

namespace {

bool sIdentityAnswer(const aPacket* packet, void*) { return packet->dataSize == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: first-request-probe SERIAL\n");
    return 2;
  }
  uint32_t serial = uint32_t(strtoul(argv[1], nullptr, 16));
  aErr cause = aErrNone;
  uint32_t link = aLink_CreateUSB(serial, &cause);
  if (!link) {
    fprintf(stderr, "no link to %08X: error %d\n", serial, int(cause));
    return 2;
  }
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(cmdMAGIC, 0, &none);
  aErr err = query ? aLink_PutPacket(link, query) : aErrMemory;
  aPacket_Destroy(&query);
  aPacket* answer = err == aErrNone ? aLink_AwaitFirst(link, sIdentityAnswer, nullptr, 2000) : nullptr;
  int status = 1;
  if (answer) {
    printf("answered by 0x%02X\n", answer->address);
    aPacket_Destroy(&answer);
    status = 0;
  } else {
    fprintf(stderr, "the first request was not answered\n");
  }
  aLink_Destroy(&link);
  return status;
}
