/*
 * Splits a file fed in blocks into numbered lines, copying only what crosses a block boundary.
 * feed() sets the block, next() or skip() moves cur_ through it, and an unfinished tail waits in
 * partial_ for its line feed. While such a head is pending, lineStart_ lies behind consumed();
 * otherwise the two are equal.
 */
#include "scanner.h"

#include <algorithm>
#include <cstring>

LineScanner::LineScanner(int64_t offset, int64_t line)
    : lines_(line), lineStart_(offset), fed_(offset) {}

size_t countLineFeeds(const char* p, size_t n) {
  // Sixteen bytes at a time: each lane of acc counts the line feeds at
  // its place, for at most 255 rounds before it is added up.
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  const Bytes lf = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                    '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  size_t count = 0;
  while (n >= sizeof(Bytes)) {
    Bytes acc = {};
    size_t rounds = std::min<size_t>(n / sizeof(Bytes), 255);
    for (size_t i = 0; i < rounds; ++i, p += sizeof(Bytes)) {
      Bytes b;
      std::memcpy(&b, p, sizeof b);
      acc -= reinterpret_cast<Bytes>(b == lf);  // an equal lane is all ones: -1
    }
    n -= rounds * sizeof(Bytes);
    for (size_t i = 0; i < sizeof(Bytes); ++i) count += acc[i];
  }
  // The tail under sixteen bytes: of n = 40, two rounds take 32 and this loop 8.
  for (; n > 0; --n) count += *p++ == '\n';
  return count;
}

void LineScanner::feed(const char* data, size_t n) {
  cur_ = data;
  end_ = data + n;
  fed_ += static_cast<int64_t>(n);
  const void* lf = memrchr(data, '\n', n);
  lastLf_ = lf != nullptr ? static_cast<const char*>(lf) + 1 : nullptr;
}

void LineScanner::forgetYielded() {
  if (partialYielded_) {
    partial_.clear();
    partialYielded_ = false;
  }
}

std::string_view LineScanner::wholeLines() const {
  if (lineStart_ != consumed() || lastLf_ == nullptr || cur_ >= lastLf_) return {};
  return {cur_, static_cast<size_t>(lastLf_ - cur_)};
}

bool LineScanner::rest() {
  forgetYielded();
  if (partial_.capacity() - partial_.size() < 4096) return false;
  partial_.shrink_to_fit();
  return true;
}

void LineScanner::skip(size_t n) {
  if (n == 0) return;
  forgetYielded();
  lines_ += static_cast<int64_t>(countLineFeeds(cur_, n));
  cur_ += n;
  lineStart_ = consumed();
}

void LineScanner::keep(const char* from, size_t n) {
  // partial_ never exceeds kMaxTestedLine, so the subtraction cannot wrap; once it is full,
  // further bytes add nothing.
  partial_.append(from, std::min(n, kMaxTestedLine - partial_.size()));
}

bool LineScanner::next(Line& out) {
  forgetYielded();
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
  // After "ab\ncd" fed from offset 0, lineStart_ is 3 and consumed() 5; a next block "e\n"
  // therefore takes the other branch and yields "cde".
  if (lineStart_ == consumed()) {
    // The whole line lies in this block: no copy.
    out.text = cur_;
    out.len = std::min(n, kMaxTestedLine);
  } else {
    // Its head came with earlier blocks.
    keep(cur_, n);
    out.text = partial_.data();
    out.len = partial_.size();
    // out.text points into partial_, so emptying it must wait for the next call.
    partialYielded_ = true;
  }
  cur_ = lf + 1;
  ++lines_;
  lineStart_ = consumed();
  return true;
}

void LineScanner::gap(int64_t n) {
  if (n <= 0) return;
  forgetYielded();
  size_t room = kMaxTestedLine - partial_.size();
  partial_.append(static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(room))), '\0');
  fed_ += n;
  // Null pointers leave the scanner drained, with consumed() equal to fed_ and no stale block for
  // wholeLines() to return.
  cur_ = end_ = lastLf_ = nullptr;
}

void LineScanner::count(const char* data, size_t n) {
  forgetYielded();
  feed(data, n);
  if (lastLf_ != nullptr) {
    lines_ += static_cast<int64_t>(countLineFeeds(data, static_cast<size_t>(lastLf_ - data)));
    // With 10 bytes fed from offset 0 and the last line feed at 6, the tail is 3 bytes and
    // lineStart_ becomes 7.
    lineStart_ = fed_ - (end_ - lastLf_);
    partial_.clear();
    keep(lastLf_, static_cast<size_t>(end_ - lastLf_));
  } else {
    keep(data, n);
  }
  cur_ = end_;
}
