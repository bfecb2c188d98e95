#include "string_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deadline_wait.h"
#include "fatal.h"
#include "fd.h"
#include "fixed_path.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "watcher.h"

// A write-only, non-blocking open of PIPE_STRING: the descriptor when some
// reader holds the FIFO, -1 (ENXIO) when none does.
static int openStringWriter() {
  int fd = openOrCreateFifo(PIPE_STRING, O_WRONLY | O_NONBLOCK);
  if (fd == -1 && errno != ENXIO) throw fatalError(1, "Open PIPE_STRING :");
  return fd;
}

// Waits until the readers of the FIFO whose write end fd is have all gone
// (POLLERR) or deadline passes; true when they have gone.
static bool waitReadersGone(int fd, int64_t deadline) {
  for (;;) {
    pollfd p{fd, 0, 0};
    int r = waitUntil(&p, 1, deadline);
    if (r > 0 && (p.revents & POLLERR)) return true;
    if (r == -1 && errno != EINTR) return false;
    if (r == 0 || msUntil(deadline) == 0) return false;
  }
}

// Waits, until deadline, for the reader of an empty text to close the
// FIFO; true when it has.  Each try is an open closed at once, which hands
// that reader nothing but another end of file.
static bool waitReaderLeft(int64_t deadline) {
  for (;;) {
    int fd = openStringWriter();
    if (fd == -1) return true;
    close(fd);
    if (nowMs() >= deadline) return false;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// The write end of PIPE_STRING, once a reader has opened it: -1 when
// deadline passed first, or when the watcher ended meanwhile (its pidfd
// readable; without one, asked every 10 ms).  Throws Fatal when the FIFO
// cannot be opened.
static int openWhenRead(const sWatcher& w, int64_t deadline) {
  static sFifoOpens opens;
  markFifoOpens(opens, PIPE_STRING);
  for (;;) {
    pollfd ended{w.pidfd, POLLIN, 0};
    nfds_t n = w.pidfd == -1 ? 0 : 1;
    int64_t until = n == 1 ? deadline : earlierDeadline(deadline, nowMs() + 10);
    int fd = -1;
    switch (openFifoWriterWhenRead(PIPE_STRING, opens, &fd, &ended, n, until)) {
      case FIFO_OPENED:
        return fd;
      case FIFO_FAILED:
        throw fatalError(1, "Open PIPE_STRING :");
      case FIFO_OTHER:
      case FIFO_DEADLINE:
      case FIFO_INTERRUPTED:
      case FIFO_GONE:
        break;
    }
    if (nowMs() >= deadline || watcherEnded(w)) return -1;
  }
}

// The signalled watcher did not take its text: it is ended, so that it
// can never open the FIFO for a text that is not its own.
static bool giveUp(const sWatcher& w) {
  endWatcher(w, kOverseerWaitMs);
  return false;
}

bool handOverString(const sWatcher& w, int sig, std::string_view text) {
  // 1. A reader still there can only be an outsider: it must leave first.
  if (Fd outsider(openStringWriter()); outsider.valid()) {
    bool gone = waitReadersGone(outsider.get(), nowMs() + kOverseerWaitMs);
    outsider.reset();
    if (!gone) return false;
  }
  // 2. The signal, through the pidfd, reaches this watcher alone.
  if (signalWatcher(w, sig) == -1) return false;
  // 3. Wait for its open, bounded.
  Fd fd(openWhenRead(w, nowMs() + kOverseerWaitMs));
  if (!fd.valid()) return giveUp(w);
  // 4. One write, below PIPE_BUF; an empty text is an open and a close.
  size_t len = text.size();
  bool ok = len == 0 || write(fd.get(), text.data(), len) == static_cast<ssize_t>(len);
  // 5. Taken once the reader has closed the FIFO; one that holds on is ended.
  if (ok && len > 0) ok = waitReadersGone(fd.get(), nowMs() + kOverseerWaitMs);
  fd.reset();
  if (ok && len == 0) ok = waitReaderLeft(nowMs() + kOverseerWaitMs);
  return ok ? true : giveUp(w);
}
