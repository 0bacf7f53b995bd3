/*
 * Each operation sends a cmdUPGRADE packet whose first data byte names the operation, then waits
 * for a reply matched on command and operation, whose answer starts at reply[2]. LoaderInit,
 * LoaderTransfer and LoaderStart bring up the loader. TransferPrepare returns the bytes-per-write
 * that FirmwareTransfer uses to cut a firmware block into units; _block_transfer sends each unit
 * and FirmwareWrite commits it, and LoaderReboot then waits for the link to drop. State set
 * earlier shapes later calls: validate adds a checksum exchange per unit, routed shortens the
 * reboot wait, and ueiData, set by CheckUEIDataSupport, sends each unit as one UEI record instead
 * of chunks. Only the first failure's cause and words are kept for the caller.
 */
#include "UpdaterEntity.h"

#include <cstdarg>
#include <cstdio>

#include <algorithm>

#include "Interrupt.h"
#include "Link.h"
#include "Log.h"
#include "SystemClass.h"
#include "aPacket.h"
#include "aTime.h"
#include "aUEI.h"

using Torvelin::Vantorium::EntityClass;
using Torvelin::Vantorium::Link;
using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

namespace {
// At most 26 data bytes go in each UPGRADE_DATA packet; the request buffer adds one byte for the
// operation code, so it holds 27.
const uint8_t kDataChunk = 26;
const unsigned kReconnectAttempts = 5;
// Serial number under which _reconnect looks for the device over USB once its own serial number no
// longer reconnects.
const uint32_t kDefaultSerialNumber = 0xDEADDEAD;
// Interval at which LoaderReboot checks whether the link has dropped and refreshes its spinner.
const uint32_t kRebootPollMs = 250;

// Reads four bytes as a big-endian 32-bit value, e.g. {0x08, 0x00, 0x10, 0x00} gives 0x08001000;
// used for block addresses and for the device's checksum.
uint32_t sAddress(const uint8_t* data) {
  return uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
}
}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// Keeps the settings later calls read and registers this entity under cmdUPGRADE at the given
// index; ueiData is cleared, so plain DATA chunks are used until CheckUEIDataSupport succeeds
// again.
aErr UpdaterEntity::init(Module* target, uint8_t index, bool validating, bool throughRouter) {
  module = target;
  validate = validating;
  routed = throughRouter;
  ueiData = false;
  return EntityClass::init(module, cmdUPGRADE, index);
}

// data starts with the operation code; the command code goes in front.
aErr UpdaterEntity::_send(const uint8_t* data, uint8_t length) { return sendPacket(cmdUPGRADE, length, data); }

// The reply keeps the two matched bytes in front, which is why every caller reads the payload from
// reply[2] on.
aErr UpdaterEntity::_await(uint8_t operation, uint8_t* length, uint8_t* reply) {
  const uint8_t match[2] = {cmdUPGRADE, operation};
  *length = 2;
  return receivePacket(match, length, reply);
}

// Asks the device to start its loader; the load address in the reply is only logged, not kept.
aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const uint8_t request[1] = {val_UPGRADE_INIT};
  aErr err = _send(request, 1);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", int(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  err = _await(val_UPGRADE_INIT, &length, reply);
  if (err != aErrNone) {
    _failed(Cause::no_answer, "the device did not answer the request to start its loader");
    return err;
  }
  // Six bytes are the minimum: the two matched bytes plus the four-byte address read from
  // reply[2].
  if (length <= 5) {
    _failed(Cause::refused_by_device, "the device gave no load address when asked to start its loader");
    return aErrPacket;
  }
  uint32_t base = sAddress(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
  return aErrNone;
}

// Announces a block to the device by its leading four-byte address and the flags. The STATUS reply
// must carry status 0 and a big-endian count of bytes per write, which is returned in blockSize;
// blockSize is left untouched on any failure.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, int(blockSize));
  // A block too short to hold its address word would make us read past it.
  if (!data || length < 4) {
    Log::log(0, "NETWORK: Block of %u bytes is too short for its address word.\n", unsigned(length));
    return aErrParam;
  }
  // Only the low three bits of flags are sent, e.g. flags 0x0D goes out as 0x05.
  uint8_t request[6] = {val_UPGRADE_PREPARE, uint8_t(flags & 0x07), data[0], data[1], data[2], data[3]};
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           request[1], data[0], data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(sAddress(data)));
  aErr err = _send(request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  err = _await(val_UPGRADE_STATUS, &replyLength, reply);
  if (err != aErrNone) return err;
  // reply[2] is the status and reply[3..4] the block size, so a shorter reply cannot be read.
  if (replyLength < 5 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    _failed(Cause::refused_by_device, "the device refused the block at address %08X", sAddress(data));
    return aErrInvalidOption;
  }
  // Example: reply[3] = 0x02 and reply[4] = 0x00 give a block size of 512.
  uint16_t size = uint16_t(reply[3] << 8 | reply[4]);
  // A block size of 0 would never move a firmware block forward.
  if (size == 0) {
    Log::log(0, "NETWORK: Device accepted the block with a block size of 0; cannot transfer it.\n");
    _failed(Cause::refused_by_device, "the device announced 0 bytes per write for the block at address %08X",
            sAddress(data));
    return aErrInvalidOption;
  }
  blockSize = size;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", int(blockSize));
  return aErrNone;
}

// Sends everything after the address word in a single _block_transfer, with no block size and no
// write step, unlike FirmwareTransfer.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  if (!data || length < 4) {
    Log::log(0, "NETWORK: Block of %u bytes is too short for its address word.\n", unsigned(length));
    return aErrParam;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sAddress(data), int(length - 4));
  uint32_t packets = 0;
  return _block_transfer(data + 4, length - 4, packets);
}

// Each unit is sent by _block_transfer and committed by FirmwareWrite before the next one goes
// out, so the device never holds more than one unsent-to-flash unit.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!data || length < 4) {
    Log::log(0, "NETWORK: Block of %u bytes is too short for its address word.\n", unsigned(length));
    return aErrParam;
  }
  if (blockSize == 0) {
    Log::log(0, "NETWORK: Block size 0; cannot transfer firmware.\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sAddress(data), int(length - 4));
  const uint8_t* next = data + 4;
  uint32_t remaining = length - 4;
  aErr err = aErrNone;
  display.display_progress(true);
  while (remaining != 0 && err == aErrNone) {
    // Example: length 1028 leaves 1024 payload bytes; with blockSize 512 the loop sends two units
    // of 512.
    uint32_t unit = std::min<uint32_t>(remaining, blockSize);
    uint32_t packets = 0;
    err = _block_transfer(next, unit, packets);
    if (err != aErrNone) break;
    remaining -= unit;
    next += unit;
    // length includes the four address bytes, so with length 1028 and units of 512 the bar shows
    // 516/1028, then 1028/1028.
    display.update_progress(double(length - remaining) / double(length), nullptr);
    display.transfer_bytes(length - remaining, length);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(unit),
             int(remaining), int(length));
    // The while condition checks this result, so a failed write ends the loop with its error.
    err = FirmwareWrite(unit);
  }
  // Reached on every exit from the loop, including the break, so the bar is always hidden again.
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
  // A signal's stop is no failure: the updater says where it stopped.
  if (err != aErrNone && err != aErrCancel) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

// The count is sent big-endian in two bytes, keeping only its low 16 bits; 512 goes out as 0x02
// 0x00.
aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", int(count));
  const uint8_t request[3] = {val_UPGRADE_WRITE, uint8_t(count >> 8), uint8_t(count)};
  aErr err = _send(request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err), aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  err = _await(val_UPGRADE_STATUS, &length, reply);
  // A reply too short to hold a status is treated as status 0xFF, a refusal.
  uint8_t status = length >= 3 ? reply[2] : 0xFF;
  if (err != aErrNone || status != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    if (err != aErrNone)
      _failed(Cause::no_answer, "the device did not answer the write of %u bytes", unsigned(count));
    else
      _failed(Cause::refused_by_device, "the device refused to write %u bytes (status %u)", unsigned(count),
              unsigned(status));
    // A missing answer and a refusal both return aErrInvalidOption; failureCause() tells them
    // apart.
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

// Sends one unit either as a single UEI record or in chunks of up to kDataChunk bytes, each
// answered with the count the device took. sum is the byte sum of what was accepted and, when
// validating, must equal the device's sum for the whole unit; packets counts accepted chunks.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t sum = 0;
  uint32_t sent = 0;
  aErr err = aErrNone;
  // A signal stops the transfer between packets, never inside an exchange.
  if (Interrupt::Requested()) return aErrCancel;
  if (ueiData) {
    err = _block_transfer_uei_helper(data, length, packets, sum);
    if (err != aErrNone) return err;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
  } else {
    // Sends of the current chunk; reset to 0 once a chunk is accepted.
    unsigned attempts = 0;
    while (sent < length && err == aErrNone) {
      if (Interrupt::Requested()) return aErrCancel;
      // Example: a 60-byte unit goes out as chunks of 26, 26 and 8.
      uint8_t n = uint8_t(std::min<uint32_t>(length - sent, kDataChunk));
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(n));
      uint8_t request[1 + kDataChunk];
      request[0] = val_UPGRADE_DATA;
      std::copy(data + sent, data + sent + n, request + 1);
      err = _send(request, uint8_t(n + 1));
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", int(err));
        return err;
      }
      ++attempts;
      uint8_t reply[aPACKET_MAX_DATA];
      uint8_t replyLength = 0;
      // A reply shorter than three bytes carries no count and is handled like no answer.
      if (_await(val_UPGRADE_DATA, &replyLength, reply) != aErrNone || replyLength < 3) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        _failed(Cause::no_answer, "the device stopped answering during the transfer");
        err = aErrPacket;
        break;
      }
      // On a wrong count, sent is unchanged, so the same chunk is sent again; the kDataAttempts-th
      // mismatch sets err, which ends the loop.
      if (reply[2] != n) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(reply[2]), int(n));
        // A device that keeps naming another count will not take the chunk.
        if (attempts >= kDataAttempts) {
          Log::log(0, "NETWORK: Device kept accepting %d of %d bytes after %u tries; giving up on this transfer.\n",
                   int(reply[2]), int(n), kDataAttempts);
          _failed(Cause::refused_by_device, "the device did not take the data: it kept accepting %d of %d bytes after %u tries",
                  int(reply[2]), int(n), kDataAttempts);
          err = aErrPacket;
        }
        continue;
      }
      attempts = 0;
      // A plain 32-bit byte sum that wraps on overflow: bytes 0xFF and 0x01 add 0x100.
      for (uint8_t i = 0; i < n; ++i) sum += data[sent + i];
      sent += n;
      ++packets;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n),
               int(length - sent), int(length));
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(sent), int(length));
  }
  // Validation runs only after the unit went out without error.
  if (err == aErrNone && validate) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[1] = {val_UPGRADE_SUM};
    _send(request, 1);
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    if (_await(val_UPGRADE_STATUS, &replyLength, reply) != aErrNone) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
      _failed(Cause::no_answer, "the device did not answer the checksum request");
      return aErrPacket;
    }
    uint8_t status = replyLength >= 3 ? reply[2] : 0xFF;
    // A reply without the four sum bytes uses ~sum, which always differs from sum, so it fails as
    // a mismatch.
    uint32_t deviceSum = replyLength >= 7 ? sAddress(reply + 3) : ~sum;
    if (status != 0 || deviceSum != sum) {
      Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, deviceSum);
      _failed(Cause::checksum, "checksum mismatch: the device computed %08X for the data, the updater %08X", deviceSum,
              sum);
      return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
             deviceSum, int(packets));
  }
  return err;
}

// The whole unit goes in one UEI byte record; the byte sum is computed here for the validation in
// _block_transfer, and packets is set to 1.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets,
                                               uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
  uei record;
  record.type = UEI_BYTES;
  record.value.bytes = const_cast<uint8_t*>(data);  // only read when sending
  record.length = length;
  aErr err = setUEI(val_UPGRADE_DATA_UEI, &record);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  packets = 1;
  return aErrNone;
}

// Only an aErrNone answer turns ueiData on, and only init turns it off, so later units stay on the
// UEI path.
aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!module) return aErrConnection;
  aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(answer));
  if (answer == aErrNone) ueiData = true;
  return answer;
}

// Reads the protocol feature bits through a SystemClass at index 0; only when bit 0x80000000 is
// set are pooled packets enabled on the module's link. Without that bit it returns aErrNone and
// leaves the link unchanged.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!module) return aErrConnection;
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int32_t(features), int(err));
  if (err != aErrNone) return err;
  if (!(features & 0x80000000u)) return aErrNone;
  Link* link = module->getLink();
  if (!link) return aErrConnection;
  return link->enablePooledPackets(true);
}

// When no LOAD reply comes, it reconnects and waits for the reply once more; every failure after
// the send is returned as aErrTimeout.
aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  const uint8_t request[1] = {val_UPGRADE_LOAD};
  aErr err = _send(request, 1);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  if (_await(val_UPGRADE_LOAD, &length, reply) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The device may have left the bus to come back running its loader.
  err = _reconnect(reconnectDelayMs);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", int(err),
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  err = _await(val_UPGRADE_LOAD, &length, reply);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
           aError_GetErrorText(err));
  return aErrTimeout;
}

// Tries reconnect() kReconnectAttempts times, then a USB connect under kDefaultSerialNumber as
// many times, sleeping delayMs after each failed try. With the 500 ms default that is up to 5 s of
// sleep; the last error is returned when all tries fail.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (!module) return aErrConnection;
  module->disconnect();
  aErr err = aErrNotFound;
  for (unsigned attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", int(attempt),
             int(kReconnectAttempts));
    err = module->reconnect();
    if (err == aErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return err;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
    aTime_MSSleep(delayMs);
  }
  // A loader without a programmed serial number shows up under the default one.
  for (unsigned attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", int(attempt),
             int(kReconnectAttempts));
    err = module->connect(USB, kDefaultSerialNumber);
    if (err == aErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return err;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
    aTime_MSSleep(delayMs);
  }
  return err;
}

// Sends REBOOT and polls every kRebootPollMs until the link drops. A failed send is only logged:
// the wait still runs, and that send error is what is returned. Through a router the loop ends
// after one poll, and a link already down skips the wait.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const uint8_t request[1] = {val_UPGRADE_REBOOT};
  aErr err = _send(request, 1);
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  uint64_t start = aTime_GetMSTicks();
  while (module && module->isConnected()) {
    aTime_MSSleep(kRebootPollMs);
    display.update_spinner(true, "Verifying Update");
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    // The routing device's link stays up while the target reboots.
    if (routed) break;
    // Elapsed time, not a poll count, is compared: a 30000 ms limit with 250 ms polls allows about
    // 120 polls.
    if (aTime_GetMSTicks() - start >= rebootDropLimitMs) {
      // Some links survive a restart: whether the new firmware runs is for
      // the device to answer, which the caller asks.
      display.update_spinner(false, "Verifying Update");
      Log::log(DEBUG_Network_FIRM, "NETWORK: link still up %u ms after REBOOT\n", unsigned(rebootDropLimitMs));
      return aErrTimeout;
    }
  }
  display.update_spinner(false, "Verifying Update");
  return err;
}

// Only the first failure is kept: once failCause is set, later calls return at once. The text is
// cut to 255 characters.
void UpdaterEntity::_failed(Cause cause, const char* format, ...) {
  if (failCause != Cause::none) return;
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  failCause = cause;
  failWords = text;
}
