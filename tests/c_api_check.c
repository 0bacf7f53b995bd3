/* A C program on the core headers, built with the C compiler in this tree
 * and linked against the shared library: each header reads as C, and the
 * functions it declares link under their C names. Run by ctest (c_api),
 * it checks a few answers that need no device. */
#include <stdio.h>
#include <string.h>

#include "aDefs.h"
#include "aDiscovery.h"
#include "aErr.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aLinkTable.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aStream.h"
#include "aUEIPacket.h"
#include "aVersion.h"

static int failures = 0;

static void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char text[32];
  check(strcmp(aVersion_GetString(), VT_VERSION) == 0, "aVersion_GetString is the project version");
  aVersion_ParseString(aVersion_Pack(2, 11, 5), text, sizeof text);
  check(strcmp(text, "2.11.5") == 0, "aVersion_ParseString of a packed 2.11.5");
  check(strcmp(aError_GetErrorText(aErrTimeout), "aErrTimeout") == 0, "aError_GetErrorText(aErrTimeout)");
  check(strcmp(aDefs_GetModelName(3), "VT-Router") == 0, "aDefs_GetModelName(3)");

  linkSpec* spec = aLinkSpec_Create(TCPIP);
  check(spec && spec->type == TCPIP && isAETHER(AETHER_TCPIP) && !isAETHER(spec->type), "aLinkSpec_Create(TCPIP)");
  aLinkSpec_Destroy(&spec);
  check(spec == NULL, "aLinkSpec_Destroy clears the handle");
  const uint8_t reply[16] = {0, 4, 0x28, 0x23, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 19, 0, 0, 0};
  linkSpec found;
  check(aDiscovery_ParseReply(reply, sizeof reply, 0x0100007Fu, &found) && found.serialNumber == 0x40F5849Au &&
            found.t.ip.ipPort == 9000 && found.model == 19,
        "aDiscovery_ParseReply");

  const uint8_t data[3] = {3, 0x47, 0x20};
  aPacket* packet = aPacket_CreateWithData(4, sizeof data, data);
  check(packet && packet->dataSize == 3 && aUEI_isUEIPayload(packet), "aPacket_CreateWithData of a UEI get");
  uint64_t fifo = aPacketFifo_Create();
  check(aPacketFifo_Put(fifo, packet) == aErrNone && aPacketFifo_GetLength(fifo) == 1, "aPacketFifo_Put");
  aPacket_Destroy(&packet);
  aPacketFifo_Destroy(&fifo);

  /* Nothing listens on port 1 of loopback: refused at once. */
  aErr cause = aErrNone;
  uint32_t link = aLink_CreateTCPIP(0x40F5849Au, 0x0100007Fu, 1, &cause);
  check(link == 0 && cause == aErrConnection, "aLink_CreateTCPIP to a closed port is refused");
  check(aLink_GetStatus(link) == kLinkStateInvalid, "aLink_GetStatus of no link");

  if (failures) return 1;
  printf("C API checked (library %s)\n", aVersion_GetString());
  return 0;
}
