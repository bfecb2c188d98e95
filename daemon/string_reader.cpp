#include "string_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "fd.h"
#include "fixed_path.h"
#include "monotonic_clock.h"
#include "paths.h"

HandOver handOverToServe(bool add, bool remove, bool report) {
  if (add + remove + report != 1) return HandOver::None;
  if (add) return HandOver::Add;
  return remove ? HandOver::Remove : HandOver::Report;
}

std::optional<std::string> readString() {
  // Non-blocking, so the open never waits; poll waits for the writer
  // (the FIFO shows no hang-up before a writer has come and gone).
  Fd fd(openOrCreateFifo(PIPE_STRING, O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) throw fatalError(1, std::string("daemon: ") + PIPE_STRING);
  int64_t deadline = nowMs() + kDaemonWaitMs;
  for (;;) {
    int64_t left = deadline - nowMs();
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (r == -1 && errno == EINTR) continue;
    // Silent by the hand-over's rule: a text that cannot be read ends the
    // watcher with status 1, and it writes nothing; nothing tells the
    // overseer.
    if (r == -1) throw Fatal(1, "");
    if (r == 0) {
      if (left <= 0) return std::nullopt;  // no writer in time: give up
      continue;
    }
    // The writer put the whole text in with one write: one read takes it;
    // 0 bytes after the writer came and went is the empty text.
    char buf[kHandoverMax];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == -1 && errno == EAGAIN) continue;
    if (n == -1) throw Fatal(1, "");  // silent, as above
    // A pattern's hand-over is a NUL and its key, kept whole (protocol.h).
    if (n >= 2 && buf[0] == '\0') return std::string(buf, static_cast<size_t>(n));
    return std::string(buf, strnlen(buf, static_cast<size_t>(n)));
  }
}
