// Fuzz target: settings file parsing, the getters, and the promises that an
// entry Add accepts reads back unchanged after a save, and that a save keeps
// the lines too long to be entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzScratchFile.h"
#include "KeyValueStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzScratchFile input("settings-in");
  static FuzzScratchFile output("settings-out");
  if (!input.Set(data, size)) return 0;

  KeyValueStore kv(input.Path());
  KeyValueStore probe = kv;
  for (const auto& e : kv.Entries()) {
    probe.GetInt(e.first.c_str(), 0);
    probe.GetHex(e.first.c_str(), 0);
    probe.GetBOOL(e.first.c_str(), false);
    probe.GetDouble(e.first.c_str(), 0);
    probe.GetString(e.first.c_str(), nullptr);
  }

  // Key and value made from the input: whatever Add accepts must survive.
  size_t split = size ? data[0] % (size + 1) : 0;
  std::string key(reinterpret_cast<const char*>(data), split);
  std::string value(reinterpret_cast<const char*>(data) + split, size - split);
  key = key.c_str();  // the reader stops at a NUL byte; so does a C string key
  value = value.c_str();
  KeyValueStore fresh;
  bool accepted = fresh.Add(key.c_str(), value.c_str());
  if (accepted != KeyValueStore::IsStorable(key, value)) abort();
  if (accepted) {
    if (!fresh.Save(output.Path())) return 0;
    KeyValueStore back(output.Path());
    const char* got = back[key.c_str()];
    if (!got || value != got) abort();
  }

  // Entries the loader produced and that are storable survive a save too.
  kv.Save(output.Path());
  KeyValueStore again(output.Path());
  for (const auto& e : kv.Entries()) {
    if (!KeyValueStore::IsStorable(e.first, e.second)) continue;
    const char* got = again[e.first.c_str()];
    if (!got || e.second != got) abort();
  }
  // The reader stops a line's text at a NUL byte, so only text without one
  // comes back byte for byte.
  if ((size == 0 || !memchr(data, 0, size)) && again.KeptLines() != kv.KeptLines()) abort();
  return 0;
}
