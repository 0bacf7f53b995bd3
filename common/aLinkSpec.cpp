/*
 * Allocates, copies and frees link specifiers on the heap; the caller owns each returned specifier
 * until aLinkSpec_Destroy frees it.
 */
#include "aLinkSpec.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type) {
  linkSpec* s = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (s) s->type = type;
  return s;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (!spec) return nullptr;
  linkSpec* s = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  // A plain byte copy suffices because the record holds no pointers; the port name is an inline
  // array.
  if (s) memcpy(s, spec, sizeof(linkSpec));
  return s;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  if (!spec || !*spec) return aErrParam;
  free(*spec);
  *spec = nullptr;
  return aErrNone;
}
