// printStatus: the listing's way onto PIPE_STATUS.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "client_write.h"
#include "fatal.h"
#include "fd.h"
#include "fixed_path.h"
#include "glob.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "registry.h"
#include "status.h"
#include "string_handover.h"

// What PIPE_FROM_INT shows while the overseer waits for a listing's reader.
struct RequestSide {
  bool writer;   // some interpreter holds it open for writing
  bool pending;  // bytes of a further request wait in it
};

static RequestSide checkRequests(int requests) {
  pollfd p{requests, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return {true, false};
  return {!(p.revents & POLLHUP), (p.revents & POLLIN) != 0};
}

// Opens PIPE_STATUS for writing (non-blocking) once the interpreter has
// opened it for reading, waiting at most kClientStallMs after the wait
// began.  -1 with errno ENXIO when no reader came in time; gone then says
// whether the one that asked had closed the request FIFO (killed, say)
// or a further request waits there (another interpreter has connected, or
// the one that asked has moved on): then the listing is given up, at once
// when both.  Otherwise the one that asked still holds the request FIFO and
// asks nothing more: stopped (Ctrl-Z) or stalled, it is to be dropped, as
// one that does not read.  -1 with another errno when the FIFO cannot be
// opened.
static int openStatusWriter(int requests, bool& gone) {
  int64_t giveUpAt = nowMs() + kClientStallMs;
  long pauseNs = 1000000;
  for (;;) {
    int fd = openOrCreateFifo(PIPE_STATUS, O_WRONLY | O_NONBLOCK);
    if (fd != -1) return fd;
    if (errno != ENXIO) return -1;
    RequestSide side = checkRequests(requests);
    gone = !side.writer || side.pending;
    if ((!side.writer && side.pending) || nowMs() >= giveUpAt) {
      errno = ENXIO;
      return -1;
    }
    timespec pause{0, pauseNs};
    nanosleep(&pause, nullptr);
    if (pauseNs < 10000000) pauseNs *= 2;
  }
}

StatusDelivery printStatus(int requests) {
  // Waits, bounded, until the interpreter opens the FIFO for reading.
  bool gone = false;
  Fd p_st_fd(openStatusWriter(requests, gone));
  if (!p_st_fd.valid() && errno == ENXIO)  // no reader came
    return gone ? LISTING_DONE : LISTING_NOT_OPENED;
  // The label is the overseer's fixed one for this failure.
  if (!p_st_fd.valid() && errno != ENOENT) throw fatalError(1, "Open PIPE_STATUS :");
  if (!p_st_fd.valid()) {
    // The FIFO was made and was gone again at the second open.
    std::perror("Falhou a abrir o PIPE_STATUS");
    return LISTING_DONE;
  }
  // An interpreter that stops reading early cuts the listing short (EPIPE,
  // SIGPIPE being ignored); that is not looked at.  One that holds the
  // FIFO and takes nothing is dropped.
  std::string text = statusListing(processes, globs);
  return writeToClient(p_st_fd.get(), text.data(), text.size()) == CLIENT_STALLED ? LISTING_STALLED
                                                                                  : LISTING_DONE;
}
