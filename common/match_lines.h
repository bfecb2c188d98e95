// The match line, the one line a watcher writes for each line that holds
// one of its strings: "PATH: NNNNN [STRING]\n" ("%s: %5d [%s]\n"), or with
// the line's text "PATH: NNNNN [STRING] TEXT\n".  STRING is a literal as
// given, or a pattern as pattern.h shows it (/TEXT/, /TEXT/i, "TEXT"i).
// The watcher writes it here, and the printer reads it back here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the match line for path, line number and string s.
void appendMatchLine(std::string& out, std::string_view path, int64_t number, std::string_view s);
// The same line with the matched line's text, escaped and cut as
// line_text.h says.
void appendMatchLineWithText(std::string& out, std::string_view path, int64_t number,
                             std::string_view s, std::string_view text);

// Where the parts of a match line lie.
struct sMatchLine {
  size_t pathEnd = 0;               // the path is line[0, pathEnd)
  size_t numberBegin = 0;           // the number (without its padding) is
  size_t numberEnd = 0;             //   line[numberBegin, numberEnd)
  size_t bracket = 0;               // "[STRING]" is line[bracket, close]
  size_t close = 0;                 // the "]" that closes the string
  size_t text = std::string::npos;  // TEXT is line[text, end of line); npos: no text
};

// True when line (without its line feed) has the shape of a match line:
// a non-empty path, ": ", a decimal number right-aligned in five columns
// (more digits take more), " [", the string and "]", then the end of the
// line or " " and the text.  The first place from the left that fits is
// taken (a path may hold ": " itself).  The string ends at its first "] "
// (so a text that holds "] " stays text), or at the final "]" when no
// "] " follows the "[".  A string that holds "] " is read right only
// where it is known (parseMatchLineOf).
bool parseMatchLine(std::string_view line, sMatchLine& m);

// True when line (without its line feed) is a match line of this path
// and this string, as a report block lists them; the path and the string
// are known, so either may hold "] " or ": " and is still read right.
bool parseMatchLineOf(std::string_view line, std::string_view path, std::string_view s,
                      sMatchLine& m);

// The parts of a parsed match line: the path, the number's digits, the
// string between the brackets and the text as written (escaped; empty
// when there is none).
inline std::string_view matchPath(std::string_view line, const sMatchLine& m) {
  return line.substr(0, m.pathEnd);
}
inline std::string_view matchNumber(std::string_view line, const sMatchLine& m) {
  return line.substr(m.numberBegin, m.numberEnd - m.numberBegin);
}
inline std::string_view matchString(std::string_view line, const sMatchLine& m) {
  return line.substr(m.bracket + 1, m.close - m.bracket - 1);
}
inline std::string_view matchText(std::string_view line, const sMatchLine& m) {
  return m.text == std::string::npos ? std::string_view() : line.substr(m.text);
}
