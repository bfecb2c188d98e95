/*
 * Keeps a shared turn counter in a file's first bytes and uses one-byte fcntl locks past them to
 * show who holds a turn or waits. The locks belong to the process, not to the descriptor: they
 * vanish when it exits or closes any descriptor of that file, and F_GETLK does not report the
 * caller's own.
 */
#include "interp_turn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

uint64_t currentTurn(int fd) {
  unsigned char b[8] = {};
  ssize_t n = pread(fd, b, sizeof b, 0);
  if (n != static_cast<ssize_t>(sizeof b)) return 0;
  uint64_t v = 0;
  // Most significant byte first, as endTurn writes it: turn 256 is six zero bytes, then 1, 0.
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

static struct flock byteLock(short type, off_t at) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fl;
}

static struct flock turnLock(short type, uint64_t n) {
  return byteLock(type, kTurnBase + static_cast<off_t>(n));
}

pid_t turnHolder(int fd, uint64_t n) {
  struct flock fl = turnLock(F_WRLCK, n);
  if (fcntl(fd, F_GETLK, &fl) == -1) return -1;
  return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

bool takeTurn(int fd, uint64_t n) {
  struct flock fl = turnLock(F_WRLCK, n);
  int r;
  do {
    r = fcntl(fd, F_SETLK, &fl);
  } while (r == -1 && errno == EINTR);
  return r == 0;
}

void leaveTurn(int fd, uint64_t n) {
  struct flock fl = turnLock(F_UNLCK, n);
  fcntl(fd, F_SETLK, &fl);
}

void endTurn(int fd, uint64_t n) {
  // Ending an old turn must not move the counter back: with 7 current, ending turn 5 changes
  // nothing.
  if (currentTurn(fd) > n) return;
  unsigned char b[8];
  uint64_t v = n + 1;
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xff);
  ssize_t ignored = pwrite(fd, b, sizeof b, 0);
  (void)ignored;
}

void markWaiting(int fd, bool on) {
  struct flock fl = byteLock(on ? F_RDLCK : F_UNLCK, kWaitingAt);
  fcntl(fd, F_SETLK, &fl);
  // After the lock: whoever the touch wakes finds it.
  if (on) futimens(fd, nullptr);
}

bool someoneWaits(int fd) {
  struct flock fl = byteLock(F_WRLCK, kWaitingAt);
  return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool processStopped(pid_t pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(name, "re");
  if (f == nullptr) return false;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name in parentheses may itself hold ')', so the last one marks where the state
  // letter follows.
  const char* close = std::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
}
