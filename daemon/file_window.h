// Copies from a watched file through a mapping of it.  On xfs a buffered
// read holds the inode's I/O lock for its whole copy, and a write of the
// same file waits for it: a reader close behind a writer takes up to
// two thirds of the writer's speed.  A copy from the page cache through a
// mapping takes no lock a writer waits for.
//
// A file cut while it is copied raises SIGBUS on a page past its new end.
// The handler maps zeros over the rest of the window, records where the
// file ended and returns, so the copy finishes and comes back short: as a
// read of a file cut under it does.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t kWindow = size_t{2} << 20;  // bytes of the file mapped at a time

// True when fd lies on a file system whose buffered reads exclude its
// writes (xfs), where the watcher copies through a mapping.
bool readsExcludeWrites(int fd);

class FileWindow {
 public:
  FileWindow() = default;
  ~FileWindow() { release(); }
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;
  // Copies up to len bytes at offset of the regular file fd into to: the
  // bytes copied, fewer at the window's end or where the file ends now (0
  // at its end), or -1 when the file cannot be mapped.
  ssize_t copy(int fd, char* to, size_t len, int64_t offset);
  // Gives the mapping back: a resting watcher holds none.
  void release();

 private:
  char* map_ = nullptr;  // kWindow bytes of the file, from at_
  int64_t at_ = -1;
};
