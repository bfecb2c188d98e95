#include "fixed_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int checkFixedObject(int fd, bool wantFifo) {
  struct stat st;
  if (fstat(fd, &st) == -1) return -1;
  if (wantFifo && !S_ISFIFO(st.st_mode)) {
    errno = FIXED_NOT_FIFO;
    return -1;
  }
  if (!wantFifo && !S_ISREG(st.st_mode)) {
    errno = FIXED_NOT_REGULAR;
    return -1;
  }
  if (st.st_uid != geteuid()) {
    errno = FIXED_NOT_OWNER;
    return -1;
  }
  if (!wantFifo && st.st_nlink != 1) {
    errno = FIXED_LINKED;
    return -1;
  }
  return 0;
}

// Opens path and keeps the descriptor only if it passes checkFixedObject.
// A blocking open that a signal interrupts is made again, unless
// interruptible.
static int openChecked(const char* path, int flags, bool wantFifo, mode_t mode,
                       bool interruptible = false) {
  int fd;
  do {
    fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd == -1 && errno == EINTR && !(flags & O_NONBLOCK) && !interruptible);
  if (fd == -1) return -1;
  if (checkFixedObject(fd, wantFifo) == -1) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Refuses at once what is plainly wrong at a FIFO path (another type, a
// link, another owner) before a blocking open could wait on it for a peer.
// The descriptor is checked again after the open: this look only saves the
// wait.
static int precheckFifo(const char* path) {
  struct stat st;
  if (lstat(path, &st) == -1) return errno == ENOENT ? 0 : -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISFIFO(st.st_mode)) {
    errno = FIXED_NOT_FIFO;
    return -1;
  }
  if (st.st_uid != geteuid()) {
    errno = FIXED_NOT_OWNER;
    return -1;
  }
  return 0;
}

static int openFifo(const char* path, int flags, bool interruptible) {
  if (precheckFifo(path) == -1) return -1;
  int fd = openChecked(path, flags, true, 0, interruptible);
  if (fd != -1 || errno != ENOENT) return fd;
  if (mkfifo(path, 0600) == -1 && errno != EEXIST) return -1;
  return openChecked(path, flags, true, 0, interruptible);
}

int openOrCreateFifo(const char* path, int flags) { return openFifo(path, flags, false); }

int openOrCreateFifoInterruptible(const char* path, int flags) {
  return openFifo(path, flags, true);
}

int openOrCreateAppendFile(const char* path) {
  // O_NONBLOCK keeps a FIFO planted here from holding us up; it is cleared
  // once the descriptor is known to be our regular file.
  int fd = openChecked(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, false, 0600);
  if (fd == -1) {
    struct stat st;
    if (errno == ENXIO && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) errno = FIXED_NOT_REGULAR;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int lockFixedFile(const char* path) {
  // O_NONBLOCK: a FIFO planted here cannot hold us up before it is refused.
  int fd = openChecked(path, O_RDWR | O_CREAT | O_NONBLOCK, false, 0600);
  if (fd == -1) return -1;
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r == -1 && errno == EINTR);
  if (r == -1) {
    int saved = errno == EWOULDBLOCK ? FIXED_LOCKED : errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int prepareInstanceDir(const char* dir) {
  if (dir[0] != '/') {
    errno = FIXED_RELATIVE;
    return -1;
  }
  if (mkdir(dir, 0700) == -1 && errno != EEXIST) return -1;
  int fd = open(dir, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd == -1) return -1;
  struct stat st;
  int r = fstat(fd, &st);
  int saved = errno;
  close(fd);
  if (r == -1) {
    errno = saved;
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = FIXED_NOT_DIR;
    return -1;
  }
  if (st.st_uid != geteuid()) {
    errno = FIXED_NOT_OWNER;
    return -1;
  }
  if ((st.st_mode & 022) != 0) {
    errno = FIXED_OPEN_DIR;
    return -1;
  }
  return 0;
}

// 1 when /proc/locks lists an flock lock on the file (device, inode), 0
// when it lists none, -1 when it cannot be read.
static int flockListed(dev_t dev, ino_t ino) {
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return -1;
  // "1: FLOCK  ADVISORY  WRITE 812 00:2e:1234 0 EOF"; a waiting lock's
  // line begins "1: -> FLOCK ...", and waits hold nothing.
  char want[64];
  std::snprintf(want, sizeof want, " %02x:%02x:%lu ", major(dev), minor(dev),
                static_cast<unsigned long>(ino));
  char line[512];
  int found = 0;
  while (found == 0 && std::fgets(line, sizeof line, f) != nullptr)
    if (std::strstr(line, " FLOCK ") != nullptr && std::strstr(line, "->") == nullptr &&
        std::strstr(line, want) != nullptr)
      found = 1;
  std::fclose(f);
  return found;
}

int fixedLockHeld(const char* path) {
  int fd = openChecked(path, O_RDONLY | O_NONBLOCK, false, 0);
  if (fd == -1) return errno == ENOENT ? 0 : -1;
  struct stat st;
  int held = fstat(fd, &st) == 0 ? flockListed(st.st_dev, st.st_ino) : -1;
  if (held == -1) {
    int r;
    do {
      r = flock(fd, LOCK_SH | LOCK_NB);
    } while (r == -1 && errno == EINTR);
    held = r == -1 ? 1 : 0;  // closing the descriptor lets ours go
  }
  close(fd);
  return held;
}

int openSharedFile(const char* path) {
  int fd = openChecked(path, O_RDWR | O_CREAT | O_NONBLOCK, false, 0600);
  if (fd == -1) return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int replaceFifo(const char* path) {
  // A fresh name beside path, ours alone: mkfifo never opens or follows
  // what it finds, it fails on any name that exists.
  for (int k = 0; k < 100; ++k) {
    std::string fresh =
        std::string(path) + ".new." + std::to_string(getpid()) + "." + std::to_string(k);
    if (mkfifo(fresh.c_str(), 0600) == 0) {
      if (rename(fresh.c_str(), path) == 0) return 0;
      int saved = errno;
      unlink(fresh.c_str());
      errno = saved;
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

const char* fixedPathStrerror(int err) {
  switch (err) {
    case FIXED_NOT_FIFO:
      return "o caminho não é um FIFO";
    case FIXED_NOT_REGULAR:
      return "o caminho não é um ficheiro regular";
    case FIXED_NOT_OWNER:
      return "o caminho pertence a outro utilizador";
    case FIXED_LINKED:
      return "o ficheiro tem outras ligações (hard links)";
    case FIXED_LOCKED:
      return "já há outro a correr (o ficheiro está trancado)";
    case FIXED_NOT_DIR:
      return "o caminho não é um diretório";
    case FIXED_OPEN_DIR:
      return "outros utilizadores podem escrever no diretório";
    case FIXED_RELATIVE:
      return "o caminho não é absoluto";
    case ELOOP:
      return "o caminho é uma ligação simbólica";
    default:
      return std::strerror(err);
  }
}

void perrorFixed(const char* label) {
  int saved = errno;
  std::fprintf(stderr, "%s: %s\n", label, fixedPathStrerror(saved));
  errno = saved;
}
