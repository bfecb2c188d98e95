/*
 * Turns fed bytes into queued match lines: the matcher skips runs without the text, the scanner
 * numbers lines, and each candidate line is tested alone. After each feed(), scan() is repeated
 * until it returns true. ending() comes last, since it depends on count_.
 */
#include "report_block.h"

#include "format.h"
#include "matcher.h"

ReportBlock::ReportBlock(std::string_view text, std::string_view path, const sOccurrence* start)
    : text_(text),
      path_(path),
      matcher_({std::string(text)}),
      scanner_(start != nullptr ? start->offset : 0, start != nullptr ? start->line : 0) {}

std::string ReportBlock::header() const { return reportHeader(text_, path_); }

bool ReportBlock::scan(OutputQueue& q, size_t limit) {
  // The lines without the text are passed over in one search, as in the
  // watch loop.
  Line l;
  while (q.size() < limit) {
    std::string_view run = scanner_.wholeLines();
    if (!run.empty()) scanner_.skip(matcher_.firstMatchingLine(run));
    if (!scanner_.next(l)) return true;
    if (containsString(l.text, l.len, text_.data(), text_.size()) == 1) {
      if (lineTextShown())
        appendMatchLineWithText(q.tail(), path_, l.number, text_, std::string_view(l.text, l.len));
      else
        appendMatchLine(q.tail(), path_, l.number, text_);
      ++count_;
    }
  }
  // The limit ended the loop; this is still true when the last line taken also ended the block.
  return scanner_.drained();
}

std::string ReportBlock::ending() const {
  std::string e;
  if (count_ == 0) e.append(REPORT_NONE);
  e.append(REPORT_END);
  return e;
}
