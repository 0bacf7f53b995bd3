// Console display: information on standard output, errors on standard
// error, progress bars and spinners only when standard output is a terminal.
// In JSON mode standard output carries the one document the front end prints
// at the end: information goes to standard error, progress is not drawn, and
// the first error line is kept for the document's error object (it is kept
// in text mode too, for the fleet update's per-device summary).
// Safe to share between threads: every line is written whole under one lock,
// and a bar or spinner left on the terminal is erased before the next line.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ProgressEvents.h"
#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();
  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  // The steps and transfer bytes of a single -U become progress events of
  // its device (nothing until set_events()).
  void update_step(Step step) override;
  void transfer_bytes(uint64_t done, uint64_t total) override;

  // Progress events (--progress json) of the one device a command works on;
  // null turns them off. A fleet run leaves this alone: its devices' events
  // come from their own displays (FleetDisplay.h).
  void set_events(ProgressEvents* events, uint32_t serial);

  // An error line of one device in a parallel run: written as prefix + text,
  // kept the same way, and told from a warning by text alone.
  void error_line(const char* prefix, const char* text);

  void set_json_mode(bool on) { jsonMode = on; }
  bool json_mode() const { return jsonMode; }
  // The first error line that is not a warning since reset_first_error()
  // (empty when there was none), and every such line of the run in order.
  // Copies: workers may be adding lines meanwhile.
  std::string first_error() const;
  std::vector<std::string> errors() const;
  // Every warning line of the run, "Warning: " taken off.
  std::vector<std::string> warnings() const;
  void reset_first_error();

 private:
  // Erases a bar or spinner still on the line; called with lock held.
  void clearDrawn();

  mutable std::mutex lock;
  bool drawn = false;  // a bar or spinner is on the terminal's last line
  bool jsonMode = false;
  std::string firstError;
  std::vector<std::string> errorLines;
  std::vector<std::string> warningLines;
  ProgressEvents* eventsOut = nullptr;
  uint32_t eventSerial = 0;
  TransferEventPacer pacer;
};
