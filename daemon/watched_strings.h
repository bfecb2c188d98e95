// The set of watched strings: a PLL of owned NUL-terminated texts in
// strictly ascending v_strcmp order, changed only by addString and
// remString.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"
#include "pll.h"

// The text with one trailing line feed, if it has one, taken off.
std::string_view dropTrailingLineFeed(std::string_view text);

// Adds a copy of text, less one trailing line feed, unless an equal string
// is watched already.  Returns 1 when added.
int addString(PLL strings, std::string_view text);
// Removes and frees the string equal to text less one trailing line feed.
// Returns 1 when one was removed.
int remString(PLL strings, std::string_view text);

// A copy of the strings, in the set's order.
std::vector<std::string> patternsOf(PLL strings);
// A matcher for the strings, reporting them in the set's order.
Matcher matcherFor(PLL strings);

// Frees every string and empties the set.
void clearStrings(PLL strings);
