// What SIGINT and SIGTERM do to a running updater. Ending at once in the
// middle of a transfer would leave half an exchange on the wire and the
// operator without a word on where the device is. So the first signal is
// only noted: the commands look at it at their next safe point (between
// packets, between blocks, between boot-loader commands, in each round of a
// wait), stop there, say what was done and where the device is left, and the
// front end then ends the process by that same signal, so that its parent
// sees the usual status (130 for SIGINT, 143 for SIGTERM in a shell). A
// second signal ends the process at once.
#pragma once

class UpdaterDisplayInterface;

namespace Interrupt {
// Installs the handlers (once; later calls do nothing).
void Install();
// The first signal received since Install, 0 when none.
int Signal();
inline bool Requested() { return Signal() != 0; }
// Whether the command that stopped has said where it left things (it calls
// MarkReported after printing that line), so that the front end does not
// say it again in other words.
void MarkReported();
bool Reported();
// Prints that line as an error naming the cause interrupted (whatever cause
// the display named before: this is why the command ended) and marks it
// reported.
void Report(UpdaterDisplayInterface& display, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Ends the process by the signal received, as its default action would.
[[noreturn]] void Finish();
}  // namespace Interrupt
