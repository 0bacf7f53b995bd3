// Classifying packets by their bytes alone: UEI traffic or link-level and
// module-wide commands, raw I2C transfers, the trailing byte of a byte
// transfer, and the values a module streams unasked.
#include "aUEIPacket.h"

namespace {
const uint8_t kCmdI2C = 8;  // the I2C bus entity, which speaks raw packets only
}  // namespace

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
  if (!packet || packet->dataSize == 0) return 0;
  return packet->data[packet->dataSize - 1] & ueiBYTES_SEQUENCE_MASK;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
  if (!packet || packet->dataSize == 0) return false;
  return (packet->data[packet->dataSize - 1] & ueiBYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  return packet && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (!packet) return false;
  if (packet->dataSize == 0) return true;  // an identity answer: no command at all
  switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 23: case 24: case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

// No packet is neither kind.
bool aUEI_isUEIPayload(const aPacket* packet) { return packet && !aUEI_isNotUEIPayload(packet); }

bool aUEI_isI2CTransfer(const aPacket* packet) { return packet && packet->dataSize > 0 && packet->data[0] == kCmdI2C; }

bool aUEI_carriesUEI(const aPacket* packet) { return aUEI_isUEIPayload(packet) && !aUEI_isI2CTransfer(packet); }

bool aUEI_isStreamPacket(const aPacket* packet) {
  return packet && packet->dataSize > 4 && aUEI_carriesUEI(packet) && packet->data[1] < ueiOPTION_GET &&
         (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}
