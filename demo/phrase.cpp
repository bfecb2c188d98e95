/*
 * Formats one phrase, refusing a truncated one.
 */
#include "phrase.h"

#include <cstdio>

int formatPhrase(char* buf, std::size_t size, int k) {
  int n =
      std::snprintf(buf, size, "FRASE POLITICAMENTE CORRECTA, cortesia do processo n\xBA%d\n", k);
  // At n == size the terminating NUL has displaced the line feed.
  if (n < 0 || static_cast<std::size_t>(n) >= size) return -1;
  return n;
}
