// Where a watched file's bytes are data and where they are holes, so that
// a hole (which holds no line feed) is passed over instead of read.
#pragma once

#include <cstdint>

// Spans up to this long are read without a check for holes.
inline constexpr int64_t kUncheckedSpan = int64_t{256} * 1024;

class HoleFinder {
 public:
  // What lies at pos, below limit: a hole of `hole` bytes to pass over, or
  // else `data` bytes to read (0 only when pos has reached limit).
  struct sSpan {
    int64_t hole;
    int64_t data;
  };
  sSpan at(int fd, int64_t pos, int64_t limit);
  // Forgets what was found (the file is read anew from its start).
  void reset() { dataUntil_ = 0; }

 private:
  int64_t dataUntil_ = 0;  // bytes up to here were data at the last check
};
