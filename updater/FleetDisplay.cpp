/*
 * Connects one device of a fleet run to the shared console. FleetConsole keeps a fraction for each
 * device under its lock and draws their average as one bar. Each DeviceDisplay passes bars and
 * spinners through only when devices run one at a time. It puts its serial-number prefix on lines
 * in a parallel run and keeps its own first error. It turns steps and transfer bytes into progress
 * events. In the fleet's bar, a device's transfer fills 0 to 0.9, rebooting sets 0.95 and
 * finished() sets 1.0.
 */
#include "FleetDisplay.h"

#include <cstdio>
#include <cstring>

#include "aTime.h"

FleetConsole::FleetConsole(CLI_Display& display, ProgressEvents* progress, bool sideBySide, size_t devices)
    : console(display), events(progress), parallel(sideBySide), fractions(devices, 0.0) {}

void FleetConsole::set_fraction(size_t index, double fraction) {
  char label[64];
  double sum = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    // An index outside the fleet changes nothing and draws nothing.
    if (index >= fractions.size()) return;
    fractions[index] = fraction;
    size_t done = 0;
    for (double f : fractions) {
      sum += f;
      if (f >= 1.0) done++;
    }
    snprintf(label, sizeof label, "%zu of %zu devices", done, fractions.size());
  }
  // Drawn only on a terminal (the console checks), never in JSON mode.
  console.update_progress(fractions.empty() ? 1.0 : sum / double(fractions.size()), label);
}

DeviceDisplay::DeviceDisplay(FleetConsole& shared, size_t position, uint32_t serialNumber)
    : fleet(shared), index(position), serial(serialNumber) {
  if (fleet.parallel) {
    char text[16];
    // "%08X: " takes ten characters plus the terminator, which fits in 16.
    snprintf(text, sizeof text, "%08X: ", serial);
    prefix = text;
  }
}

void DeviceDisplay::display_progress(bool show) {
  if (!fleet.parallel) fleet.console.display_progress(show);
}

void DeviceDisplay::update_progress(double fraction, const char* label) {
  if (!fleet.parallel) fleet.console.update_progress(fraction, label);
}

void DeviceDisplay::update_spinner(bool active, const char* label) {
  if (!fleet.parallel) fleet.console.update_spinner(active, label);
}

void DeviceDisplay::info_message(const char* text) {
  if (prefix.empty()) {
    fleet.console.info_message(text);
    return;
  }
  fleet.console.info_message((prefix + text).c_str());
}

void DeviceDisplay::error_message(const char* text) {
  // Any line starting with "Warning" is left out of firstError but is still printed.
  if (firstError.empty() && strncmp(text, "Warning", 7) != 0) firstError = text;
  if (prefix.empty()) {
    fleet.console.error_message(text);
    return;
  }
  fleet.console.error_line(prefix.c_str(), text);
}

void DeviceDisplay::update_step(Step step) {
  switch (step) {
    case STEP_LOADER: event("loader_started"); break;
    case STEP_FIRMWARE: event("firmware_started"); break;
    case STEP_REBOOTING:
      event("rebooting");
      if (fleet.parallel) fleet.set_fraction(index, 0.95);
      break;
  }
}

void DeviceDisplay::transfer_bytes(uint64_t done, uint64_t total) {
  // For example, 500 of 1000 bytes gives 0.45; a zero total is skipped so there is no division by
  // zero. The pacer decides which calls become "transfer" events.
  if (fleet.parallel && total) fleet.set_fraction(index, 0.9 * double(done) / double(total));
  if (fleet.events && pacer.due(done, total, aTime_GetMSTicks())) event("transfer", {{"bytes", done}, {"total", total}});
}

void DeviceDisplay::event(const char* name, const nlohmann::json& fields) {
  if (fleet.events) fleet.events->emit(name, serial, fields);
}
