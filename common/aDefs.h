// Model codes of the family's modules and their display names.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Display name of a model code; "Unknown" for codes not in the table.
const char* aDefs_GetModelName(uint32_t model);

#ifdef __cplusplus
}
#endif
