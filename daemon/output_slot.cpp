#include "output_slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fallback_limit.h"
#include "fd.h"
#include "fixed_path.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "protocol.h"

int out = 0;
SlotState slot;
uint64_t fallbackLimit = kDefaultFallbackLimit;

// A descriptor of the printer FIFO, kept while the slot points at the
// fallback file: the kernel drops what a FIFO holds once its last opener
// has gone, and what a printer window has not read yet is still ours to
// deliver.  None when none is kept.
static Fd fifoKept;

bool interpreterConnected(int overseer) {
  if (overseer <= 0 || overseer == getpid()) return true;
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/fd", overseer);
  DIR* d = opendir(dir);
  if (d == nullptr) return true;
  bool held = false;
  while (dirent* e = readdir(d)) {
    char link[PATH_MAX];
    ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (std::strcmp(link, PIPE_TO_INT) == 0) {
      held = true;
      break;
    }
  }
  closedir(d);
  return held;
}

int openDestination(Dest d) {
  if (d == Dest::Pipe) return openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  return openOrCreateAppendFile(FILE_PRINTER);
}

Fatal destinationFailure(Dest d) {
  return fatalError(1, std::string("daemon: ") + (d == Dest::Pipe ? PIPE_PRINTER : FILE_PRINTER));
}

// Room for n more bytes at the end of a regular file, taken before they
// are written: a write that the disk cannot take then fails whole instead
// of leaving a line's head behind.  False (errno set) when there is none;
// a file system that cannot reserve room is written to as it is.
static bool reserve(int fd, size_t n) {
  struct stat st;
  if (fstat(fd, &st) == -1 ||
      fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(n)) == 0)
    return true;
  return errno != ENOSPC && errno != EDQUOT && errno != EFBIG;
}

// Puts a new descriptor of FILE_PRINTER in place of fd; the lock held on
// the old one goes with it.  False (errno set) when it cannot be opened.
static bool reopenFallback(int fd) {
  int fresh = openOrCreateAppendFile(FILE_PRINTER);
  if (fresh == -1) return false;
  int r = dup3(fresh, fd, O_CLOEXEC);
  int e = errno;
  close(fresh);
  errno = e;
  return r != -1;
}

enum class Held { Yes, Busy, Failed };

// Takes the fallback file's lock for a write of n bytes (deliver): fd is
// then the file at FILE_PRINTER, and below the limit with them unless it
// is empty or the write finishes a line begun there.
static Held holdFallback(int fd, size_t n, bool lineStart) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
      if (errno == EWOULDBLOCK) return Held::Busy;
      if (errno == EINTR) continue;
      return Held::Failed;
    }
    struct stat mine;
    struct stat there;
    if (fstat(fd, &mine) == -1) return Held::Failed;
    if (lstatFixed(FILE_PRINTER, &there) == -1 || there.st_dev != mine.st_dev ||
        there.st_ino != mine.st_ino) {
      // Set aside by another writer, or removed: the file there now (a new
      // one when there is none).
      flock(fd, LOCK_UN);
      if (!reopenFallback(fd)) return Held::Failed;
      continue;
    }
    uint64_t size = static_cast<uint64_t>(mine.st_size);
    if (fallbackLimit == 0 || size == 0 || !lineStart || size + n <= fallbackLimit)
      return Held::Yes;
    if (setAsideFixedFile(FILE_PRINTER, kFallbackOldSuffix) == -1) {
      // Cannot be set aside (a directory at NAME.1, say): written on as it
      // is, said once.
      static bool said = false;
      if (!said) {
        std::fprintf(stderr, "daemon: %s%s: %s; %s continua a crescer\n", FILE_PRINTER,
                     kFallbackOldSuffix, fixedPathStrerror(errno), FILE_PRINTER);
        said = true;
      }
      return Held::Yes;
    }
    flock(fd, LOCK_UN);
    if (!reopenFallback(fd)) return Held::Failed;
  }
}

Delivery deliver(int fd, OutputQueue& q, bool toFile) {
  while (!q.empty()) {
    std::string_view w = q.nextWrite(PIPE_BUF);
    if (toFile) {
      Held h = holdFallback(fd, w.size(), q.atLineStart());
      if (h == Held::Busy) return Delivery::Busy;
      if (h == Held::Failed) return Delivery::Failed;
    }
    if (toFile && !reserve(fd, w.size())) {
      int e = errno;
      flock(fd, LOCK_UN);
      errno = e;
      return Delivery::Failed;
    }
    ssize_t n = write(fd, w.data(), w.size());
    if (toFile) {
      int e = errno;
      flock(fd, LOCK_UN);
      errno = e;
    }
    if (n > 0) {
      q.consume(static_cast<size_t>(n));
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == EAGAIN) return Delivery::Again;
    if (n == -1 && errno == EPIPE) return Delivery::Broken;
    return Delivery::Failed;
  }
  return Delivery::Done;
}

// Makes fd the slot's descriptor: the old one closes only now.
static void install(int fd) {
  if (fd != out) {
    if (dup3(fd, out, O_CLOEXEC) == -1) throw fatalError(1, "daemon: dup3");
    close(fd);
  }
  slot.connected = true;
  slot.stalled = false;
  slot.retryMs = kFirstRetryMs;
  if (slot.target == Dest::Pipe) fifoKept.reset();
}

// Takes the SIGPIPE a write to a FIFO without reader raised: it is the
// signal SIG_TO_PIPE, and asks for what the slot does about the broken FIFO.
static void takeOwnSigpipe() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIG_TO_PIPE);
  timespec none{0, 0};
  sigtimedwait(&s, nullptr, &none);
}

static void backOff() {
  slot.retryAt = nowMs() + slot.retryMs;
  slot.retryMs = slot.retryMs * 2 > kLastRetryMs ? kLastRetryMs : slot.retryMs * 2;
}

void writeToPipe() {
  slot.target = Dest::Pipe;
  slot.connected = false;
  slot.stalled = false;
  slot.retryMs = kFirstRetryMs;
  slot.retryAt = 0;
  tryConnect();
}

void writeToFile() {
  struct stat st;
  if (!fifoKept.valid() && fstat(out, &st) == 0 && S_ISFIFO(st.st_mode))
    fifoKept.reset(fcntl(out, F_DUPFD_CLOEXEC, 3));
  slot.target = Dest::File;
  int fd = openDestination(Dest::File);
  if (fd == -1) throw destinationFailure(Dest::File);
  install(fd);
}

void tryConnect() {
  if (slot.connected || slot.target != Dest::Pipe || nowMs() < slot.retryAt) return;
  int fd = openDestination(Dest::Pipe);
  if (fd == -1) {
    if (errno != ENXIO) throw destinationFailure(Dest::Pipe);
    backOff();
    return;
  }
  install(fd);
}

void flushSlot(OutputQueue& q) {
  if (!slot.connected || q.empty()) return;
  if (slot.stalled) {
    if (nowMs() < slot.retryAt) return;
    slot.stalled = false;
  }
  switch (deliver(out, q, slot.target == Dest::File)) {
    case Delivery::Done:
      slot.saidFull = false;
      slot.retryMs = kFirstRetryMs;
      return;
    case Delivery::Again:
      return;
    case Delivery::Busy:
      // Another writer is at the fallback file: again in a moment.
      slot.stalled = true;
      backOff();
      return;
    case Delivery::Broken:
      // The printer window has gone: wait for the next one, keeping the
      // old descriptor (and what the FIFO still holds) until then.  The
      // SIGPIPE that this write raised (SIG_TO_PIPE) asks for just that:
      // taken here, it cannot meet a SIG_TO_FILE of the overseer in one
      // drain and win over it.
      takeOwnSigpipe();
      writeToPipe();
      return;
    case Delivery::Failed:
      // What was not written stays queued and is tried again; a full disk
      // is said once, until it takes output again.
      if (!slot.saidFull) {
        std::fprintf(stderr, "daemon: %s: %s; a saída fica em espera e é tentada de novo\n",
                     slot.target == Dest::Pipe ? PIPE_PRINTER : FILE_PRINTER,
                     fixedPathStrerror(errno));
        slot.saidFull = true;
      }
      slot.stalled = true;
      backOff();
      return;
  }
}

int slotTimeout() {
  if (slot.connected && !slot.stalled) return -1;
  int64_t left = slot.retryAt - nowMs();
  return left < 0 ? 0 : static_cast<int>(left);
}
