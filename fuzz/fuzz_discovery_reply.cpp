// libFuzzer target: UDP discovery replies, which any host on the network can
// send. Checked: nothing is read outside the datagram, a reply too short for
// its serial number is refused, and every field of an accepted one comes
// from its own bytes (the model only when the datagram reaches it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A real reply is read into a buffer of aDISCOVERY_REPLY_SIZE bytes; a
  // copy of exactly the datagram's size lets the sanitizer see any overread.
  size_t n = size < aDISCOVERY_REPLY_SIZE ? size : aDISCOVERY_REPLY_SIZE;
  uint8_t* reply = static_cast<uint8_t*>(calloc(n ? n : 1, 1));
  if (!reply) return 0;
  for (size_t i = 0; i < n; i++) reply[i] = data[i];
  const uint32_t from = 0x0A00A8C0u;  // 192.168.0.10
  linkSpec spec;
  bool ok = aDiscovery_ParseReply(reply, n, from, &spec);
  if (ok != (n >= 8)) abort();
  if (ok) {
    uint32_t serial = uint32_t(reply[4]) | uint32_t(reply[5]) << 8 | uint32_t(reply[6]) << 16 |
                      uint32_t(reply[7]) << 24;
    if (spec.type != TCPIP || spec.serialNumber != serial || spec.module != reply[1] ||
        spec.router != reply[1] || spec.t.ip.ipAddress != from ||
        spec.t.ip.ipPort != (uint32_t(reply[2]) | uint32_t(reply[3]) << 8) ||
        spec.model != (n > 12 ? reply[12] : 0xFF))
      abort();
  }
  free(reply);
  return 0;
}
