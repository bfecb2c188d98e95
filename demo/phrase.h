// The phrase that each child of the demonstration writes into its FIFO.
#pragma once

#include <cstddef>

// Length in bytes of every phrase (the digit is always one byte).
inline constexpr int kPhraseLength = 55;

// Formats the phrase of child k into buf (size bytes): ASCII text but for
// the ordinal sign after "n", the single ISO-8859-1 byte 0xBA, ending in a
// line feed.  Returns the number of bytes to write (no terminating NUL),
// or -1 when buf is too small.
int formatPhrase(char* buf, std::size_t size, int k);
