#include "Log.h"

#include <cstdarg>
#include <cstring>

#include "FirmwareTrace.h"

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

bool Log::IsActive(unsigned package) { return package == 0 || (package & package_bitmask) != 0; }

void Log::log(unsigned package, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(package, format, ap);
  va_end(ap);
}

void Log::vlog(unsigned package, const char* format, va_list args) {
  if (!IsActive(package) || !fh) return;
  char line[2048];
  int n = vsnprintf(line, sizeof line, format, args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  // One write per line: standard error is unbuffered and the download worker
  // logs concurrently with the main thread.
  fwrite(line, 1, len, fh);
}

namespace {
// The image code sits below the updater and cannot include this log; its
// lines come through the firmware library's trace sink instead.
__attribute__((format(printf, 2, 0))) void firmwareSink(FirmwareTopic topic, const char* format, va_list args) {
  Log::vlog(topic == FirmwareTopic::kImage ? DEBUG_BirdFile : DEBUG_ServerComm, format, args);
}
}  // namespace

void Log::SetOutput(FILE* stream) {
  fh = stream;
  FirmwareTrace_SetSink(firmwareSink);
}
void Log::ActivatePackage(unsigned bits) { package_bitmask |= bits; }
void Log::DeactivatePackage(unsigned bits) { package_bitmask &= ~bits; }
