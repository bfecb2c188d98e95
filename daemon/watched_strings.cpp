/*
 * Adding and removing cut and copy the given text the same way before searching the list with
 * v_strcmp, so the same input finds the same entry. The list holds malloc'd copies, which removing
 * and clearing release with free.
 */
#include "watched_strings.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "v_strcmp.h"

std::string_view dropTrailingLineFeed(std::string_view text) {
  // Only one goes: "a\n\n" becomes "a\n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// An owned NUL-terminated copy; a text ends at its first NUL byte, as every
// text of the system does in memory.
static char* copyText(std::string_view text) {
  // The view need not end in a NUL, so its size bounds the search: "a\0b" gives len 1 and a
  // two-byte copy.
  size_t len = strnlen(text.data(), text.size());
  char* c = static_cast<char*>(std::malloc(len + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, text.data(), len);
  c[len] = '\0';
  return c;
}

int addString(PLL strings, std::string_view text) {
  char* c = copyText(dropTrailingLineFeed(text));
  if (c == nullptr) return 0;
  // On success the list owns c; otherwise it is still ours to free.
  if (PLL_insert(strings, c, v_strcmp)) return 1;
  std::free(c);
  return 0;
}

int remString(PLL strings, std::string_view text) {
  char* key = copyText(dropTrailingLineFeed(text));
  if (key == nullptr) return 0;
  void* found = PLL_remove(strings, key, v_strcmp);
  std::free(key);
  std::free(found);
  return found != nullptr ? 1 : 0;
}

std::vector<std::string> patternsOf(PLL strings) {
  std::vector<std::string> patterns;
  patterns.reserve(static_cast<size_t>(strings->size));
  for (PNode n = strings->head; n != nullptr; n = n->next)
    patterns.emplace_back(static_cast<const char*>(n->data));
  return patterns;
}

// The matcher is built from copies, so later changes to the list need a new one.
Matcher matcherFor(PLL strings) { return Matcher(patternsOf(strings)); }

void clearStrings(PLL strings) {
  while (strings->size > 0) std::free(PLL_pop(strings));
}
