/*
 * Wraps a pthread mutex with default attributes plus a fixed-size name. Each pthread error code it
 * expects maps to an aErr, and any other code maps to aErrUnknown.
 */
#include "aMutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#define aMUTEX_NAME_MAX 255

struct aMutex {
  pthread_mutex_t mutex;
  char name[aMUTEX_NAME_MAX + 1];
};

aMutex* aMutex_Create(const char* name) {
  // A name longer than 255 characters makes creation fail rather than being cut short.
  if (name && strlen(name) > aMUTEX_NAME_MAX) return nullptr;
  // calloc zero-fills the record, so the name buffer is terminated whether or not a name is copied
  // in.
  aMutex* m = static_cast<aMutex*>(calloc(1, sizeof(aMutex)));
  if (!m) return nullptr;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    free(m);
    return nullptr;
  }
  if (name) strcpy(m->name, name);
  return m;
}

const char* aMutex_Identifier(aMutex* m) { return m ? m->name : nullptr; }

aErr aMutex_Lock(aMutex* m) {
  if (!m) return aErrParam;
  switch (pthread_mutex_lock(&m->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EDEADLK: return aErrDuplicate;
    default: return aErrUnknown;
  }
}

aErr aMutex_TryLock(aMutex* m) {
  if (!m) return aErrParam;
  switch (pthread_mutex_trylock(&m->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EBUSY: return aErrBusy;
    default: return aErrUnknown;
  }
}

aErr aMutex_Unlock(aMutex* m) {
  if (!m) return aErrParam;
  switch (pthread_mutex_unlock(&m->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EPERM: return aErrPermission;
    default: return aErrUnknown;
  }
}

// The record is freed and the pointer cleared even when pthread_mutex_destroy fails; its mapped
// error is still returned.
aErr aMutex_Destroy(aMutex** mp) {
  if (!mp || !*mp) return aErrParam;
  aErr err;
  switch (pthread_mutex_destroy(&(*mp)->mutex)) {
    case 0: err = aErrNone; break;
    case EINVAL: err = aErrParam; break;
    case EBUSY: err = aErrBusy; break;
    case EAGAIN: err = aErrResource; break;
    default: err = aErrUnknown; break;
  }
  free(*mp);
  *mp = nullptr;
  return err;
}
