// printStatus: the listing's way onto PIPE_STATUS.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fixed_path.h"
#include "handover.h"
#include "paths.h"
#include "registry.h"
#include "status.h"

static int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether the interpreter has let go of PIPE_FROM_INT: no writer holds it.
static bool interpreterGone() {
  pollfd p{p_in_mdm, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Opens PIPE_STATUS for writing (blocking from then on) once the
// interpreter has opened it for reading.  The wait is given up when the
// interpreter that asked has gone without opening it (killed, say), and
// after OVERSEER_WAIT_MS in any case (another interpreter may be connected
// by then, waiting for answers): -1 with errno ENXIO.  -1 with another
// errno when the FIFO cannot be opened.
static int openStatusWriter() {
  int64_t deadline = nowMs() + OVERSEER_WAIT_MS;
  long pauseNs = 1000000;
  for (;;) {
    int fd = openOrCreateFifo(PIPE_STATUS, O_WRONLY | O_NONBLOCK);
    if (fd != -1) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;
    if (interpreterGone() || nowMs() >= deadline) {
      errno = ENXIO;
      return -1;
    }
    timespec pause{0, pauseNs};
    nanosleep(&pause, nullptr);
    if (pauseNs < 10000000) pauseNs *= 2;
  }
}

void printStatus() {
  // Waits, bounded, until the interpreter opens the FIFO for reading.
  int p_st_fd = openStatusWriter();
  if (p_st_fd == -1 && errno == ENXIO) return;  // no reader came: nobody to list for
  if (p_st_fd == -1 && errno != ENOENT) {
    perrorFixed("Open PIPE_STATUS :");
    std::exit(1);
  }
  // ENOENT here: the FIFO was made and was gone again at the second open;
  // that is handled like a stream that cannot be made.
  FILE* p_st = p_st_fd == -1 ? nullptr : fdopen(p_st_fd, "a");
  if (p_st == nullptr) {
    std::perror("Falhou a abrir o PIPE_STATUS como FILE *");
    if (p_st_fd != -1) close(p_st_fd);
    return;
  }
  // An interpreter that stops reading early cuts the listing short (EPIPE,
  // SIGPIPE being ignored); that is not looked at.
  std::string text = statusListing(processes);
  std::fwrite(text.data(), 1, text.size(), p_st);
  std::fclose(p_st);
}
