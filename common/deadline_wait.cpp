#include "deadline_wait.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// Takes every event queued on the inotify descriptor fd.
static void drainEvents(int fd) {
  alignas(inotify_event) char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// The inotify instance that the waits for a FIFO's reader share, made at
// the first one and kept: an instance is slow to close (the kernel waits
// for its readers to quiesce), and the waits may come by the thousand.
// Its watches stay too (adding one again is cheap); what they queue
// between waits is taken at the start of the next.  -1: none to be had.
static int fifoOpens() {
  static int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  return fd;
}

FifoWait openFifoWriterWhenRead(const char* path, int* fd, pollfd* also, nfds_t n,
                                int64_t deadline) {
  // The watch comes before the first try, so that no open after that try
  // goes unseen; a FIFO still missing is made by a first try, and watched
  // then.
  int notify = fifoOpens();
  std::string watched = fixedPathForWatch(path);
  if (notify != -1 && inotify_add_watch(notify, watched.c_str(), IN_OPEN) == -1) {
    int t = errno == ENOENT ? tryWriter(path, fd) : 0;
    if (t != 0) return t == 1 ? FIFO_OPENED : FIFO_FAILED;
    if (inotify_add_watch(notify, watched.c_str(), IN_OPEN) == -1) notify = -1;
  }
  if (notify != -1) drainEvents(notify);
  constexpr nfds_t kMaxAlso = 8;
  pollfd p[kMaxAlso + 1];
  if (n > kMaxAlso) n = kMaxAlso;
  for (;;) {
    int t = tryWriter(path, fd);
    if (t != 0) return t == 1 ? FIFO_OPENED : FIFO_FAILED;
    for (nfds_t i = 0; i < n; ++i) p[i] = {also[i].fd, also[i].events, 0};
    nfds_t np = n;
    int64_t until = deadline;
    if (notify != -1)
      p[np++] = {notify, POLLIN, 0};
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
    if (notify != -1 && p[n].revents != 0) drainEvents(notify);
    if (other) {
      // A reader that came at the same moment is not left waiting.
      return tryWriter(path, fd) == 1 ? FIFO_OPENED : FIFO_OTHER;
    }
    if (r == 0 && until == deadline) return tryWriter(path, fd) == 1 ? FIFO_OPENED : FIFO_DEADLINE;
  }
}
