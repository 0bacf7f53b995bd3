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

uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint8_t aVersion_GetPatch(void);
const char* aVersion_GetString(void);
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
bool aVersion_IsAtLeastCompare(uint8_t major1, uint8_t minor1, uint8_t patch1,
                               uint8_t major2, uint8_t minor2, uint8_t patch2);

bool aVersion_IsLegacyFormat(uint32_t packed);
uint32_t aVersion_ParseMajor(uint32_t packed);
uint32_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);
// "%d.%d.%d" into buffer; returns what snprintf reports.
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

bool aVersion_HasFeature(const char* name);
char* aVersion_GetFeatureList(void);
void aVersion_DestroyFeatureList(char** list);

aAPI_END
#ifdef __cplusplus
}
#endif
