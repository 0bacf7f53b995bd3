// What every operation uses to talk to the user: messages at two levels,
// a progress bar for transfers of known size and a spinner for waits.
#pragma once

class UpdaterDisplayInterface {
 public:
  enum Level { INFO = 0, ERROR = 1 };

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  // Formats into 2048 bytes (longer text is cut) and passes it on by level.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Mutes message() only; the virtual operations still print.
  void mute_messages(bool mute) { muted = mute; }

 protected:
  UpdaterDisplayInterface() = default;
  ~UpdaterDisplayInterface() = default;

 private:
  bool muted = false;
};
