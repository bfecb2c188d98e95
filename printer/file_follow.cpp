#include "file_follow.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backlog.h"
#include "fallback_limit.h"
#include "fd.h"
#include "fixed_path.h"

namespace {

// Opens path for reading if it is the regular file of ours that belongs
// there; -1 otherwise (reported once while it stays refused).
int openFollowed(sFollow& f) {
  int fd = openFixedFile(f.path);
  if (fd == -1) {
    if (!f.refusalSaid && errno != ENOENT) {
      std::string label = std::string("printer: ") + f.path;
      perrorFixed(label.c_str());
      f.refusalSaid = true;
    }
    return -1;
  }
  f.refusalSaid = false;
  return fd;
}

// Takes fd as the followed file, read from offset on.
void follow(sFollow& f, int fd, off_t offset) {
  struct stat st;
  fstat(fd, &st);
  f.fd = fd;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.offset = offset;
  if (f.ifd != -1) {
    if (f.fileWd != -1) inotify_rm_watch(f.ifd, f.fileWd);
    f.fileWd =
        inotify_add_watch(f.ifd, fixedPathForWatch(f.path).c_str(), IN_MODIFY | IN_DONT_FOLLOW);
  }
}

// Reads the followed file from its offset to its end.
void readNew(sFollow& f, std::vector<std::string>& out) {
  struct stat st;
  if (fstat(f.fd, &st) == 0 && st.st_size < f.offset) f.offset = 0;  // truncated
  char buf[65536];
  for (;;) {
    ssize_t n = pread(f.fd, buf, sizeof buf, f.offset);
    if (n <= 0) break;
    f.offset += n;
    feedLines(f.lines, buf, static_cast<size_t>(n), out);
  }
}

}  // namespace

void followStart(sFollow& f, const char* path) {
  f.path = path;
  f.lines.cap = kShownLineMax;
  f.ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (f.ifd != -1) {
    f.dirWd = inotify_add_watch(f.ifd, fixedDirForWatch(path).c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  }
  int fd = openFollowed(f);
  if (fd != -1) {
    struct stat st;
    fstat(fd, &st);
    follow(f, fd, st.st_size);
  }
}

void followBacklog(sFollow& f, long n, std::vector<std::string>& out) {
  if (n <= 0) return;
  // Fewer lines than asked for since the file was last set aside: the
  // rest from the generation before it, oldest first.
  long have = f.fd == -1 ? 0 : completeLinesBefore(f.fd, f.offset, n);
  if (have < n) {
    std::string older = std::string(f.path) + kFallbackOldSuffix;
    if (Fd fd(openFixedFile(older.c_str())); fd.valid()) {
      struct stat st;
      if (fstat(fd.get(), &st) == 0) {
        sLineAssembler a;
        a.cap = kShownLineMax;
        readBacklog(fd.get(), st.st_size, n - have, a, out);
        takePartial(a, out);
      }
    }
  }
  if (f.fd != -1) readBacklog(f.fd, f.offset, n, f.lines, out);
}

void followRead(sFollow& f, std::vector<std::string>& out) {
  if (f.fd != -1) readNew(f, out);
  struct stat st;
  if (lstatFixed(f.path, &st) == -1) return;  // gone: keep the old one, writers may hold it
  if (f.fd != -1 && st.st_dev == f.dev && st.st_ino == f.ino) return;
  int fd = openFollowed(f);
  if (fd == -1) return;
  if (f.fd != -1) {
    // Replaced: the old file has been read to its end above.
    takePartial(f.lines, out);
    close(f.fd);
  }
  follow(f, fd, 0);
  readNew(f, out);
}

int followEventFd(const sFollow& f) { return f.ifd; }

void followDrainEvents(const sFollow& f) {
  alignas(inotify_event) char buf[4096];
  while (read(f.ifd, buf, sizeof buf) > 0) {
  }
}
