#include "deadline_wait.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fixed_path.h"
#include "monotonic_clock.h"

int msUntil(int64_t deadline) {
  if (deadline == NO_DEADLINE) return -1;
  int64_t left = deadline - nowMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int64_t earlierDeadline(int64_t a, int64_t b) {
  if (a == NO_DEADLINE) return b;
  if (b == NO_DEADLINE) return a;
  return a < b ? a : b;
}

int waitUntil(pollfd* fds, nfds_t n, int64_t deadline) {
  for (;;) {
    int timeout = msUntil(deadline);
    int r = poll(fds, n, timeout);
    if (r != 0 || timeout == 0 || deadline == NO_DEADLINE) return r;
    // poll may wake a little before the deadline (its clock is coarser):
    // 0 only once the deadline has passed.
    if (msUntil(deadline) == 0) return 0;
  }
}

// Clears O_NONBLOCK on fd, kept only for the open.
static void blockingAgain(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

int openFifoReaderNow(const char* path) {
  int fd = openOrCreateFifo(path, O_RDONLY | O_NONBLOCK);
  if (fd != -1) blockingAgain(fd);
  return fd;
}

// One non-blocking try at the write end: 1 opened, 0 no reader yet, -1
// failed (errno).
static int tryWriter(const char* path, int* fd) {
  int w = openOrCreateFifo(path, O_WRONLY | O_NONBLOCK);
  if (w != -1) {
    blockingAgain(w);
    *fd = w;
    return 1;
  }
  return errno == ENXIO ? 0 : -1;
}

// Takes every event queued on opens' instance; true when one of them is
// an open of the FIFO watched now (those of a FIFO watched before, and
// IN_IGNORED, do not count).
static bool takeEvents(sFifoOpens& opens) {
  bool opened = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(opens.notify, buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return opened;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      if (ev.wd == opens.wd && (ev.mask & IN_OPEN)) opened = true;
      if (ev.mask & IN_Q_OVERFLOW) opened = true;  // lost ones may have been
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

void markFifoOpens(sFifoOpens& opens, const char* path) {
  if (opens.notify == -2) opens.notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  opens.seen = false;
  if (opens.notify < 0) return;
  std::string watched = fixedPathForWatch(path);
  int wd = inotify_add_watch(opens.notify, watched.c_str(), IN_OPEN);
  if (wd == -1 && errno == ENOENT) {
    // Made, and opened by nobody yet: the write end fails (ENXIO).
    int fd = openOrCreateFifo(path, O_WRONLY | O_NONBLOCK);
    if (fd != -1) close(fd);
    wd = inotify_add_watch(opens.notify, watched.c_str(), IN_OPEN);
  }
  if (opens.wd != -1 && opens.wd != wd) inotify_rm_watch(opens.notify, opens.wd);
  opens.wd = wd;
  takeEvents(opens);
  opens.seen = false;
}

FifoWait openFifoWriterWhenRead(const char* path, sFifoOpens& opens, bool onlyNew, int* fd,
                                pollfd* also, nfds_t n, int64_t deadline) {
  bool watching = opens.notify >= 0 && opens.wd != -1;
  // Waiting for a new reader, nothing is opened until one comes; what is
  // not our FIFO at path is refused at once all the same, as the open
  // refuses it.
  struct stat st;
  if (watching && onlyNew && !opens.seen &&
      (lstatFixed(path, &st) == -1 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid())) {
    int t = tryWriter(path, fd);
    if (t != 0) return t == 1 ? FIFO_OPENED : FIFO_FAILED;
  }
  constexpr nfds_t kMaxAlso = 8;
  pollfd p[kMaxAlso + 1];
  if (n > kMaxAlso) n = kMaxAlso;
  for (;;) {
    if (watching && takeEvents(opens)) opens.seen = true;
    if (!watching || !onlyNew || opens.seen) {
      int t = tryWriter(path, fd);
      if (t != 0) return t == 1 ? FIFO_OPENED : FIFO_FAILED;
    }
    for (nfds_t i = 0; i < n; ++i) p[i] = {also[i].fd, also[i].events, 0};
    nfds_t np = n;
    int64_t until = deadline;
    if (watching)
      p[np++] = {opens.notify, POLLIN, 0};
    else
      until = earlierDeadline(deadline, nowMs() + 10);
    int r = waitUntil(p, np, until);
    if (r == -1 && errno == EINTR) return FIFO_INTERRUPTED;
    if (r == -1) return FIFO_FAILED;
    bool other = false;
    for (nfds_t i = 0; i < n; ++i) {
      also[i].revents = p[i].revents;
      other = other || p[i].revents != 0;
    }
    if (other || (r == 0 && until == deadline)) {
      // A reader that came at the same moment is not left waiting.
      if (watching && takeEvents(opens)) opens.seen = true;
      if ((!watching || !onlyNew || opens.seen) && tryWriter(path, fd) == 1) return FIFO_OPENED;
      return other ? FIFO_OTHER : FIFO_DEADLINE;
    }
  }
}
