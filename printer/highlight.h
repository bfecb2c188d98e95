// Colouring the watchers' output for a terminal: in a match line the path,
// the line number and the bracketed string; in a report header the
// requested string and the path.  Every other line is left as it is.
#pragma once

#include <cstddef>
#include <string>

// Where the parts of a match line "PATH: NNNNN [STRING]", or of one with
// the line's text "PATH: NNNNN [STRING] TEXT", lie.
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
// "] " follows the "[" (a string that holds "] " is read right only on a
// line without text).
bool parseMatchLine(const std::string& line, sMatchLine& m);

// The line (without its line feed) with ANSI colours, or unchanged when it
// is neither a match line nor a report header line.
std::string highlightLine(const std::string& line);

// A line as the window shows it in the user's language (i18n.h): the lines
// of a report block's header, and its "no occurrence" line, translated
// around their quoted parts; every other line, a match line above all, as
// it is.
std::string translateLine(const std::string& line);
