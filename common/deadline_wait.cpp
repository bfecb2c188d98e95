#include "deadline_wait.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fixed_path.h"
#include "inotify_events.h"
#include "monotonic_clock.h"

int msUntil(int64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  int64_t left = deadline - nowMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int64_t earlierDeadline(int64_t a, int64_t b) {
  if (a == kNoDeadline) return b;
  if (b == kNoDeadline) return a;
  return a < b ? a : b;
}

int waitUntil(pollfd* fds, nfds_t n, int64_t deadline) {
  for (;;) {
    int timeout = msUntil(deadline);
    int r = poll(fds, n, timeout);
    if (r != 0 || timeout == 0 || deadline == kNoDeadline) return r;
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
  forEachEvent(opens.notify, [&](const inotify_event& ev, const char*) {
    if (ev.wd == opens.wd && (ev.mask & IN_OPEN)) opened = true;
    if (ev.mask & IN_Q_OVERFLOW) opened = true;  // lost ones may have been
    return true;
  });
  return opened;
}

// The most descriptors a wait polls beside its own.
constexpr nfds_t kMaxAlso = 8;

// What one wait of a FIFO wait found: the poll's result (-1: errno), whether
// one of the caller's descriptors is ready (their revents given back),
// whether the deadline itself passed, and the revents of the wait's own
// descriptor.
struct Polled {
  int r = 0;
  bool other = false;
  bool expired = false;
  short mine = 0;
};

// Waits on the caller's n descriptors, then on mine (-1: none), and on
// opens' instance while its watch holds, else for at most 10 ms between
// tries, never beyond deadline.
static Polled pollBeside(pollfd* also, nfds_t n, int mine, const sFifoOpens& opens, bool watching,
                         int64_t deadline) {
  pollfd p[kMaxAlso + 2];
  for (nfds_t i = 0; i < n; ++i) p[i] = {also[i].fd, also[i].events, 0};
  nfds_t np = n;
  if (mine != -1) p[np++] = {mine, POLLIN, 0};
  int64_t until = deadline;
  if (watching)
    p[np++] = {opens.notify, POLLIN, 0};
  else
    until = earlierDeadline(deadline, nowMs() + 10);
  Polled got;
  got.r = waitUntil(p, np, until);
  if (got.r == -1) return got;
  for (nfds_t i = 0; i < n; ++i) {
    also[i].revents = p[i].revents;
    got.other = got.other || p[i].revents != 0;
  }
  if (mine != -1) got.mine = p[n].revents;
  got.expired = got.r == 0 && until == deadline;
  return got;
}

// Watches the FIFO at path now there (none while the path names nothing:
// the FIFO is made by a first open, never by the watch).
static void watchFifo(sFifoOpens& opens, const char* path) {
  int wd =
      inotify_add_watch(opens.notify, fixedPathForWatch(path).c_str(), IN_OPEN | IN_DONT_FOLLOW);
  if (opens.wd != -1 && opens.wd != wd) inotify_rm_watch(opens.notify, opens.wd);
  opens.wd = wd;
}

void markFifoOpens(sFifoOpens& opens, const char* path) {
  if (opens.notify == -2) opens.notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (opens.notify < 0) return;
  watchFifo(opens, path);
  takeEvents(opens);
}

FifoWait openFifoWriterWhenRead(const char* path, sFifoOpens& opens, int* fd, pollfd* also,
                                nfds_t n, int64_t deadline) {
  bool watching = opens.notify >= 0 && opens.wd != -1;
  if (n > kMaxAlso) n = kMaxAlso;
  for (;;) {
    if (watching) takeEvents(opens);
    int t = tryWriter(path, fd);
    if (t != 0) return t == 1 ? FIFO_OPENED : FIFO_FAILED;
    if (!watching && opens.notify >= 0) {
      // Made by the try just now: watched from here on, and tried again
      // before the wait.
      watchFifo(opens, path);
      watching = opens.wd != -1;
      if (watching) continue;
    }
    Polled got = pollBeside(also, n, -1, opens, watching, deadline);
    if (got.r == -1) return errno == EINTR ? FIFO_INTERRUPTED : FIFO_FAILED;
    if (got.other || got.expired) {
      // A reader that came at the same moment is not left waiting.
      if (tryWriter(path, fd) == 1) return FIFO_OPENED;
      return got.other ? FIFO_OTHER : FIFO_DEADLINE;
    }
  }
}

int fifoWriterThere(int readFd) {
  // tee duplicates what waits in the FIFO into a pipe of ours, taking
  // nothing from it; on an empty FIFO it fails with EAGAIN while a writer
  // has it open, and returns 0 when none has.
  static int scratch[2] = {-1, -1};
  if (scratch[0] == -1 && pipe2(scratch, O_CLOEXEC | O_NONBLOCK) == -1) return -1;
  for (;;) {
    ssize_t n = tee(readFd, scratch[1], 1, SPLICE_F_NONBLOCK);
    if (n > 0) {
      char c;
      while (read(scratch[0], &c, 1) > 0) {
      }
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EAGAIN) return 1;
    if (errno != EINTR) return -1;
  }
}

FifoWait waitFifoWriter(int readFd, sFifoOpens& opens, pollfd* also, nfds_t n, int64_t deadline) {
  bool watching = opens.notify >= 0 && opens.wd != -1;
  if (n > kMaxAlso) n = kMaxAlso;
  for (;;) {
    if (watching) takeEvents(opens);
    int there = fifoWriterThere(readFd);
    if (there != 0) return there == 1 ? FIFO_OPENED : FIFO_FAILED;
    Polled got = pollBeside(also, n, readFd, opens, watching, deadline);
    if (got.r == -1) return errno == EINTR ? FIFO_INTERRUPTED : FIFO_FAILED;
    bool hungUp = (got.mine & POLLIN) == 0 && got.mine != 0;
    if (hungUp || got.other || got.expired) {
      there = fifoWriterThere(readFd);
      if (there != 0) return there == 1 ? FIFO_OPENED : FIFO_FAILED;
      return hungUp ? FIFO_GONE : got.other ? FIFO_OTHER : FIFO_DEADLINE;
    }
  }
}
