// Model codes of the family's modules and their display names.
#pragma once
#include "aExport.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

// Display name of a model code; "Unknown" for codes not in the table. The
// text is static and the library's (never free it); any thread, no blocking.
const char* aDefs_GetModelName(uint32_t model);

aAPI_END
#ifdef __cplusplus
}
#endif
