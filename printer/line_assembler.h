// Cutting a byte stream into whole lines, so that output goes out a whole
// line at a time whatever the pieces in which it was read.
#pragma once

#include <string>
#include <vector>

struct sLineAssembler {
  std::string partial;  // bytes after the last line feed; "" when none
};

// Appends the complete lines that data[0, n) finishes to lines (each
// without its line feed) and keeps what follows the last line feed.
void feedLines(sLineAssembler& a, const char* data, size_t n, std::vector<std::string>& lines);

// Takes out the unfinished line, if any (true), as a line of its own.
bool takePartial(sLineAssembler& a, std::vector<std::string>& lines);
