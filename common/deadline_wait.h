// One way to wait: poll on descriptors until one deadline, instead of
// signals breaking into blocking calls.  A FIFO is opened without blocking
// and its peer waited for on a descriptor; a process's end is its pidfd
// becoming readable; a signal comes as a signalfd, or as a handler that
// records and makes the wait return (EINTR) so the caller reads what it
// recorded.  Deadlines are nowMs() times (monotonic_clock.h).
#pragma once

#include <poll.h>

#include <cstdint>

inline constexpr int64_t kNoDeadline = -1;

// The poll timeout that ends at deadline: -1 for kNoDeadline, 0 once it has
// passed.
int msUntil(int64_t deadline);

// The earlier of two deadlines (kNoDeadline is later than any).
int64_t earlierDeadline(int64_t a, int64_t b);

// Waits until one of the n descriptors of fds has an event it asks for (or
// a hang-up or error), or deadline passes.  Returns the number with events
// (revents set), 0 once deadline has passed, or -1 with errno: EINTR when a
// signal's handler ran meanwhile (never restarted, whatever SA_RESTART).
int waitUntil(pollfd* fds, nfds_t n, int64_t deadline);

// Opens the read end of the FIFO at path (created when missing, as
// openOrCreateFifo does) at once, whether or not a writer has it open;
// reads on it block thereafter, as on one opened blocking.  No hang-up is
// reported on it before a first writer has come and gone.  Returns the
// descriptor or -1 with errno.
int openFifoReaderNow(const char* path);

// How a wait for a FIFO's reader ended.
enum FifoWait {
  FIFO_OPENED,       // the peer has it: a reader (the write end is open), or a writer
  FIFO_OTHER,        // one of the other descriptors has an event (revents)
  FIFO_DEADLINE,     // the deadline passed first
  FIFO_INTERRUPTED,  // a signal's handler ran
  FIFO_FAILED,       // the FIFO cannot be opened (errno)
  FIFO_GONE,         // a writer came and went (waitFifoWriter)
};

// The opens of one FIFO, seen through an inotify instance of its own,
// kept across waits (an instance is slow to close): a wait for a reader
// ends as one opens the FIFO.  Without an instance or a watch, the waits
// try the open every 10 ms instead.
struct sFifoOpens {
  int notify = -2;  // the inotify instance (-2: not made yet; -1: none to be had)
  int wd = -1;      // its watch on the FIFO at the path; -1: none
};

// Watches the FIFO at path from now on (a missing one from the first open
// of a wait, which makes it): what opened it before is forgotten.  Again
// after the FIFO at path was replaced, to watch the new one.
void markFifoOpens(sFifoOpens& opens, const char* path);

// Opens the write end of the FIFO at path, watched by opens, once some
// process holds it open for reading, waiting until deadline at most, and
// meanwhile for an event on one of the n descriptors of also.  On
// FIFO_OPENED *fd is the write end, whose writes block thereafter, as on
// one opened blocking.
FifoWait openFifoWriterWhenRead(const char* path, sFifoOpens& opens, int* fd, pollfd* also,
                                nfds_t n, int64_t deadline);

// Whether some process holds the FIFO whose read end readFd is open for
// writing, or has left data in it (none is taken): 1 yes, 0 no, -1 with
// errno.
int fifoWriterThere(int readFd);

// Waits until a writer holds the FIFO whose read end readFd is (or has
// left data in it): FIFO_OPENED.  opens watches that FIFO, marked after
// readFd was opened; its opens wake the wait.  FIFO_GONE: a writer came
// and went leaving nothing, and the read end now reports a hang-up for
// good (open it afresh).  Otherwise as openFifoWriterWhenRead.
FifoWait waitFifoWriter(int readFd, sFifoOpens& opens, pollfd* also, nfds_t n, int64_t deadline);
