/*
 * Draws a progress bar or spinner line on a terminal and writes info, error and warning lines, all
 * under one mutex. A drawn flag records whether a bar or spinner is on screen, so the next message
 * erases it first. The bar and spinner appear only when stdout is a terminal and JSON mode is off.
 * Errors and warnings are also kept for later queries, with the first error held until reset. When
 * an event sink is set, steps and paced transfer counts are sent to it.
 */
#include "CLI_Display.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "aTime.h"

namespace {
constexpr int kLineWidth = 88;
constexpr int kBarWidth = 69;
// The bar prints the first filled characters of this string.
const char kBar[] = "=====================================================================";
static_assert(sizeof(kBar) - 1 == kBarWidth, "bar template is 69 characters");

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
// Shared by every display: a restarted spinner continues where it stopped.
std::atomic<unsigned char> gSpinnerFrame{0};

bool onTerminal() { return isatty(fileno(stdout)) != 0; }

// Covers 88 columns with spaces, then returns to the start of the line.
void eraseLine() { printf("\r%*s\r", kLineWidth, " "); }
}  // namespace

CLI_Display::CLI_Display() {
  // Unbuffered, so a bar or spinner shows at once without a newline.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

// The caller holds lock.
void CLI_Display::clearDrawn() {
  if (!drawn) return;
  drawn = false;
  if (onTerminal()) eraseLine();
}

std::string CLI_Display::first_error() const {
  std::lock_guard<std::mutex> guard(lock);
  return firstError;
}

std::vector<std::string> CLI_Display::errors() const {
  std::lock_guard<std::mutex> guard(lock);
  return errorLines;
}

std::vector<std::string> CLI_Display::warnings() const {
  std::lock_guard<std::mutex> guard(lock);
  return warningLines;
}

void CLI_Display::reset_first_error() {
  std::lock_guard<std::mutex> guard(lock);
  firstError.clear();
}

void CLI_Display::display_progress(bool show) {
  // Only hides the bar; show being true does nothing, and the next update draws again.
  if (jsonMode || !onTerminal() || show) return;
  std::lock_guard<std::mutex> guard(lock);
  drawn = false;
  eraseLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (jsonMode || !onTerminal()) return;
  int width = kBarWidth;
  if (label) {
    // A 10-character label leaves 69 - 10 - 4 = 55 columns for the bar.
    width = kBarWidth - static_cast<int>(strlen(label)) - 4;
    // A label too long to leave room for a bar still gets a bar of one.
    if (width < 1) width = 1;
  }
  // This also turns NaN into 0.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  int percent = static_cast<int>(fraction * 100.0);
  // At width 69 and fraction 0.5: filled is 34, then '>', then 69 - 34 - 1 = 34 spaces.
  int filled = static_cast<int>(width * fraction);
  if (filled > kBarWidth) filled = kBarWidth;
  std::lock_guard<std::mutex> guard(lock);
  drawn = true;
  if (label)
    printf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "", percent);
  else
    printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label) {
  if (jsonMode || !onTerminal()) return;
  std::lock_guard<std::mutex> guard(lock);
  if (!active) {
    drawn = false;
    eraseLine();
    return;
  }
  const char* frame = kSpinnerFrames[gSpinnerFrame % 8];
  if (label)
    printf("\r (%s) %s      \r", label, frame);
  else
    printf("\r %s      \r", frame);
  drawn = true;
  gSpinnerFrame = static_cast<unsigned char>((gSpinnerFrame + 1) % 8);
}

// Each line goes out in one write, so lines of concurrent workers never mix
// even on the unbuffered streams.
static void writeLine(FILE* out, const char* text) {
  std::string line(text);
  line += '\n';
  fwrite(line.data(), 1, line.size(), out);
}

void CLI_Display::info_message(const char* text) {
  std::lock_guard<std::mutex> guard(lock);
  clearDrawn();
  writeLine(jsonMode ? stderr : stdout, text);
}

void CLI_Display::error_message(const char* text) { error_line("", text); }

void CLI_Display::error_line(const char* prefix, const char* text) {
  std::string line = std::string(prefix) + text;
  std::lock_guard<std::mutex> guard(lock);
  // Text starting with "Warning" is not an error: "Warning: low battery" is stored as "low
  // battery". Both kinds still go to stderr, with the prefix.
  if (strncmp(text, "Warning", 7) != 0) {
    if (firstError.empty()) firstError = line;
    errorLines.push_back(line);
  } else {
    const char* rest = text + 7;
    if (*rest == ':') rest++;
    while (*rest == ' ') rest++;
    warningLines.push_back(rest);
  }
  clearDrawn();
  writeLine(stderr, line.c_str());
}

void CLI_Display::set_events(ProgressEvents* events, uint32_t serial) {
  eventsOut = events;
  eventSerial = serial;
  // A fresh pacer, so the new device's transfer events start without the old device's pacing.
  pacer = TransferEventPacer();
}

void CLI_Display::update_step(Step step) {
  if (!eventsOut) return;
  switch (step) {
    case STEP_LOADER: eventsOut->emit("loader_started", eventSerial); break;
    case STEP_FIRMWARE: eventsOut->emit("firmware_started", eventSerial); break;
    case STEP_REBOOTING: eventsOut->emit("rebooting", eventSerial); break;
  }
}

void CLI_Display::transfer_bytes(uint64_t done, uint64_t total) {
  // Sent only when the pacer says an event is due for these counts at the current millisecond
  // tick.
  if (eventsOut && pacer.due(done, total, aTime_GetMSTicks()))
    eventsOut->emit("transfer", eventSerial, {{"bytes", done}, {"total", total}});
}
