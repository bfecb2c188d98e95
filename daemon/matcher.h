// The substring test and the matcher that tests lines against a whole set
// of strings.
//
// The matcher gives exactly the answers of containsString for each of its
// patterns, and finds them at a cost that grows with the text, not with
// the number of patterns: a run of lines is searched for all patterns at
// once (one multi-pattern search, Hyperscan's literal matcher), and only a
// line in which some pattern occurs is looked at more closely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Expressions;

// 1 when the pattern s (slen bytes) occurs in the text o (olen bytes) at
// some position, the end included; else 0.  Bytes are compared exactly;
// NUL bytes are ordinary bytes.  The empty pattern occurs in every text,
// and every text contains itself.
int containsString(const char* o, size_t olen, const char* s, size_t slen);

// Tests lines against a fixed list of patterns and tells which occur.
class Matcher {
 public:
  Matcher();
  // The patterns in the order in which their matches are to be reported.
  explicit Matcher(std::vector<std::string> patterns);
  // The literals as above, then the patterns of the keys (pattern.h,
  // expressions.h), numbered after the literals in their order.
  Matcher(std::vector<std::string> patterns, const std::vector<std::string>& keys);
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  // Fills hits with the indices of the patterns that occur in line
  // (containsString), in ascending order (hits is emptied first).
  void matches(std::string_view line, std::vector<uint32_t>& hits) const;
  // The offset in text of the first of its lines in which some pattern
  // occurs, text.size() when there is none.  The lines of text are its
  // pieces between line feeds (the line feed ending each; a last piece
  // without one counts as a line too, an empty text has none); the offset
  // is where that line begins.  matches() finds at least one pattern in
  // the line there.
  size_t firstMatchingLine(std::string_view text) const;

  size_t size() const { return patterns_.size() + shown_.size(); }
  bool empty() const { return size() == 0; }
  // What the match line shows for index i: a literal as it is, a pattern
  // as shownPattern shows it.
  const std::string& pattern(size_t i) const {
    return i < patterns_.size() ? patterns_[i] : shown_[i - patterns_.size()];
  }

 private:
  struct Engine;  // the multi-pattern search; its definition is the matcher's own
  size_t firstLiteralLine(std::string_view text) const;

  std::vector<std::string> patterns_;
  std::vector<uint32_t> everywhere_;    // the empty patterns: they occur in every line
  std::vector<uint32_t> withLf_;        // patterns with a line feed: they occur in no line
  std::vector<uint32_t> searched_;      // the others, the ones searched for
  std::unique_ptr<Engine> engine_;      // the search for more than one; null: none, or no engine
  std::vector<std::string> shown_;      // the patterns after the literals, as shown
  std::unique_ptr<Expressions> exprs_;  // their search; null: none
};
