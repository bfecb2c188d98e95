#include "matcher.h"

#include <string.h>

#include <utility>

int containsString(const char* o, size_t olen, const char* s, size_t slen) {
  if (slen == 0) return 1;
  if (olen < slen) return 0;
  return memmem(o, olen, s, slen) != nullptr ? 1 : 0;
}

Matcher::Matcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

void Matcher::matches(std::string_view line, std::vector<uint32_t>& hits) const {
  hits.clear();
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const std::string& p = patterns_[i];
    if (containsString(line.data(), line.size(), p.data(), p.size()) == 1)
      hits.push_back(static_cast<uint32_t>(i));
  }
}
