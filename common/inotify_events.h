// The events queued on an inotify instance, taken one by one.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// Reads every event queued on the non-blocking instance fd, in order,
// calling each(ev, name) (name: the event's ev.len bytes, NUL-padded);
// each returns false to stop there.  True when every queued event was
// taken, false when each stopped it.
template <size_t kBufBytes = 4096, typename Each>
bool forEachEvent(int fd, Each&& each) {
  alignas(inotify_event) char buf[kBufBytes];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (!each(ev, name)) return false;
    }
  }
}
