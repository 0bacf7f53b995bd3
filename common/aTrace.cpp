/*
 * Prints formatted trace lines to standard output, and flushes them, only when the switch is on
 * and the mask matches.
 */
#include "aTrace.h"

#include <cstdarg>
#include <cstdio>

bool aVantoriumDebuggingEnable = false;
uint32_t aVantoriumDebuggingLevel = 0;

void aTrace(uint32_t level, const char* format, ...) {
  // Any shared bit passes: a mask of 0x21 lets both kTraceLink and kTraceClientStream lines
  // through.
  if (!aVantoriumDebuggingEnable || !(aVantoriumDebuggingLevel & level)) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  fflush(stdout);
}
