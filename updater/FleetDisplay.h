// What one device of a fleet run says, and how it reaches the user: every
// worker of a parallel run talks through its own DeviceDisplay, which keeps
// that device's errors apart (for its summary line), prefixes each line with
// the device's serial number when devices run side by side, turns transfer
// steps and bytes into progress events (--progress json), and feeds one bar
// for the whole fleet on a terminal. FleetConsole is what the workers share;
// it is safe to use from any number of threads.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "ProgressEvents.h"
#include "UpdaterDisplayInterface.h"

class FleetConsole {
 public:
  // parallel: devices run side by side, so lines carry their serial number
  // and per-device bars and spinners give way to one bar for the fleet.
  // events may be null (no progress events).
  FleetConsole(CLI_Display& display, ProgressEvents* progress, bool sideBySide, size_t devices);

  CLI_Display& console;
  ProgressEvents* const events;
  const bool parallel;

  // How far device index is (0 to 1); draws the fleet's bar on a terminal.
  void set_fraction(size_t index, double fraction);

 private:
  std::mutex lock;
  std::vector<double> fractions;
};

class DeviceDisplay : public UpdaterDisplayInterface {
 public:
  DeviceDisplay(FleetConsole& shared, size_t position, uint32_t serialNumber);

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void update_step(Step step) override;
  void transfer_bytes(uint64_t done, uint64_t total) override;

  // The device is done (whatever the outcome): full in the fleet's bar.
  void finished() {
    if (fleet.parallel) fleet.set_fraction(index, 1.0);
  }
  // An event of this device (nothing without --progress json).
  void event(const char* name, const nlohmann::json& fields = nlohmann::json::object());
  // The first error line of this device that is not a warning; empty when
  // there was none.
  const std::string& first_error() const { return firstError; }

 private:
  FleetConsole& fleet;
  size_t index;
  uint32_t serial;
  std::string prefix;  // "SERIAL: " in a parallel run, else empty
  std::string firstError;
  TransferEventPacer pacer;
};
