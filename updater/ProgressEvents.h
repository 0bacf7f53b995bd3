// Machine-readable progress of a long run (--progress json): one JSON object
// per line on standard error for each event of each device, so a dashboard
// or a CI log can follow a fleet while standard output keeps the one final
// document. Safe to call from any number of worker threads: each event is
// formatted first and written with one call under a lock, so lines never mix.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

class ProgressEvents {
 public:
  explicit ProgressEvents(FILE* stream) : out(stream) {}

  // Writes {"event": name, "serial": "XXXXXXXX", "time": UTC with
  // milliseconds, ...fields}. serial 0 (not known) is written as null.
  void emit(const char* name, uint32_t serial, const nlohmann::json& fields = nlohmann::json::object());

  // The time stamp of an event: "YYYY-MM-DDTHH:MM:SS.mmmZ".
  static std::string TimeStamp();

 private:
  FILE* out;
  std::mutex lock;
};

// Paces the transfer events of one device, so that a large image does not
// flood the log: the first and the last always, in between at most one
// every kPeriodMs.
class TransferEventPacer {
 public:
  static constexpr uint64_t kPeriodMs = 250;
  // Whether the event for done bytes of total is to be written at nowMs
  // (monotonic milliseconds); when it is, it counts as written.
  bool due(uint64_t done, uint64_t total, uint64_t nowMs);

 private:
  bool sent = false;
  uint64_t last = 0;
};
