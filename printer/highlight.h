// Colouring the watchers' output for a terminal: in a match line the path,
// the line number and the bracketed string; in a report header the
// requested string and the path.  Every other line is left as it is.
#pragma once

#include <string>

// Where the parts of a match line "PATH: NNNNN [STRING]" lie.
struct sMatchLine {
  size_t pathEnd = 0;      // the path is line[0, pathEnd)
  size_t numberBegin = 0;  // the number (without its padding) is
  size_t numberEnd = 0;    //   line[numberBegin, numberEnd)
  size_t bracket = 0;      // "[STRING]" is line[bracket, end of line)
};

// True when line (without its line feed) has the shape of a match line:
// a non-empty path, ": ", a decimal number right-aligned in five columns
// (more digits take more), " [", the string and a final "]".  The first
// place from the left that fits is taken (a path may hold ": " itself).
bool parseMatchLine(const std::string& line, sMatchLine& m);

// The line (without its line feed) with ANSI colours, or unchanged when it
// is neither a match line nor a report header line.
std::string highlightLine(const std::string& line);
