// A simulated i.MX-based device whose firmware does not run: its boot ROM
// answers the Serial Download Protocol (SimSdpRom) as a USB HID device on the
// emulated bus, or on a pseudo-terminal. A jump into a loader it was given
// starts the recovery loader: the ROM leaves (the HID device is pulled out)
// and, after the loader's start-up time, a device of the family appears on
// the emulated USB bus under the device's serial number (0xDEADDEAD when the
// loader does not know it), already in its loader stage, and takes firmware
// through the normal upgrade protocol. When that firmware starts (REBOOT) the
// device comes back as itself running it; a reset of the loader without
// firmware brings the boot ROM back.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimModule.h"
#include "SimSdpRom.h"
#include "SimUsbBus.h"
#include "SimWakeup.h"

struct SimImxConfig {
  SimSdpRomConfig rom;
  bool hid = true;          // the ROM on USB HID; else on a pseudo-terminal
  // How long the ROM's HID device takes to appear on the bus after power-on
  // (start) or a reset, as a real one takes to enumerate.
  uint32_t romDelayMs = 0;
  // The device the loader (and later the firmware) is: serial number, model,
  // the 128-bit identifier it reports (chipId), whether the loader knows the
  // serial number, start-up time (downMs).
  SimModule::Config device;
};

class SimImxChip {
 public:
  enum Stage { kRom, kLoader, kFirmware };

  // The HID report layout of the boot ROM: output reports 1 (16 bytes) and
  // 2 (1024 bytes), input reports 3 (4 bytes) and 4 (64 bytes).
  static std::vector<uint8_t> ReportDescriptor();

  SimImxChip(const SimImxConfig& config, SimUsbBus& bus);
  ~SimImxChip();
  SimImxChip(const SimImxChip&) = delete;
  SimImxChip& operator=(const SimImxChip&) = delete;

  // Brings the boot ROM up; false with *error set when it cannot be served.
  bool start(std::string* error);
  void stop();
  // The pseudo-terminal of the ROM (empty on HID).
  const std::string& path() const { return path_; }

  SimSdpRom& rom() { return rom_; }
  Stage stage() const;
  // How many times a loader was started.
  unsigned loaderStarts() const;
  // The device as it now reports itself (loader or firmware): false in the ROM stage.
  bool running(uint32_t* version, uint32_t* build, std::string* name) const;
  // Waits until the stage is reached; false on time-out.
  bool waitForStage(Stage stage, uint32_t timeoutMs) const;

 private:
  struct Loader;
  enum Event { kJump, kDrop, kPlugRom };
  void post(Event event);
  void work();
  bool plugRom();
  void startLoader();
  void loaderDropped();
  void ptyLoop();

  SimImxConfig config_;
  SimUsbBus& bus_;
  SimSdpRom rom_;
  std::string path_;
  int master_ = -1, slave_ = -1;
  SimWakeup wakeup_;  // stops the pty loop
  std::thread ptyThread_;

  mutable std::mutex lock_;  // everything below
  mutable std::condition_variable changed_;
  Stage stage_ = kRom;
  int hidDevice_ = 0;
  std::vector<std::unique_ptr<Loader>> loaders_;  // the last one runs; earlier ones were reset away
  unsigned loaderStarts_ = 0;
  std::deque<Event> events_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread worker_;
};
