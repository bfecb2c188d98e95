#include "backlog.h"

#include <unistd.h>

#include <algorithm>

off_t lastLinesStart(int fd, off_t end, long n) {
  if (n <= 0) return end;
  long feeds = 0;  // line feeds seen from the end
  char buf[kBacklogBlock];
  off_t at = end;  // the bytes from at to end have been looked at
  while (at > 0) {
    off_t from = std::max<off_t>(0, at - static_cast<off_t>(sizeof buf));
    ssize_t got = pread(fd, buf, static_cast<size_t>(at - from), from);
    if (got != at - from) return at;  // unreadable: what was looked at
    for (off_t i = got - 1; i >= 0; --i) {
      // The (n+1)-th line feed from the end ends the line before the n.
      if (buf[i] == '\n' && ++feeds == n + 1) return from + i + 1;
    }
    at = from;
  }
  return 0;
}

long completeLinesBefore(int fd, off_t end, long cap) {
  long feeds = 0;
  char buf[kBacklogBlock];
  for (off_t at = end; at > 0 && feeds < cap;) {
    off_t from = std::max<off_t>(0, at - static_cast<off_t>(sizeof buf));
    ssize_t got = pread(fd, buf, static_cast<size_t>(at - from), from);
    if (got != at - from) break;
    feeds += std::count(buf, buf + got, '\n');
    at = from;
  }
  return std::min(feeds, cap);
}

void readBacklog(int fd, off_t end, long n, sLineAssembler& a, std::vector<std::string>& out) {
  char buf[kBacklogBlock];
  for (off_t at = lastLinesStart(fd, end, n); at < end;) {
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, end - at));
    ssize_t got = pread(fd, buf, want, at);
    if (got <= 0) break;
    feedLines(a, buf, static_cast<size_t>(got), out);
    at += got;
  }
}
