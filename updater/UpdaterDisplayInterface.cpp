/*
 * Formats printf-style text into a 2048-byte buffer and hands it to the display's error or info
 * output by level, with fail() also recording the first cause named.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted) return;
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (level == ERROR)
    error_message(text);
  else
    info_message(text);
}

void UpdaterDisplayInterface::fail(Cause cause, const char* format, ...) {
  if (muted) return;
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  set_cause(cause, text);
  error_message(text);
}

void UpdaterDisplayInterface::set_cause(Cause c, const std::string& line) {
  // The first non-none cause since reset_cause() stays; later causes, and Cause::none, never
  // overwrite it or its line.
  if (failCause != Cause::none || c == Cause::none) return;
  failCause = c;
  failLine = line;
}
