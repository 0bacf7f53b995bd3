/*
 * Drives an I2C bus entity with raw cmdI2C packets: index, bus address, length and speed code,
 * followed by the data on a write. Each call then waits through sAwaitStatus for the reply whose
 * leading bytes match the request. The speed code is only stored in the object and travels with
 * each transfer.
 */
#include "I2CClass.h"

#include <cstring>

namespace Torvelin {
namespace Vantorium {

namespace {
// Caps the data of a write and the byte count of a read.
const uint8_t kMaxTransfer = 23;
const uint8_t kMaxSpeed = 3;
// Sent in the bus-address byte to address the pull-up instead of a device.
const uint8_t kPullupAddress = 1;
}  // namespace

aErr I2CClass::init(Module* module, uint8_t index) { return EntityClass::init(module, cmdI2C, index); }

namespace {

// Waits for the status reply that starts with the given bytes; its status
// byte (data byte 4) carries a failure in bit 7 and the code below it.
aErr sAwaitStatus(EntityClass* e, const uint8_t* match, uint8_t matchLength, uint8_t* reply, uint8_t* length) {
  *length = matchLength;
  // On entry *length is the count of match bytes; on return, the reply's length.
  aErr err = e->receivePacket(match, length, reply);
  if (err != aErrNone) return err;
  // The status byte is data byte 4, so a reply needs at least 5 bytes.
  if (*length <= 4) return aErrPacket;
  // A status of 0x85 has the failure bit set and returns code 5.
  if (reply[4] & 0x80) return reply[4] & 0x7F;
  return aErrNone;
}

}  // namespace

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > kMaxTransfer) return aErrParam;
  if (length && !data) return aErrParam;
  uint8_t d[4 + kMaxTransfer] = {getIndex(), address, length, speed};
  if (length) memcpy(d + 4, data, length);
  aErr err = sendPacket(cmdI2C, uint8_t(4 + length), d);
  if (err != aErrNone) return err;
  // A write's reply has byte 3 equal to 0.
  const uint8_t match[4] = {cmdI2C, getIndex(), address, 0};
  uint8_t reply[aPACKET_MAX_DATA], n;
  return sAwaitStatus(this, match, 4, reply, &n);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* data) {
  if (length > kMaxTransfer) return aErrParam;
  if (length && !data) return aErrParam;
  // Bit 0 set marks the transfer as a read.
  uint8_t readAddress = uint8_t(address | 1);
  const uint8_t d[4] = {getIndex(), readAddress, length, speed};
  aErr err = sendPacket(cmdI2C, 4, d);
  if (err != aErrNone) return err;
  const uint8_t match[3] = {cmdI2C, getIndex(), readAddress};
  uint8_t reply[aPACKET_MAX_DATA], n;
  err = sAwaitStatus(this, match, 3, reply, &n);
  if (err != aErrNone) return err;
  // The bus's byte count is clamped to the caller's length and to the bytes after the status: a
  // 9-byte reply gives at most 4.
  size_t count = reply[3];
  if (count > length) count = length;
  if (count > size_t(n - 5)) count = size_t(n - 5);
  if (count) memcpy(data, reply + 5, count);
  return aErrNone;
}

aErr I2CClass::setPullup(bool on) {
  const uint8_t d[3] = {getIndex(), kPullupAddress, uint8_t(on ? 1 : 0)};
  aErr err = sendPacket(cmdI2C, 3, d);
  if (err != aErrNone) return err;
  const uint8_t match[3] = {cmdI2C, getIndex(), kPullupAddress};
  uint8_t reply[aPACKET_MAX_DATA], n;
  return sAwaitStatus(this, match, 3, reply, &n);
}

aErr I2CClass::setSpeed(uint8_t value) {
  if (value > kMaxSpeed) return aErrParam;
  speed = value;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* value) {
  if (!value) return aErrParam;
  *value = speed;
  return aErrNone;
}

}  // namespace Vantorium
}  // namespace Torvelin
