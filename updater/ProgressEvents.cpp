/*
 * Writes progress events as single JSON lines and paces transfer events. emit builds each object
 * in fixed key order, stamps it with TimeStamp, formats it whole, then writes and flushes it under
 * the lock; TransferEventPacer keeps, per device, whether and when an event last passed.
 */
#include "ProgressEvents.h"

#include <chrono>
#include <ctime>

std::string ProgressEvents::TimeStamp() {
  using namespace std::chrono;
  system_clock::time_point now = system_clock::now();
  time_t seconds = system_clock::to_time_t(now);
  // Milliseconds past the whole second, 0 to 999: a time 12.345 s after the epoch gives 345.
  long millis = long(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%03ldZ", millis);
  return text;
}

bool TransferEventPacer::due(uint64_t done, uint64_t total, uint64_t nowMs) {
  // The first event (sent still false) and the last (done equal to total) always pass; otherwise
  // kPeriodMs must have gone by, so after last = 1000 a call at 1200 is refused and one at 1250
  // passes.
  if (sent && done != total && nowMs - last < kPeriodMs) return false;
  sent = true;
  last = nowMs;
  return true;
}

void ProgressEvents::emit(const char* name, uint32_t serial, const nlohmann::json& fields) {
  // Ordered, so every line reads "event", "serial", "time" first.
  nlohmann::ordered_json event;
  event["event"] = name;
  if (serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    event["serial"] = text;
  } else {
    event["serial"] = nullptr;
  }
  event["time"] = TimeStamp();
  for (auto it = fields.begin(); it != fields.end(); ++it) event[it.key()] = it.value();
  // Text from devices and servers need not be UTF-8: replaced, not fatal.
  std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  std::lock_guard<std::mutex> guard(lock);
  fwrite(line.data(), 1, line.size(), out);
  fflush(out);
}
