// One simulated module: its entities and the device side of every request the
// host sends it (UEI gets, sets and calls with byte transfers, module
// queries, echo test, store slots, factory data, store operations, I2C,
// streams, firmware upgrade). Transport-independent: a request packet goes
// in, reply packets and events (drop the link, leave the bus and come back
// under another serial number) come out; the device that carries the module
// moves the bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "SimDevice.h"
#include "SimFaults.h"
#include "SimUpgrade.h"

// What a module hands back for one request (or one tick of its streams).
struct SimOutput {
  std::vector<SimPacket> packets;  // in sending order
  bool dropLink = false;           // after sending, the module's link goes down (reset, reboot)
  uint32_t downMs = 0;             // ... and it is unreachable this long
  bool leaveBus = false;           // USB: leave the bus and enumerate again ...
  uint32_t enumerateSerial = 0;    // ... under this serial number
};

// Command codes the module answers.
enum : uint8_t {
  kSimCmdSystem = 3,
  kSimCmdSlot = 4,
  kSimCmdI2C = 8,
  kSimCmdDebug = 23,
  kSimCmdSensor = 30,  // the simulator's demonstration entity: values of every width
  kSimCmdInfo = 0x49,
  kSimCmdStore = 0x5C,
  kSimCmdStream = 0x5D,
  kSimCmdFactory = 0x5E,
  kSimCmdUpgrade = 0x5F,
};

class SimModule {
 public:
  struct Config {
    uint32_t serialNumber = 0x40F5849A;  // 0xDEADDEAD: none programmed
    uint8_t address = 4;                 // even, non-zero
    uint8_t model = 0x13;
    uint32_t version = 0x2C000000;       // packed (aVersion_Pack): 2.12.0 by default
    uint32_t build = 1000;
    std::string name = "Simulated";
    uint8_t router = 0;                  // router address setting and option 2
    uint32_t chipId[4] = {0x0A1B2C3D, 0x11223344, 0x55667788, 0x99AABBCC};
    bool ueiData = true;                 // offers the UEI byte form of upgrade data (option 10)
    bool pooledPackets = true;           // protocol features bit 31
    bool usb = false;                    // LOAD leaves the bus and re-enumerates
    bool loaderKnowsSerial = true;       // the loader enumerates under the serial number, else 0xDEADDEAD
    // The module is a recovery loader started from the boot ROM: no firmware
    // in flash, the upgrade already in its loader stage (firmware blocks are
    // taken at once, REBOOT starts them).
    bool startInLoader = false;
    uint32_t streamPeriodMs = 100;       // one sample per streamed value per period
    uint32_t downMs = 300;               // how long a reset or reboot keeps the module away
    SimUpgrade::Config upgrade;
    SimFaults faults;
  };
  // Answers whether a module acknowledges at an 8-bit bus address (even).
  typedef std::function<bool(uint8_t busAddress)> BusProbe;

  explicit SimModule(const Config& config);

  const Config& config() const { return config_; }
  uint8_t address() const { return config_.address; }
  void setBus(BusProbe probe) { bus_ = std::move(probe); }

  // One request addressed to this module.
  void handle(const SimPacket& request, SimOutput* out);
  // Stream samples due at nowMs (steady clock milliseconds).
  void tick(uint64_t nowMs, SimOutput* out);

  // Observations for tests and the device-sim console.
  uint32_t version() const { return version_; }
  uint32_t build() const { return build_; }
  std::string name() const { return name_; }
  bool routeToMe() const { return routeToMe_; }
  bool streaming() const { return !streams_.empty(); }
  const std::string& lastBootProblem() const { return bootProblem_; }
  // False for a recovery loader until firmware it took has started.
  bool firmwareRuns() const { return firmwareRuns_; }
  uint32_t requests() const { return requests_; }
  uint32_t boots() const { return boots_; }  // reboots since it was made
  SimUpgrade& upgrade() { return upgrade_; }
  std::vector<uint8_t> slot(uint8_t store, uint8_t slot) const;
  std::vector<uint8_t> factory(uint8_t kind) const { return factory_[kind & 0x0F]; }
  uint32_t value(uint8_t command, uint8_t option, uint8_t sub = 0) const;

 private:
  struct ByteIn {  // a byte transfer being received
    uint8_t sequence = 0;
    bool failed = false;
    std::vector<uint8_t> bytes;
  };
  struct Handle {
    uint8_t store, slot;
    bool write;
    size_t offset;
    std::vector<uint8_t> written;
  };
  struct Stream {
    uint8_t command, option, index;  // option 255: every option
    bool operator<(const Stream& o) const {
      return std::tie(command, option, index) < std::tie(o.command, o.option, o.index);
    }
  };

  void reply(SimOutput* out, std::vector<uint8_t> data);
  void handleUEI(const std::vector<uint8_t>& d, SimOutput* out);
  void getValue(uint8_t cmd, uint8_t opt, uint8_t idx, uint8_t sub, bool hasSub, SimOutput* out);
  void setValue(const std::vector<uint8_t>& d, SimOutput* out);
  void setBytes(const std::vector<uint8_t>& d, SimOutput* out);
  uint8_t storeBytes(uint8_t cmd, uint8_t opt, const std::vector<uint8_t>& bytes);
  void sendBytes(uint8_t cmd, uint8_t opt, uint8_t spec, const std::vector<uint8_t>& bytes, SimOutput* out);
  uint8_t call(uint8_t cmd, uint8_t opt, SimOutput* out);
  uint8_t setNumber(uint8_t cmd, uint8_t opt, uint8_t sub, uint32_t v, SimOutput* out);
  bool readNumber(uint8_t cmd, uint8_t opt, uint8_t sub, uint32_t* v) const;
  bool readBytes(uint8_t cmd, uint8_t opt, std::vector<uint8_t>* out) const;
  void handleInfo(const std::vector<uint8_t>& d, SimOutput* out);
  void handleSlot(const std::vector<uint8_t>& d, SimOutput* out);
  void handleFactory(const std::vector<uint8_t>& d, SimOutput* out);
  void handleI2C(const std::vector<uint8_t>& d, SimOutput* out);
  void handleUpgrade(const std::vector<uint8_t>& d, SimOutput* out);
  bool rawFault(const std::vector<uint8_t>& d, SimOutput* out);
  void reboot(bool newFirmware, SimOutput* out);
  void resetSettings();
  // What the factory left in the stores (SimModuleStore.cpp).
  void presetStores();
  uint64_t micros() const;

  Config config_;
  BusProbe bus_;
  SimUpgrade upgrade_;
  uint64_t startMs_;
  uint32_t requests_ = 0;
  uint32_t boots_ = 0;
  uint32_t version_, build_;
  std::string name_;
  std::string bootProblem_;
  bool firmwareRuns_ = true;
  bool routeToMe_ = false;
  uint32_t errors_ = 0;
  std::map<uint32_t, uint32_t> numbers_;         // settable numbers by (cmd, opt, sub)
  std::map<uint32_t, uint32_t> saved_;           // numbers saved to the store
  std::vector<uint8_t> powerConfig_;             // option 31, whole 32-bit elements
  std::map<uint32_t, ByteIn> byteIn_;            // by (cmd, opt)
  std::map<uint16_t, std::vector<uint8_t>> slots_;  // by (store, slot)
  std::map<uint8_t, Handle> handles_;
  std::vector<uint8_t> factory_[16];
  std::vector<uint8_t> factoryIn_;
  uint8_t factoryKind_ = 0;
  size_t factoryOut_ = 0;  // bytes of the current factory read handed out
  std::set<Stream> streams_;
  uint64_t nextStreamMs_ = 0;
};
