#include "string_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fixed_path.h"
#include "paths.h"
#include "monotonic_clock.h"

HandOver handOverToServe(bool add, bool remove, bool report) {
  if (add + remove + report != 1) return HandOver::None;
  if (add) return HandOver::Add;
  return remove ? HandOver::Remove : HandOver::Report;
}

std::optional<std::string> readString() {
  // Non-blocking, so the open never waits; poll waits for the writer
  // (the FIFO shows no hang-up before a writer has come and gone).
  int fd = openOrCreateFifo(PIPE_STRING, O_RDONLY | O_NONBLOCK);
  if (fd == -1) {
    perrorFixed((std::string("daemon: ") + PIPE_STRING).c_str());
    std::exit(1);
  }
  int64_t deadline = nowMs() + DAEMON_WAIT_MS;
  std::optional<std::string> text;
  for (;;) {
    int64_t left = deadline - nowMs();
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (r == -1 && errno == EINTR) continue;
    if (r == -1) std::exit(1);
    if (r == 0) {
      if (left <= 0) break;  // no writer in time: give up
      continue;
    }
    // The writer put the whole text in with one write: one read takes it;
    // 0 bytes after the writer came and went is the empty text.
    char buf[HANDOVER_MAX];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == -1 && errno == EAGAIN) continue;
    if (n == -1) std::exit(1);
    text.emplace(buf, strnlen(buf, static_cast<size_t>(n)));
    break;
  }
  close(fd);
  return text;
}
