#include "holes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

HoleFinder::sSpan HoleFinder::at(int fd, int64_t pos, int64_t limit) {
  // Looking for holes costs: the filesystem takes the file's lock (which
  // a writer waits for) and may walk its pages up to the next hole, the
  // end of the file for one without.  So a file with as many blocks as
  // its size needs is read as it is, and so are the bytes that the last
  // look found to be data.  A hole read is read as zeros, which is what
  // passing over it yields: this saves time only, never changes a line.
  // A short span is read as it is too: reading it costs less than the
  // look, whatever it holds.  A file found without holes counts as data
  // up to the size it had then.
  if (pos < dataUntil_) return {0, std::min(limit, dataUntil_) - pos};
  if (limit - pos <= kLookedSpan) return {0, limit - pos};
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
