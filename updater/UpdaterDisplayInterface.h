// What every operation uses to talk to the user: messages at two levels,
// a progress bar for transfers of known size and a spinner for waits.
#pragma once
#include <cstdint>
#include <string>

#include "Cause.h"

class UpdaterDisplayInterface {
 public:
  enum Level { INFO = 0, ERROR = 1 };

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  // Where an update stands, for displays that report it to a program
  // (progress events); the console ignores both.
  enum Step { STEP_LOADER, STEP_FIRMWARE, STEP_REBOOTING };
  virtual void update_step(Step) {}
  // Bytes of the firmware sent so far out of all of it.
  virtual void transfer_bytes(uint64_t /*done*/, uint64_t /*total*/) {}

  // Formats into 2048 bytes (longer text is cut) and passes it on by level.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // An error line together with its cause (Cause.h): the first cause named
  // since reset_cause() is the command's, and its line the message the
  // --json error gives. A muted display records neither.
  void fail(Cause cause, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Names the cause of a failure whose line was printed already or is
  // printed by the caller; the first one named wins, as with fail().
  void set_cause(Cause c, const std::string& line = std::string());
  Cause cause() const { return failCause; }
  const std::string& cause_line() const { return failLine; }
  void reset_cause() {
    failCause = Cause::none;
    failLine.clear();
  }
  // Mutes message() only; the virtual operations still print.
  // Calls nest: each mute_messages(false) ends one mute_messages(true).
  void mute_messages(bool mute) {
    if (mute) ++muted;
    else if (muted) --muted;
  }

 protected:
  UpdaterDisplayInterface() = default;
  ~UpdaterDisplayInterface() = default;

 private:
  unsigned muted = 0;
  Cause failCause = Cause::none;
  std::string failLine;
};
