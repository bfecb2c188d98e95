// A watched pattern: a text with flags (PATTERN_REGEX, PATTERN_IGNORE_CASE,
// protocol.h), as the overseer's registry and a watcher keep it, and as
// match lines, the status listing and report headers show it.
//
// A pattern is held as its key: the flags byte (never 0), then the text.
// Keys sort (strcmp) by flags first, then by the text's bytes, so that
// the patterns of one file come in this order, after its literals: the
// case-insensitive literals, the expressions, the case-insensitive
// expressions, each in byte order of their text.  A literal without flags
// is no pattern: it stays the plain text it has always been.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol.h"

// The key of text with flags (not 0).
inline std::string patternKey(unsigned flags, std::string_view text) {
  std::string k(1, static_cast<char>(flags & (PATTERN_REGEX | PATTERN_IGNORE_CASE)));
  k.append(text);
  return k;
}
inline unsigned keyFlags(std::string_view key) {
  return key.empty() ? 0 : static_cast<unsigned char>(key[0]);
}
inline std::string_view keyText(std::string_view key) { return key.empty() ? key : key.substr(1); }

// A pattern as a watcher is handed it (PIPE_STRING, and the strings given
// to a new watcher): a NUL, then its key.  No literal's begins with a NUL.
inline std::string handedPattern(std::string_view key) {
  std::string h(1, '\0');
  h.append(key);
  return h;
}
// Whether a handed text is a pattern's; text is left as its key, or as the
// literal it is.
inline bool takeHanded(std::string_view& text) {
  if (text.size() < 2 || text[0] != '\0') return false;
  text.remove_prefix(1);
  return true;
}

// How a pattern is shown: an expression as /TEXT/, with -i as /TEXT/i; a
// case-insensitive literal as "TEXT"i.  The text is as given, unescaped.
inline std::string shownPattern(std::string_view key) {
  unsigned f = keyFlags(key);
  std::string_view t = keyText(key);
  std::string s;
  if ((f & PATTERN_REGEX) != 0) {
    s = "/";
    s.append(t);
    s += (f & PATTERN_IGNORE_CASE) != 0 ? "/i" : "/";
  } else {
    s = "\"";
    s.append(t);
    s += "\"i";
  }
  return s;
}

// What a shown string says: the text and flags that shownPattern made it
// from, or the literal itself (flags 0) when it is of none of its forms.
// (A literal that has one of those forms reads as that pattern.)
inline unsigned readShown(std::string_view shown, std::string_view& text) {
  size_t n = shown.size();
  if (n >= 3 && shown.front() == '/' && shown.back() == '/') {
    text = shown.substr(1, n - 2);
    return PATTERN_REGEX;
  }
  if (n >= 4 && shown.front() == '/' && shown.substr(n - 2) == "/i") {
    text = shown.substr(1, n - 3);
    return PATTERN_REGEX | PATTERN_IGNORE_CASE;
  }
  if (n >= 3 && shown.front() == '"' && shown.substr(n - 2) == "\"i") {
    text = shown.substr(1, n - 3);
    return PATTERN_IGNORE_CASE;
  }
  text = shown;
  return 0;
}

// The offset of the first byte of text that does not begin a valid UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF
// refused), or npos when the whole text is valid.
inline size_t invalidUtf8At(std::string_view text) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  for (size_t i = 0; i < text.size();) {
    unsigned c = b(i);
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xc2 && c <= 0xdf) ? 2
                 : (c >= 0xe0 && c <= 0xef) ? 3
                 : (c >= 0xf0 && c <= 0xf4) ? 4
                                            : 0;
    if (len == 0 || i + len > text.size()) return i;
    for (size_t k = 1; k < len; ++k)
      if ((b(i + k) & 0xc0) != 0x80) return i;
    if (len == 3 && ((c == 0xe0 && b(i + 1) < 0xa0) || (c == 0xed && b(i + 1) > 0x9f))) return i;
    if (len == 4 && ((c == 0xf0 && b(i + 1) < 0x90) || (c == 0xf4 && b(i + 1) > 0x8f))) return i;
    i += len;
  }
  return std::string_view::npos;
}
