// The device side of the firmware upgrade protocol (command 0x5F) with the
// simulated flash it writes. Running firmware -> INIT -> loader blocks
// (PREPARE, DATA..., SUM), none for the resident loader -> LOAD -> running
// loader -> per firmware block
// PREPARE, then per unit DATA... (or the UEI byte form), SUM, WRITE ->
// REBOOT -> the new firmware runs. The owning module turns the results into
// packets from its address and acts on the events (leave the bus, drop the
// link).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FirmwareDescriptor.h"
#include "SimFaults.h"

class SimUpgrade {
 public:
  struct Config {
    uint32_t loadBase = 0x10000000;  // where the loader runs; told in the INIT reply
    uint16_t largestWrite = 256;     // bytes per WRITE, told in the PREPARE reply
    uint32_t maxPending = 65536;     // bytes a transfer unit may hold before DATA is refused
  };
  enum State { kRunning, kLoaderTransfer, kLoader };
  enum Action { kNone, kStartLoader, kReboot };

  SimUpgrade(const Config& config, const SimFaults& faults);

  // One raw packet [0x5F, operation, ...]. Appends reply data (without the
  // address) to replies and says what the module must do next.
  Action handle(const std::vector<uint8_t>& data, std::vector<std::vector<uint8_t>>* replies);
  // The bytes of one UEI byte transfer (option 10): appended to the unit.
  // False when the unit would grow past its limit (nothing is taken then).
  bool acceptData(const uint8_t* bytes, size_t length);

  State state() const { return state_; }
  void abort();  // a reset: back to the running firmware, nothing pending
  // A loader started by other means (a boot ROM): flash erased, ready for
  // firmware blocks.
  void enterLoader();

  // After REBOOT: the descriptor of the firmware now in flash, checked
  // against the device's serial number. False with *problem set when there
  // is no descriptor or the serial number was not patched in.
  bool installed(uint32_t serialNumber, FirmwareDescriptor* out, std::string* problem) const;

  // Flash contents (0xFF where nothing was written) and counters for tests.
  std::vector<uint8_t> readFlash(uint32_t address, size_t length) const;
  size_t loaderBytes() const { return loaderBytes_; }

 private:
  void commitLoader();

  Config config_;
  const SimFaults& faults_;
  State state_ = kRunning;
  std::vector<uint8_t> pending_;  // bytes since the last PREPARE or WRITE
  uint32_t cursor_ = 0;           // flash address of the next WRITE
  size_t loaderBytes_ = 0;
  uint32_t sums_ = 0;
  std::map<uint32_t, uint8_t> flash_;
};
