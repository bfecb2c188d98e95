/*
 * Cuts pieces of a byte stream at line feeds, carrying the unfinished end in partial from one call
 * to the next.
 */
#include "line_assembler.h"

#include <cstring>

void feedLines(sLineAssembler& a, const char* data, size_t n, std::vector<std::string>& lines) {
  const char* end = data + n;
  while (data < end) {
    const char* nl =
        static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    if (nl == nullptr) {
      a.partial.append(data, end);
      return;
    }
    a.partial.append(data, nl);
    lines.push_back(std::move(a.partial));
    // A moved-from string has an unspecified value, so the next line needs this clear.
    a.partial.clear();
    data = nl + 1;
  }
}

bool takePartial(sLineAssembler& a, std::vector<std::string>& lines) {
  if (a.partial.empty()) return false;
  lines.push_back(std::move(a.partial));
  a.partial.clear();
  return true;
}
