// The benchmark's workload: lines of a fixed width, a share of which
// contain one of K watched strings, generated from a seed so that every
// system sees the same bytes.
//
// Filler bytes are lower-case letters, digits and a few separators; every
// watched string holds at least one upper-case letter, no blank, and none
// contains another.  A matching line holds its string between two blanks.
// So a line contains a watched string exactly when it was made to, and then
// exactly that one: what a watcher must report is known without searching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kLineBytes = 100;  // every line, its line feed included

// splitmix64: small, fast, the same on every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next();
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

 private:
  uint64_t s_;
};

// k distinct watched strings of 8 to 16 bytes, none a substring of another.
std::vector<std::string> makeStrings(size_t k, uint64_t seed);

struct Workload {
  std::vector<std::string> strings;  // the watched strings
  std::string data;                  // lines * kLineBytes bytes
  std::vector<int32_t> match;        // per line: index of the string it holds, -1: none
  size_t matching = 0;               // lines that hold a string
  size_t lines() const { return match.size(); }
  std::string_view line(size_t i) const { return {data.data() + i * kLineBytes, kLineBytes}; }
};

// lines lines, each matching with probability share (the last one always
// matches, so that the last expected report is the end of the run).
Workload makeWorkload(size_t lines, size_t k, double share, uint64_t seed);

// A line, unique by n, that holds s: used to see that a watcher is watching
// before anything is timed.
std::string probeLine(std::string_view s, size_t n);
