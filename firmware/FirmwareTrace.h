// Developer trace of the firmware image code. The image reader and the build
// list code write printf-style lines here; the application above decides
// where they go (the updater sends them to its diagnostic log under -X) by
// setting a sink. Without a sink every line is dropped, so a program that
// only reads images, such as the mirror, prints nothing.
#pragma once
#include <cstdarg>

enum class FirmwareTopic : unsigned {
  kImage,      // reading, checking and patching image files
  kBuildList,  // build lists and their version order
};

// Receives one trace line unformatted, so that a sink that is not interested
// in the topic pays nothing for the formatting.
typedef void (*FirmwareTraceSink)(FirmwareTopic topic, const char* format, va_list args);

// Sets the sink (nullptr: drop every line). Safe to call from any thread.
void FirmwareTrace_SetSink(FirmwareTraceSink sink);

void FirmwareTrace(FirmwareTopic topic, const char* format, ...) __attribute__((format(printf, 2, 3)));
