/*
 * Wraps a POSIX thread, started with default attributes, in a heap record; Destroy joins the
 * thread before freeing the record.
 */
#include "aThread.h"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

struct aThread {
  pthread_t handle;
};

aThread* aThread_Create(aThreadProc procedure, void* argument) {
  if (!procedure) return nullptr;
  aThread* t = static_cast<aThread*>(calloc(1, sizeof(aThread)));
  if (!t) return nullptr;
  if (pthread_create(&t->handle, nullptr, procedure, argument) != 0) {
    free(t);
    return nullptr;
  }
  return t;
}

int aThread_Destroy(aThread** tp) {
  if (!tp || !*tp) return EINVAL;
  int r = pthread_join((*tp)->handle, nullptr);
  free(*tp);
  *tp = nullptr;
  return r;
}

// Sleeps about five microseconds to give up the processor.
void aThread_Yield() { usleep(5); }
