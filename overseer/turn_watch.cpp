#include "turn_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "inotify_events.h"
#include "interp_turn.h"
#include "paths.h"

namespace {

int lockFd = -1;    // INTERP_LOCK (the overseer's own descriptor of it)
int notifyFd = -1;  // the inotify instance watching it; -1: none, check always

// Gives the watch up, saying once why the check is always needed now.
void holderCheckAlways(const char* what, int err) {
  std::fprintf(stderr,
               "overseer: %s: %s: %s; o interp que tem a vez passa a ser visto a cada 250 ms\n",
               INTERP_LOCK, what, std::strerror(err));
  if (notifyFd != -1) close(notifyFd);
  notifyFd = -1;
}

}  // namespace

void turnWatchInit(int turnFd) {
  lockFd = turnFd;
  notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notifyFd == -1) {
    holderCheckAlways("inotify_init1", errno);
    return;
  }
  // Through our own descriptor: the file whose locks we test, whatever the
  // path names meanwhile.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", turnFd);
  if (inotify_add_watch(notifyFd, self, IN_ATTRIB) == -1)
    holderCheckAlways("inotify_add_watch", errno);
}

int turnWatchFd() { return notifyFd; }

bool holderCheckNeeded() {
  if (notifyFd == -1) return true;
  // Every event is taken, or the next would merge with an unread one and
  // wake nothing; the lock says what is.  IN_IGNORED: the watch is gone.
  bool watched = forEachEvent(
      notifyFd, [](const inotify_event& ev, const char*) { return (ev.mask & IN_IGNORED) == 0; });
  if (!watched) {
    holderCheckAlways("inotify", EIDRM);
    return true;
  }
  return someoneWaits(lockFd);
}
