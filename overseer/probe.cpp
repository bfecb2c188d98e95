#include "probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"

ProbeResult probePath(const char* path, bool wantRegular) {
  struct stat st;
  if (stat(path, &st) == -1)
    return errno == ENOENT || errno == ENOTDIR ? PROBE_MISSING : PROBE_UNREADABLE;
  if (!S_ISREG(st.st_mode)) {
    // A FIFO, a device or a directory: opening it could block or act on a
    // device, and no watcher can follow it anyway.
    if (wantRegular) return PROBE_NOT_REGULAR;
    return faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0 ? PROBE_READABLE : PROBE_UNREADABLE;
  }
  // O_NONBLOCK: should the path have become a FIFO since the stat, the
  // open still returns at once.
  Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT || errno == ENOTDIR ? PROBE_MISSING : PROBE_UNREADABLE;
  bool regular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  return regular || !wantRegular ? PROBE_READABLE : PROBE_NOT_REGULAR;
}
