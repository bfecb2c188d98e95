/*
 * Turns the file bytes fed to it into the text of one report block. The caller alternates feed and
 * scan, emptying the queue whenever scan returns false; restart replaces only the scanner, so the
 * match count runs on across files until ending reads it.
 */
#include "report_block.h"

#include "format.h"
#include "matcher.h"
#include "pattern.h"

namespace {

// A lone NUL (size 1) has no key after it and counts as plain text.
bool isPattern(std::string_view text) { return text.size() >= 2 && text[0] == '\0'; }

Matcher matcherOf(std::string_view text) {
  if (isPattern(text)) return Matcher({}, {std::string(text.substr(1))});
  return Matcher({std::string(text)});
}

}  // namespace

ReportBlock::ReportBlock(std::string_view text, std::string_view path, const sOccurrence* start)
    : text_(isPattern(text) ? shownPattern(text.substr(1)) : std::string(text)),
      pattern_(isPattern(text)),
      path_(path),
      matcher_(matcherOf(text)),
      scanner_(start != nullptr ? start->offset : 0, start != nullptr ? start->line : 0) {}

std::string ReportBlock::header() const { return reportHeader(text_, path_); }

bool ReportBlock::scan(OutputQueue& q, size_t limit) {
  // The lines without the text are passed over in one search, as in the
  // watch loop.
  Line l;
  while (q.size() < limit) {
    std::string_view run = scanner_.wholeLines();
    // Without a match the whole run is skipped, leaving at most an unfinished line for next().
    if (!run.empty()) scanner_.skip(matcher_.firstMatchingLine(run));
    if (!scanner_.next(l)) return true;
    bool hit;
    if (pattern_) {
      matcher_.matches(std::string_view(l.text, l.len), hits_);
      hit = !hits_.empty();
    } else {
      // Plain text only: a pattern's text_ is its shown form, not what is matched.
      hit = containsString(l.text, l.len, text_.data(), text_.size()) == 1;
    }
    if (hit) {
      if (lineTextShown())
        appendMatchLineWithText(q.tail(), path_, l.number, text_, std::string_view(l.text, l.len));
      else
        appendMatchLine(q.tail(), path_, l.number, text_);
      ++count_;
    }
  }
  // The queue is full: false while fed bytes remain, so the caller must not refill its buffer yet.
  return scanner_.drained();
}

std::string ReportBlock::ending() const {
  std::string e;
  if (count_ == 0) e.append(kReportNone);
  e.append(kReportEnd);
  return e;
}
