#include "client_write.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "monotonic_clock.h"

// Bytes waiting in the FIFO; -1 when that cannot be told.
static int queued(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == -1 ? -1 : n;
}

ClientWrite writeToClient(int fd, const char* data, size_t len) {
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int64_t lastProgress = nowMs();
  int seen = queued(fd);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      lastProgress = nowMs();
      seen = queued(fd);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == EPIPE) return CLIENT_GONE;
    if (n == -1 && errno != EAGAIN) return CLIENT_FAILED;
    // Full (or, for a text up to PIPE_BUF, without room for it whole):
    // wait for room, and count what the reader takes as progress.
    int64_t left = lastProgress + kClientStallMs - nowMs();
    if (left <= 0) return CLIENT_STALLED;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, left < 50 ? static_cast<int>(left) : 50);
    int now = queued(fd);
    if (now != -1 && seen != -1 && now < seen) lastProgress = nowMs();
    seen = now;
  }
  return CLIENT_WRITTEN;
}
