#include "fixed_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fd.h"
#include "i18n.h"

namespace {

// The instance directory, once anchorFixedPaths has been given it: its
// descriptor (-1: none, every path is taken as it is) and how the paths in
// it begin ("DIR/").
int anchorFd = -1;
std::string anchorPrefix;

// Where a path is reached: a directory descriptor and a name relative to
// it, for openat and its kin.
struct sAt {
  int dir;
  const char* name;
};

// A name directly in the instance directory is reached through its
// descriptor; any other path as it is.
sAt reach(const char* path) {
  size_t n = anchorPrefix.size();
  if (anchorFd != -1 && std::strncmp(path, anchorPrefix.c_str(), n) == 0 && path[n] != '\0' &&
      std::strchr(path + n, '/') == nullptr)
    return {anchorFd, path + n};
  return {AT_FDCWD, path};
}

}  // namespace

void anchorFixedPaths(int dirFd, const char* prefix) {
  if (anchorFd != -1 && anchorFd != dirFd) close(anchorFd);
  anchorFd = dirFd;
  anchorPrefix = prefix;
}

int lstatFixed(const char* path, struct stat* st) {
  sAt at = reach(path);
  return fstatat(at.dir, at.name, st, AT_SYMLINK_NOFOLLOW);
}

std::string fixedPathForWatch(const char* path) {
  sAt at = reach(path);
  if (at.dir == AT_FDCWD) return path;
  return "/proc/self/fd/" + std::to_string(at.dir) + "/" + at.name;
}

std::string fixedDirForWatch(const char* path) {
  sAt at = reach(path);
  if (at.dir != AT_FDCWD) return "/proc/self/fd/" + std::to_string(at.dir);
  return directoryOf(path);
}

std::string directoryOf(const char* path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
}

int checkFixedObject(int fd, bool wantFifo) {
  struct stat st;
  if (fstat(fd, &st) == -1) return -1;
  if (wantFifo && !S_ISFIFO(st.st_mode)) {
    errno = kFixedNotFifo;
    return -1;
  }
  if (!wantFifo && !S_ISREG(st.st_mode)) {
    errno = kFixedNotRegular;
    return -1;
  }
  if (st.st_uid != geteuid()) {
    errno = kFixedNotOwner;
    return -1;
  }
  if (!wantFifo && st.st_nlink != 1) {
    errno = kFixedLinked;
    return -1;
  }
  return 0;
}

// Opens path and keeps the descriptor only if it passes checkFixedObject.
// A blocking open that a signal interrupts is made again, unless
// interruptible.
static int openChecked(const char* path, int flags, bool wantFifo, mode_t mode,
                       bool interruptible = false) {
  sAt at = reach(path);
  int fd;
  do {
    fd = openat(at.dir, at.name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd == -1 && errno == EINTR && !(flags & O_NONBLOCK) && !interruptible);
  Fd owned(fd);
  if (!owned.valid() || checkFixedObject(fd, wantFifo) == -1) return -1;
  return owned.release();
}

// Refuses at once what is plainly wrong at a FIFO path (another type, a
// link, another owner) before a blocking open could wait on it for a peer.
// The descriptor is checked again after the open: this check only saves
// the wait.
static int precheckFifo(const char* path) {
  struct stat st;
  if (lstatFixed(path, &st) == -1) return errno == ENOENT ? 0 : -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISFIFO(st.st_mode)) {
    errno = kFixedNotFifo;
    return -1;
  }
  if (st.st_uid != geteuid()) {
    errno = kFixedNotOwner;
    return -1;
  }
  return 0;
}

static int openFifo(const char* path, int flags, bool interruptible) {
  if (precheckFifo(path) == -1) return -1;
  int fd = openChecked(path, flags, true, 0, interruptible);
  if (fd != -1 || errno != ENOENT) return fd;
  sAt at = reach(path);
  if (mkfifoat(at.dir, at.name, 0600) == -1 && errno != EEXIST) return -1;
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
    if (errno == ENXIO && lstatFixed(path, &st) == 0 && !S_ISREG(st.st_mode))
      errno = kFixedNotRegular;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int lockFixedFile(const char* path) {
  // O_NONBLOCK: a FIFO planted here cannot hold us up before it is refused.
  Fd fd(openChecked(path, O_RDWR | O_CREAT | O_NONBLOCK, false, 0600));
  if (!fd.valid()) return -1;
  int r;
  do {
    r = flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r == -1 && errno == EINTR);
  if (r == -1) {
    if (errno == EWOULDBLOCK) errno = kFixedLocked;
    return -1;  // the descriptor's close keeps errno
  }
  return fd.release();
}

// dir without its trailing slashes and "." components: the path whose last
// component is the directory itself ("/home/u/d/./" is "/home/u/d"), so
// that O_NOFOLLOW looks at that one and not at a "." beyond it.
static std::string namedDirectory(const char* dir) {
  std::string d = dir;
  for (;;) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.size() < 2 || d.compare(d.size() - 2, 2, "/.") != 0) return d;
    d.pop_back();
  }
}

int openInstanceDir(const char* dir) {
  if (dir[0] != '/') {
    errno = kFixedRelative;
    return -1;
  }
  std::string named = namedDirectory(dir);
  if (mkdir(named.c_str(), 0700) == -1 && errno != EEXIST) return -1;
  // O_DIRECTORY: nothing else is ever opened here (a FIFO would not
  // block, a device would not be touched).  What stands there instead is
  // told by an lstat of the path.
  int fd = open(named.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    int saved = errno;
    struct stat st;
    if (saved == ENOTDIR && lstat(named.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      saved = S_ISLNK(st.st_mode) ? ELOOP : kFixedNotDir;
    errno = saved;
    return -1;
  }
  Fd owned(fd);
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) == -1)
    err = errno;
  else if (!S_ISDIR(st.st_mode))
    err = kFixedNotDir;
  else if (st.st_uid != geteuid())
    err = kFixedNotOwner;
  else if ((st.st_mode & 022) != 0)
    err = kFixedOpenDir;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return owned.release();
}

// 1 when one pass over /proc/locks lists an flock lock on the file
// (device, inode), 0 when it lists none, -1 when it cannot be read.
static int flockListedOnce(dev_t dev, ino_t ino) {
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

// The same, over a few passes.  The kernel makes /proc/locks a page at a
// time and finds where the next page begins by the count of locks before
// it: a lock released meanwhile, anywhere in the machine, before that point,
// moves every later line back by one, and the line at the page's edge is
// never read.  A lock that is held stays listed, so it is found by one of
// the passes; only a lock not held is missing from all of them.
static int flockListed(dev_t dev, ino_t ino) {
  int found = 0;
  for (int pass = 0; pass < 4 && found == 0; ++pass) found = flockListedOnce(dev, ino);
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

int openFixedFile(const char* path) { return openChecked(path, O_RDONLY | O_NONBLOCK, false, 0); }

int openSharedFile(const char* path) {
  int fd = openChecked(path, O_RDWR | O_CREAT | O_NONBLOCK, false, 0600);
  if (fd == -1) return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// n random bytes into buf (getrandom).  Returns 0, or -1 with errno.
static int randomBytes(void* buf, size_t n) {
  auto* at = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(at, n, 0);
    if (got == -1 && errno == EINTR) continue;
    if (got <= 0) return -1;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

int setAsideFixedFile(const char* path, const char* suffix) {
  std::string to = std::string(path) + suffix;
  sAt from = reach(path);
  sAt dest = reach(to.c_str());
  return renameat(from.dir, from.name, dest.dir, dest.name);
}

int replaceFifo(const char* path) {
  // A fresh name beside path that no one can foresee: a random suffix,
  // drawn again while the name exists.  mkfifo never opens or follows what
  // it finds, it fails on any name that exists.  The bound only stops a
  // random source that keeps repeating itself; names planted beforehand
  // cannot reach it.
  sAt at = reach(path);
  for (int k = 0; k < 10000; ++k) {
    uint64_t r = 0;
    if (randomBytes(&r, sizeof r) == -1) return -1;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".new.%d.%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(r));
    std::string fresh = std::string(at.name) + suffix;
    if (mkfifoat(at.dir, fresh.c_str(), 0600) == 0) {
      if (renameat(at.dir, fresh.c_str(), at.dir, at.name) == 0) return 0;
      int saved = errno;
      unlinkat(at.dir, fresh.c_str(), 0);
      errno = saved;
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

const char* fixedPathStrerror(int err) {
  switch (err) {
    case kFixedNotFifo:
      return tr("o caminho não é um FIFO");
    case kFixedNotRegular:
      return tr("o caminho não é um ficheiro regular");
    case kFixedNotOwner:
      return tr("o caminho pertence a outro utilizador");
    case kFixedLinked:
      return tr("o ficheiro tem outras ligações (hard links)");
    case kFixedLocked:
      return tr("já há outro a correr (o ficheiro está trancado)");
    case kFixedNotDir:
      return tr("o caminho não é um diretório");
    case kFixedOpenDir:
      return tr("outros utilizadores podem escrever no diretório");
    case kFixedRelative:
      return tr("o caminho não é absoluto");
    case ELOOP:
      return tr("o caminho é uma ligação simbólica");
    default:
      return std::strerror(err);
  }
}

void perrorFixed(const char* label) {
  int saved = errno;
  std::fprintf(stderr, "%s: %s\n", label, fixedPathStrerror(saved));
  errno = saved;
}
