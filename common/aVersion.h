// Library version and the packed 32-bit version format devices report.
#pragma once
#include "aExport.h"
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

// aVERSION_MAJOR, _MINOR, _PATCH and VT_VERSION come from the project version.
#include "aVersionConfig.h"

#define aVERSION_PHASE "."

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

// None of these blocks, and any thread may call them. They cannot fail.

// This library's version numbers.
uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint8_t aVersion_GetPatch(void);
// This library's version as text ("2.12.3"), in static storage the library
// owns (never free it).
const char* aVersion_GetString(void);
// Whether this library is at least major.minor.patch.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
// Whether version 1 is at least version 2.
bool aVersion_IsAtLeastCompare(uint8_t major1, uint8_t minor1, uint8_t patch1,
                               uint8_t major2, uint8_t minor2, uint8_t patch2);

// A device's packed version: before 2.15 major in bits 28-31, minor in bits
// 24-27 and patch in bits 0-23 (the legacy format); from 2.15 on a mark in
// bits 24-31, major in 16-23, minor in 8-15, patch in 0-7.

// Whether packed is in the legacy format.
bool aVersion_IsLegacyFormat(uint32_t packed);
uint32_t aVersion_ParseMajor(uint32_t packed);
uint32_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);
// "%d.%d.%d" into the caller's buffer of size bytes (cut short and
// terminated when it does not fit); returns what snprintf reports, the
// length the whole text needs.
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);
// The packed form of a version, in the format a device of that version uses.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// Whether the library has the named feature (null: false).
bool aVersion_HasFeature(const char* name);
// The features as "name - description" text, which belongs to the caller
// (aVersion_DestroyFeatureList); null when memory runs out.
char* aVersion_GetFeatureList(void);
// Frees *list and sets it to null; nothing for a null list.
void aVersion_DestroyFeatureList(char** list);

aAPI_END
#ifdef __cplusplus
}
#endif
