// Console display: information on standard output, errors on standard
// error, progress bars and spinners only when standard output is a terminal.
// In JSON mode standard output carries the one document the front end prints
// at the end: information goes to standard error, progress is not drawn, and
// the first error line is kept for the document's error object (it is kept
// in text mode too, for the fleet update's per-device summary).
#pragma once
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();
  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

  void set_json_mode(bool on) { jsonMode = on; }
  bool json_mode() const { return jsonMode; }
  // The first error line that is not a warning since reset_first_error()
  // (empty when there was none), and every such line of the run in order.
  const std::string& first_error() const { return firstError; }
  const std::vector<std::string>& errors() const { return errorLines; }
  // Every warning line of the run, "Warning: " taken off.
  const std::vector<std::string>& warnings() const { return warningLines; }
  void reset_first_error() { firstError.clear(); }

 private:
  bool jsonMode = false;
  std::string firstError;
  std::vector<std::string> errorLines;
  std::vector<std::string> warningLines;
};
