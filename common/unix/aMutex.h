// Named non-recursive mutex.
#pragma once
#include "aErr.h"

struct aMutex;

aMutex* aMutex_Create(const char* name);
const char* aMutex_Identifier(aMutex* mutex);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);
// Takes the handle's address so that it can free the mutex and set the handle to null.
aErr aMutex_Destroy(aMutex** mutex);
