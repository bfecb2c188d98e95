#include "scanner.h"

#include <algorithm>
#include <cstring>

LineScanner::LineScanner(int64_t offset, int64_t line)
    : lines_(line), lineStart_(offset), fed_(offset) {}

void LineScanner::feed(const char* data, size_t n) {
  cur_ = data;
  end_ = data + n;
  fed_ += static_cast<int64_t>(n);
}

void LineScanner::keep(const char* from, size_t n) {
  partial_.append(from, std::min(n, kMaxTestedLine - partial_.size()));
}

bool LineScanner::next(Line& out) {
  if (partialYielded_) {
    partial_.clear();
    partialYielded_ = false;
  }
  if (cur_ == end_) return false;
  const char* lf =
      static_cast<const char*>(std::memchr(cur_, '\n', static_cast<size_t>(end_ - cur_)));
  if (lf == nullptr) {
    keep(cur_, static_cast<size_t>(end_ - cur_));
    cur_ = end_;
    return false;
  }
  size_t n = static_cast<size_t>(lf - cur_);
  out.number = lines_ + 1;
  out.start = lineStart_;
  if (lineStart_ == consumed()) {
    // The whole line lies in this block: no copy.
    out.text = cur_;
    out.len = std::min(n, kMaxTestedLine);
  } else {
    // Its head came with earlier blocks.
    keep(cur_, n);
    out.text = partial_.data();
    out.len = partial_.size();
    partialYielded_ = true;
  }
  cur_ = lf + 1;
  ++lines_;
  lineStart_ = consumed();
  return true;
}

void LineScanner::count(const char* data, size_t n) {
  if (partialYielded_) {
    partial_.clear();
    partialYielded_ = false;
  }
  feed(data, n);
  const char* last = nullptr;
  int64_t found = 0;
  for (const char* p = data; p < end_;) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end_ - p)));
    if (lf == nullptr) break;
    ++found;
    last = lf;
    p = lf + 1;
  }
  if (last != nullptr) {
    lines_ += found;
    lineStart_ = fed_ - (end_ - (last + 1));
    partial_.clear();
    keep(last + 1, static_cast<size_t>(end_ - (last + 1)));
  } else {
    keep(data, n);
  }
  cur_ = end_;
}
