/*
 * Hands both pointers to strcmp as text; neither may be null.
 */
#include "v_strcmp.h"

#include <cstring>

int v_strcmp(const void* s1, const void* s2) {
  return std::strcmp(static_cast<const char*>(s1), static_cast<const char*>(s2));
}
