/*
 * Reports this library's version and reads versions packed in 32 bits in two layouts. A legacy
 * value keeps major and minor in the top two nibbles and patch in the low 24 bits; a newer one
 * starts with a mark byte whose nibbles read as 2.15, then a byte each for major, minor and patch.
 * aVersion_IsLegacyFormat picks the layout, and the Parse functions follow it.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* kFeatureName = "VERSION";
constexpr const char* kFeatureDescription = "Version Query API";
constexpr uint32_t kCurrentMark = 0x2F;  // reads as 2.15 in the legacy layout
}  // namespace

uint8_t aVersion_GetMajor() { return aVERSION_MAJOR; }
uint8_t aVersion_GetMinor() { return aVERSION_MINOR; }
uint8_t aVersion_GetPatch() { return aVERSION_PATCH; }

const char* aVersion_GetString() {
  // Built on the first call; every later call returns the same buffer, which holds at most 14
  // characters.
  static const char* text = [] {
    static char buf[15];
    snprintf(buf, sizeof buf, "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE, aVERSION_PATCH);
    return buf;
  }();
  return text;
}

bool aVersion_IsAtLeastCompare(uint8_t major1, uint8_t minor1, uint8_t patch1,
                               uint8_t major2, uint8_t minor2, uint8_t patch2) {
  // The first part that differs decides; when all three are equal, the result is true.
  if (major1 != major2) return major1 > major2;
  if (minor1 != minor2) return minor1 > minor2;
  return patch1 >= patch2;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
  return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor, patch);
}

bool aVersion_IsLegacyFormat(uint32_t packed) {
  uint8_t major = packed >> 28;
  uint8_t minor = (packed >> 24) & 0x0F;
  // Legacy when the top nibbles read below 2.15; patch 0 against 255 makes 2.15 itself fail.
  // Pack(1,3,7) = 0x13000007 is legacy; Pack(2,15,5) = 0x2F020F05 reads as 2.15 and is not.
  return aVersion_IsAtLeastCompare(2, 15, 0, major, minor, 255);
}

uint32_t aVersion_ParseMajor(uint32_t packed) {
  return aVersion_IsLegacyFormat(packed) ? packed >> 28 : (packed >> 16) & 0xFF;
}

uint32_t aVersion_ParseMinor(uint32_t packed) {
  return aVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0x0F : (packed >> 8) & 0xFF;
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
  return aVersion_IsLegacyFormat(packed) ? packed & 0x00FFFFFF : packed & 0xFF;
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
  return snprintf(buffer, size, "%d.%d.%d", static_cast<int>(aVersion_ParseMajor(packed)),
                  static_cast<int>(aVersion_ParseMinor(packed)), static_cast<int>(aVersion_ParsePatch(packed)));
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
  // From 2.15 up, the new layout is used, so any value packed here parses back through the same
  // layout.
  if (major > 2 || (major == 2 && minor > 14))
    return (kCurrentMark << 24) | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
  return (uint32_t(major & 0x0F) << 28) | (uint32_t(minor & 0x0F) << 24) | patch;
}

bool aVersion_HasFeature(const char* name) { return name && strcmp(name, kFeatureName) == 0; }

char* aVersion_GetFeatureList() {
  // The 3 is for " - " and the 1 for the NUL. The caller frees the list with
  // aVersion_DestroyFeatureList; it is null when memory runs out.
  size_t n = strlen(kFeatureName) + 3 + strlen(kFeatureDescription) + 1;
  char* list = static_cast<char*>(malloc(n));
  if (list) snprintf(list, n, "%s - %s", kFeatureName, kFeatureDescription);
  return list;
}

void aVersion_DestroyFeatureList(char** list) {
  if (!list) return;
  // The pointer is set to null, so a second call frees nothing.
  free(*list);
  *list = nullptr;
}
