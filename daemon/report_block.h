// One recent-occurrence report block, built as the file's bytes from the
// starting record on come in.
//
// The block: the header, one match line per complete line that contains
// the requested text (numbered as the watch loop numbers it), or
// kReportNone when none does, and kReportEnd.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "history.h"
#include "matcher.h"
#include "output_queue.h"
#include "scanner.h"

class ReportBlock {
 public:
  // For the requested text (kept as received; a pattern's as handed over,
  // a NUL and its key: protocol.h), the watched path and the starting
  // record (null: none; no line is then scanned).
  ReportBlock(std::string_view text, std::string_view path, const sOccurrence* start);

  std::string header() const;
  // Goes on in another file (one that took the path's place), from the
  // record `from` of that file on, numbered as its record says.
  void restart(const sOccurrence& from) { scanner_ = LineScanner(from.offset, from.line); }
  // Hands over the next n bytes of the file from the starting record's
  // offset on; they must stay in place until scan() has returned true.
  void feed(const char* data, size_t n) { scanner_.feed(data, n); }
  void gap(int64_t n) { scanner_.gap(n); }  // the next n bytes are a hole
  // Queues the match lines of the complete lines fed, while q holds less
  // than limit bytes; true once every fed byte is used.
  bool scan(OutputQueue& q, size_t limit);
  std::string ending() const;  // what closes the block

 private:
  std::string text_;            // the requested text, as match lines show it
  bool pattern_;                // it is a pattern's
  std::string path_;            // the watched path, as in every match line
  Matcher matcher_;             // for the text alone
  LineScanner scanner_;         // numbering from the starting record on
  size_t count_ = 0;            // match lines queued so far
  std::vector<uint32_t> hits_;  // a pattern's matches in one line
};
