// The scanner's walk of a text in memory, for the micro-benchmarks: the
// next line that holds a pattern, then the patterns in it.
#pragma once

#include <string_view>
#include <vector>

#include "matcher.h"

// The lines of text in which m finds a pattern.
inline size_t walk(const Matcher& m, std::string_view text) {
  std::vector<uint32_t> hits;
  size_t found = 0;
  for (size_t at = 0; at < text.size();) {
    at += m.firstMatchingLine(text.substr(at));
    if (at >= text.size()) break;
    size_t lf = text.find('\n', at);
    m.matches(text.substr(at, lf - at), hits);
    found += hits.empty() ? 0 : 1;
    at = lf + 1;
  }
  return found;
}
