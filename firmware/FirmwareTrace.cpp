/*
 * Keeps the sink in an atomic so setting it may race with tracing. Each call loads it once and
 * forwards the arguments unformatted.
 */
#include "FirmwareTrace.h"

#include <atomic>

namespace {
std::atomic<FirmwareTraceSink> gSink{nullptr};
}  // namespace

void FirmwareTrace_SetSink(FirmwareTraceSink sink) { gSink.store(sink); }

void FirmwareTrace(FirmwareTopic topic, const char* format, ...) {
  FirmwareTraceSink sink = gSink.load();
  if (!sink) return;
  va_list args;
  va_start(args, format);
  sink(topic, format, args);
  va_end(args);
}
