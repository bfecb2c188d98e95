// The watched patterns' engine: case-insensitive literals and regular
// expressions (pattern.h), matched in one search for all of them.
//
// The dialect is the one Hyperscan compiles: PCRE syntax without
// back-references, in UTF-8 mode, never matching the empty string.  With
// -i an expression folds case as Hyperscan's caseless UTF-8 mode does
// (Unicode simple case folding: é and É, σ and Σ), a literal folds the
// ASCII letters alone (as Hyperscan's literal matcher does; other bytes
// are compared exactly).  ^ and $ are the line's start and end.  Without
// Hyperscan the same is made with PCRE2 and its JIT, with a match limit:
// a line that reaches it counts as no match for that expression, and the
// watcher says so once per expression on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Why the engine refuses the pattern (flags, text; text the field's whole
// bytes, NULs included) as an answer text, or the empty string when it is
// accepted.  A case-insensitive literal is always accepted.
std::string patternRefusal(unsigned flags, std::string_view text);

class Expressions {
 public:
  // The patterns by their keys (pattern.h), in the order of their ids
  // (0, 1, ...).  Each must have been accepted by patternRefusal.
  explicit Expressions(const std::vector<std::string>& keys);
  ~Expressions();
  Expressions(const Expressions&) = delete;
  Expressions& operator=(const Expressions&) = delete;

  // Appends to hits, ascending, base + id of every pattern that matches line.
  void collect(std::string_view line, uint32_t base, std::vector<uint32_t>& hits) const;
  // The offset of the first line of text (its pieces between line feeds)
  // that some pattern matches, or text.size() when none does.
  size_t firstMatchingLine(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
