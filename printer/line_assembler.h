// Cutting a byte stream into whole lines, so that output goes out a whole
// line at a time whatever the pieces in which it was read.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

// The most bytes of a line (its line feed not counted) that the printer
// shows from the fallback file.  A watcher writes a line of at most
// PIPE_BUF bytes with its line feed, so none of theirs is ever cut; a
// longer line (bytes that no watcher wrote) is shown as its first bytes,
// up to this many and never ending inside a UTF-8 sequence, followed by
// the watchers' cut mark, kLineTextCut (common/line_text.h).
inline constexpr size_t kShownLineMax = PIPE_BUF;

struct sLineAssembler {
  std::string partial;  // bytes after the last line feed; "" when none
  size_t cap = 0;       // a line longer than this is cut (0: lines are never cut)
  bool cut = false;     // partial has been cut: what follows up to the line feed is left out
};

// Appends the complete lines that data[0, n) finishes to lines (each
// without its line feed; cut ones with their mark) and keeps what follows
// the last line feed, so that memory stays within the cap.
void feedLines(sLineAssembler& a, const char* data, size_t n, std::vector<std::string>& lines);

// Takes out the unfinished line, if any (true), as a line of its own.
bool takePartial(sLineAssembler& a, std::vector<std::string>& lines);
