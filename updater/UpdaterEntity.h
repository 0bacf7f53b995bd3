// Host side of the device's firmware-upgrade command (0x5F): starting the
// loader, handing it loader code and firmware in blocks with a checksum per
// transfer unit, writing each unit and rebooting into the new firmware. The
// same packets travel over USB, TCP/IP or through a routing device.
#pragma once
#include <cstdint>
#include <string>

#include "EntityClass.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aErr.h"

enum : uint8_t {
  val_UPGRADE_INIT = 0,
  val_UPGRADE_DATA = 1,
  val_UPGRADE_LOAD = 2,
  val_UPGRADE_PREPARE = 3,
  val_UPGRADE_SUM = 4,
  val_UPGRADE_WRITE = 5,
  val_UPGRADE_REBOOT = 6,
  val_UPGRADE_STATUS = 7,
  val_UPGRADE_DATA_UEI = 10,
};

class UpdaterEntity : public Torvelin::Vantorium::EntityClass {
 public:
  // A DATA chunk whose reply keeps naming another count goes out at most
  // this many times before the unit fails.
  static const unsigned kDataAttempts = 5;

  UpdaterEntity();
  ~UpdaterEntity() override;

  aErr init(Torvelin::Vantorium::Module* module, uint8_t index, bool validate, bool routed);

  aErr LoaderInit();
  aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
  aErr LoaderTransfer(const uint8_t* data, uint32_t length);
  aErr LoaderStart();
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();
  aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
  aErr FirmwareWrite(uint32_t count);
  aErr LoaderReboot(UpdaterDisplayInterface& display);

  // How long LoaderReboot waits for a directly connected device to drop its
  // link after REBOOT (30 s unless changed); past it LoaderReboot returns
  // aErrTimeout and the device has to be asked what it runs.
  void setRebootDropLimit(uint32_t milliseconds) { rebootDropLimitMs = milliseconds; }
  uint32_t rebootDropLimit() const { return rebootDropLimitMs; }
  // Pause between reconnection attempts while the loader starts (500 ms).
  void setReconnectDelay(uint32_t milliseconds) { reconnectDelayMs = milliseconds; }
  bool usesUEIData() const { return ueiData; }
  // Why the first step that failed failed, as a cause and in words for the
  // user ("the device found a checksum mismatch ..."); none and empty while
  // nothing failed.
  Cause failureCause() const { return failCause; }
  const std::string& failureWords() const { return failWords; }

 private:
  aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets);
  aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets, uint32_t& sum);
  aErr _reconnect(uint32_t delayMs);
  aErr _send(const uint8_t* data, uint8_t length);
  aErr _await(uint8_t operation, uint8_t* length, uint8_t* reply);
  void _failed(Cause cause, const char* format, ...) __attribute__((format(printf, 3, 4)));

  Torvelin::Vantorium::Module* module = nullptr;
  bool validate = true;
  bool routed = false;
  bool ueiData = false;
  uint32_t rebootDropLimitMs = 30000;
  uint32_t reconnectDelayMs = 500;
  Cause failCause = Cause::none;
  std::string failWords;
};
