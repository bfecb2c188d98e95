#include "tmp_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "system.h"

namespace testsys {

namespace {

constexpr const char* kInside = "VIGILOG_BENCH_PRIVATE_TMP";  // set in the re-executed program

bool writeProc(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return false;
  bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  close(fd);
  return ok;
}

}  // namespace

bool enterPrivateMountNamespace(std::string& why) {
  if (unshare(CLONE_NEWNS) == -1) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1) {
      why = std::string("unshare: ") + strerror(errno);
      return false;
    }
    char map[64];
    std::snprintf(map, sizeof map, "%u %u 1", uid, uid);
    writeProc("/proc/self/setgroups", "deny");
    writeProc("/proc/self/uid_map", map);
    std::snprintf(map, sizeof map, "%u %u 1", gid, gid);
    writeProc("/proc/self/gid_map", map);
  }
  // From here on only this process sees what changes.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
    why = std::string("mount --make-rprivate /: ") + strerror(errno);
    return false;
  }
  return true;
}

bool enterPrivateTmp(std::string& why) {
  if (!enterPrivateMountNamespace(why)) return false;
  // In the new namespace (a bind mount takes its source from there), before
  // /tmp is hidden.
  keepCheckoutDirs();
  return mountFreshTmp(why);
}

bool inPrivateTmp() { return getenv(kInside) != nullptr; }

bool reexecInPrivateTmp(char** argv, std::string& why) {
  if (!enterPrivateMountNamespace(why)) return false;
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == -1) {
    why = std::string("mount tmpfs /tmp: ") + strerror(errno);
    return false;
  }
  setenv(kInside, "1", 1);
  execv("/proc/self/exe", argv);
  why = std::string("exec /proc/self/exe: ") + strerror(errno);
  return false;
}

bool systemRunning() {
  struct stat fifo;
  if (lstat(PIPE_FROM_INT, &fifo) == -1 || !S_ISFIFO(fifo.st_mode)) return false;
  // Some process holds this very FIFO open: an overseer (or an interpreter
  // of one).  Looked at from outside, so that a waiting overseer sees no
  // open of ours.
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return true;
  bool held = false;
  while (dirent* p = readdir(procs)) {
    if (held || p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      struct stat st;
      if (f->d_name[0] == '.' || fstatat(dirfd(fds), f->d_name, &st, 0) == -1) continue;
      if (st.st_dev == fifo.st_dev && st.st_ino == fifo.st_ino) {
        held = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(procs);
  return held;
}

}  // namespace testsys
