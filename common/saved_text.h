// Reading the line-based formats of the saved files (the overseer's state,
// the watchers' positions and sheets): lines of words separated by one
// space, and texts given by their length, then their bytes and a line
// feed, so that any byte may be in a text.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

class SavedTextCursor {
 public:
  explicit SavedTextCursor(std::string_view t) : t_(t) {}
  bool done() const { return t_.empty(); }
  // The next line, without its line feed; false when none is whole.
  bool line(std::string_view& out) {
    size_t nl = t_.find('\n');
    if (nl == std::string_view::npos) return false;
    out = t_.substr(0, nl);
    t_.remove_prefix(nl + 1);
    return true;
  }
  // n bytes, then a line feed.
  bool bytes(size_t n, std::string& out) {
    if (t_.size() < n + 1 || t_[n] != '\n') return false;
    out.assign(t_.substr(0, n));
    t_.remove_prefix(n + 1);
    return true;
  }
  // Whether fewer than n bytes and a line feed are left: the text was cut.
  bool cutShort(size_t n) const { return t_.size() < n + 1; }

 private:
  std::string_view t_;
};

// The next word of words (up to a space), taken off it.
inline std::string_view takeWord(std::string_view& words) {
  size_t sp = words.find(' ');
  std::string_view w = words.substr(0, sp);
  words.remove_prefix(sp == std::string_view::npos ? words.size() : sp + 1);
  return w;
}

// Whether w is a whole number in base, into out.
template <typename T>
bool wholeNumber(std::string_view w, T& out, int base = 10) {
  if (w.empty()) return false;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out, base);
  return ec == std::errc() && p == w.data() + w.size();
}
