// A display for tests that call the updater in process: keeps the
// information and error lines it is given, one per line, and draws nothing.
#pragma once
#include <string>

#include "UpdaterDisplayInterface.h"

class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { info += std::string(text) + "\n"; }
  void error_message(const char* text) override { errors += std::string(text) + "\n"; }
  std::string info, errors;
};
