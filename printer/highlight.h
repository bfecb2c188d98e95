// Colouring the watchers' output for a terminal: in a match line the path,
// the line number and the bracketed string; in a report header the
// requested string and the path.  Every other line is left as it is.
#pragma once

#include <cstddef>
#include <string>

#include "match_lines.h"

// The line (without its line feed) with ANSI colours, or unchanged when it
// is neither a match line nor a report header line.
std::string highlightLine(const std::string& line);

// A line as the window shows it in the user's language (i18n.h): the lines
// of a report block's header, and its "no occurrence" line, translated
// around their quoted parts; every other line, a match line above all, as
// it is.
std::string translateLine(const std::string& line);
