/* device_identity_c: the identity of one device from C, on the core layer's
 * C functions: find the device (discovery), open a link to it, ask the
 * module for its address, then send two UEI gets of the system entity
 * (serial number and firmware version) as raw packets and decode the
 * replies. Arguments as for the C++ examples:
 *   device_identity_c usb SERIAL | tcp SERIAL [HOST PORT]
 */
/* nanosleep and inet_pton are POSIX, beyond C11. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vantorium/aDiscovery.h>
#include <vantorium/aErr.h>
#include <vantorium/aLink.h>
#include <vantorium/aLinkTable.h>
#include <vantorium/aPacket.h>
#include <vantorium/aVersion.h>

/* UEI get of a 32-bit option of the system entity (command 3, index 0):
 * the request carries the option with the get flag (0x40) and the index
 * with the request flag (0x20); the reply the bare option and index, and
 * the value big-endian. */
#define SYSTEM_COMMAND 3
#define OPTION_VERSION 7
#define OPTION_SERIAL 9

struct reply_match {
  uint8_t module;
  uint8_t option;
};

static bool is_module_address_reply(const aPacket* packet, void* ref) {
  (void)ref;
  return packet->dataSize == 0;
}

static bool is_uei_reply(const aPacket* packet, void* ref) {
  const struct reply_match* match = (const struct reply_match*)ref;
  return packet->address == match->module && packet->dataSize >= 3 && packet->data[0] == SYSTEM_COMMAND &&
         packet->data[1] == match->option && (packet->data[2] & 0x1F) == 0;
}

static aErr get_system_u32(uint32_t link, uint8_t module, uint8_t option, uint32_t* value) {
  const uint8_t request[3] = {SYSTEM_COMMAND, (uint8_t)(option | 0x40), 0x20};
  aPacket* packet = aPacket_CreateWithData(module, sizeof request, request);
  if (!packet) return aErrMemory;
  aErr err = aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  if (err != aErrNone) return err;
  struct reply_match match = {module, option};
  aPacket* reply = aLink_AwaitFirst(link, is_uei_reply, &match, 1000);
  if (!reply) return aErrTimeout;
  if (reply->data[2] & 0x80) {
    err = reply->data[3]; /* the module refused: its error code */
  } else if (reply->dataSize != 7) {
    err = aErrSize;
  } else {
    *value = (uint32_t)reply->data[3] << 24 | (uint32_t)reply->data[4] << 16 | (uint32_t)reply->data[5] << 8 |
             reply->data[6];
  }
  aPacket_Destroy(&reply);
  return err;
}

static uint32_t open_link(int argc, char** argv, uint32_t serial, aErr* cause) {
  if (argc == 5) {
    uint32_t address = 0;
    if (inet_pton(AF_INET, argv[3], &address) != 1) {
      *cause = aErrParam;
      return 0;
    }
    return aLink_CreateTCPIP(serial, address, (uint16_t)atoi(argv[4]), cause);
  }
  linkType type = strcmp(argv[1], "usb") == 0 ? USB : TCPIP;
  /* TCPIP: the UDP discovery request goes out by multicast. */
  linkSpec* spec = aDiscovery_FindModule(type, serial, aDISCOVERY_ALL_INTERFACES);
  if (!spec) {
    *cause = aErrNotFound;
    return 0;
  }
  uint32_t id = type == USB ? aLink_CreateUSB(serial, cause)
                            : aLink_CreateTCPIP(serial, spec->t.ip.ipAddress, (uint16_t)spec->t.ip.ipPort, cause);
  aLinkSpec_Destroy(&spec);
  return id;
}

int main(int argc, char** argv) {
  if (!(argc == 3 || (argc == 5 && strcmp(argv[1], "tcp") == 0)) ||
      (strcmp(argv[1], "usb") != 0 && strcmp(argv[1], "tcp") != 0)) {
    fprintf(stderr, "usage: %s usb SERIAL | tcp SERIAL [HOST PORT]\n", argv[0]);
    return 1;
  }
  uint32_t serial = (uint32_t)strtoul(argv[2], NULL, 16);
  aErr err = aErrNone;
  uint32_t link = open_link(argc, argv, serial, &err);
  if (!link) {
    fprintf(stderr, "cannot connect to %08X: %s\n", serial, aError_GetConnectionCause(err));
    return 1;
  }
  /* The link synchronises with the device before packets flow. */
  struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 200 && aLink_GetStatus(link) != kLinkStateRunning; ++i) nanosleep(&pause, NULL);
  if (aLink_GetStatus(link) != kLinkStateRunning) {
    fprintf(stderr, "the link to %08X did not come up\n", serial);
    aLink_Destroy(&link);
    return 1;
  }

  /* An empty packet to the address cmdMAGIC: the device answers with an
   * empty packet from its own module address. */
  const uint8_t none = 0; /* the data pointer may not be null, even for no data */
  aPacket* query = aPacket_CreateWithData(cmdMAGIC, 0, &none);
  err = query ? aLink_PutPacket(link, query) : aErrMemory;
  aPacket_Destroy(&query);
  aPacket* answer = err == aErrNone ? aLink_AwaitFirst(link, is_module_address_reply, NULL, 1000) : NULL;
  if (!answer) {
    fprintf(stderr, "the device did not tell its address\n");
    aLink_Destroy(&link);
    return 1;
  }
  uint8_t module = answer->address;
  aPacket_Destroy(&answer);

  uint32_t reported = 0, packed = 0;
  err = get_system_u32(link, module, OPTION_SERIAL, &reported);
  if (err == aErrNone) err = get_system_u32(link, module, OPTION_VERSION, &packed);
  aLink_Destroy(&link);
  if (err != aErrNone) {
    fprintf(stderr, "reading the device failed: %s (%s)\n", aError_GetErrorDescription(err),
            aError_GetErrorText(err));
    return 1;
  }
  char version[32];
  aVersion_ParseString(packed, version, sizeof version);
  printf("serial %08X\nmodule address 0x%02X\nfirmware %s\nlibrary %s\n", reported, module, version,
         aVersion_GetString());
  return 0;
}
