#include "Log.h"

#include <cstdarg>
#include <cstring>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

bool Log::IsActive(unsigned package) { return package == 0 || (package & package_bitmask) != 0; }

void Log::log(unsigned package, const char* format, ...) {
  if (!IsActive(package) || !fh) return;
  char line[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  // One write per line: standard error is unbuffered and the download worker
  // logs concurrently with the main thread.
  fwrite(line, 1, len, fh);
}

void Log::SetOutput(FILE* stream) { fh = stream; }
void Log::ActivatePackage(unsigned bits) { package_bitmask |= bits; }
void Log::DeactivatePackage(unsigned bits) { package_bitmask &= ~bits; }
