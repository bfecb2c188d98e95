#include "output_queue.h"

#include <algorithm>

std::string_view OutputQueue::nextWrite(size_t max) const {
  std::string_view pending(buf_.data() + head_, size());
  if (pending.size() <= max) {
    // Ends at a line end already, unless the queue holds an unfinished
    // line, which then goes as it is.
    return pending;
  }
  size_t lf = pending.rfind('\n', max - 1);
  if (lf == std::string_view::npos) return pending.substr(0, max);
  return pending.substr(0, lf + 1);
}

void OutputQueue::consume(size_t n) {
  n = std::min(n, size());
  if (n > 0) midLine_ = buf_[head_ + n - 1] != '\n';
  head_ += n;
  delivered_ += n;
  // Drop the delivered front once it is the larger part, so that the
  // queue's memory follows what is pending.
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 65536 && head_ * 2 > buf_.size()) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

bool OutputQueue::rest() {
  if (!empty() || buf_.capacity() < 4096) return false;
  std::string().swap(buf_);
  head_ = 0;
  return true;
}
