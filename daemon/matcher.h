// The substring test and the matcher that tests a line against a whole set
// of strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// 1 when the pattern s (slen bytes) occurs in the text o (olen bytes) at
// some position, the end included; else 0.  Bytes are compared exactly;
// NUL bytes are ordinary bytes.  The empty pattern occurs in every text,
// and every text contains itself.
int containsString(const char* o, size_t olen, const char* s, size_t slen);

// Tests lines against a fixed list of patterns and tells which occur.
class Matcher {
 public:
  Matcher() = default;
  // The patterns in the order in which their matches are to be reported.
  explicit Matcher(std::vector<std::string> patterns);

  // Fills hits with the indices of the patterns that occur in line, in
  // ascending order (hits is emptied first).
  void matches(std::string_view line, std::vector<uint32_t>& hits) const;

  size_t size() const { return patterns_.size(); }
  bool empty() const { return patterns_.empty(); }
  const std::string& pattern(size_t i) const { return patterns_[i]; }

 private:
  std::vector<std::string> patterns_;
};
