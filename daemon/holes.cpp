#include "holes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

HoleFinder::sSpan HoleFinder::at(int fd, int64_t pos, int64_t limit) {
  // Read as it is: a file with all its blocks (counted as data up to the
  // size it had then), the bytes the last check found to be data, and a
  // short span.  A hole read is read as zeros, so this saves time only,
  // never changes a line (why it costs: docs/architecture.md).
  if (pos < dataUntil_) return {0, std::min(limit, dataUntil_) - pos};
  if (limit - pos <= kUncheckedSpan) return {0, limit - pos};
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_blocks * 512 >= st.st_size) {
    dataUntil_ = std::max<int64_t>(dataUntil_, st.st_size);
    return {0, limit - pos};
  }
  // SEEK_DATA: the next data at or after pos (ENXIO: none before the end);
  // SEEK_HOLE: where that data ends.  Where neither is known, the bytes
  // are read as they are.
  off_t data = lseek(fd, pos, SEEK_DATA);
  if (data == -1 && errno == ENXIO) data = limit;
  if (data > pos) return {std::min<int64_t>(data, limit) - pos, 0};
  off_t hole = lseek(fd, pos, SEEK_HOLE);
  if (hole > pos) {
    dataUntil_ = hole;
    return {0, std::min<int64_t>(limit, hole) - pos};
  }
  return {0, limit - pos};
}
