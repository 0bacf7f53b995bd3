// Joinable threads.
#pragma once
#include "aErr.h"

struct aThread;
typedef void* (*aThreadProc)(void* argument);

aThread* aThread_Create(aThreadProc procedure, void* argument);
// Waits for the thread to end, frees it and clears the handle; the join's result.
int aThread_Destroy(aThread** thread);
void aThread_Yield();
