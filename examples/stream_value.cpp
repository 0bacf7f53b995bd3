// stream_value: asks a device to stream its temperature and receives the
// samples through a callback, on the link's own callback thread, while the
// main thread waits for them. The callback only hands each value over; the
// main thread prints them, reads the kept value and ends the stream.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <vantorium/Link.h>
#include <vantorium/Module.h>
#include <vantorium/SystemClass.h>
#include <vantorium/aErr.h>

#include "ExampleConnect.h"

using Torvelin::Vantorium::Link;
using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

namespace {

// The system entity's option of SystemClass::getTemperature (millidegrees Celsius).
const uint8_t kTemperatureOption = 27;
const size_t kWanted = 5;

struct Sample {
  uint64_t timestamp;  // microseconds, the device's clock
  int32_t millidegrees;
};

struct Samples {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Sample> values;
};

// Runs on the link's callback thread with a copy of the stream packet, which
// is released when the callback returns. It must not take long: samples wait
// in a queue meanwhile, and those that find it full are dropped.
uint8_t onSample(const aPacket* packet, void* ref) {
  Samples* samples = static_cast<Samples*>(ref);
  uint64_t timestamp = 0;
  uint32_t value = 0;
  if (Link::getStreamSample(packet, &timestamp, &value, nullptr) != aErrNone) return 0;
  {
    std::lock_guard<std::mutex> guard(samples->lock);
    samples->values.push_back(Sample{timestamp, int32_t(value)});
  }
  samples->arrived.notify_one();
  return 0;  // ignored
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the module, so it outlives the link's callback thread.
  Samples samples;
  Module module(2, uint8_t(0));
  if (!example::connect(module, argc, argv)) return 1;
  SystemClass system;
  system.init(&module, 0);

  aErr err = system.registerOptionCallback(kTemperatureOption, true, onSample, &samples);
  if (err != aErrNone) {
    fprintf(stderr, "cannot stream the temperature: %s\n", aError_GetErrorDescription(err));
    return 1;
  }
  bool enough;
  {
    std::unique_lock<std::mutex> guard(samples.lock);
    enough = samples.arrived.wait_for(guard, std::chrono::seconds(10),
                                      [&samples] { return samples.values.size() >= kWanted; });
    for (size_t i = 0; i < samples.values.size() && i < kWanted; ++i)
      printf("sample %zu: %.3f degrees C at %llu us\n", i + 1, samples.values[i].millidegrees / 1000.0,
             static_cast<unsigned long long>(samples.values[i].timestamp));
  }
  // While the value streams, a get answers from the last sample without
  // asking the device; aErrStreamStale says that sample was already read.
  int32_t kept = 0;
  err = system.getTemperature(&kept);
  if (err == aErrNone || err == aErrStreamStale)
    printf("kept value: %.3f degrees C (%s)\n", kept / 1000.0, err == aErrNone ? "fresh" : "already read");

  // Ends the device's stream and the callbacks.
  err = system.registerOptionCallback(kTemperatureOption, false, onSample, &samples);
  if (err != aErrNone) fprintf(stderr, "ending the stream: %s\n", aError_GetErrorDescription(err));
  if (!enough) {
    fprintf(stderr, "only %zu samples arrived\n", samples.values.size());
    return 1;
  }
  return err == aErrNone ? 0 : 1;
}
