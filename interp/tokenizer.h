// Splitting one command line into words.
#pragma once

#include <string>
#include <vector>

// Splits line into words.  Blanks (space, tab) separate words outside double
// quotes; a double-quoted part keeps its blanks and may be empty ("" is an
// empty word); quoted and unquoted parts that touch make one word.  Inside
// and outside quotes a backslash starts an escape: \n line feed, \t tab,
// \\ backslash, \" double quote.  Returns true with the words (none for a
// blank line), or false with a message in the user's language in err (an
// unterminated quote, an unknown escape, a backslash at the end of the
// line).
bool tokenizeLine(const std::string& line, std::vector<std::string>& words, std::string& err);
