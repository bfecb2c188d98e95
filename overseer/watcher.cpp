#include "watcher.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fd.h"
#include "pattern.h"
#include "protocol.h"

// The daemon beside our own executable, into buf; "" when it cannot be told.
static void besideSelf(char* buf, size_t size) {
  buf[0] = '\0';
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n <= 0) return;
  buf[n] = '\0';
  char* slash = std::strrchr(buf, '/');
  if (slash == nullptr || static_cast<size_t>(slash - buf) + sizeof "/daemon" > size) {
    buf[0] = '\0';
    return;
  }
  std::memcpy(slash + 1, "daemon", sizeof "daemon");
}

// fork, but the child comes with its pidfd (clone3, CLONE_PIDFD; without
// clone3, as under valgrind, the forked child waits until the parent holds
// its pidfd).  Invariant: the child's process id cannot be reused before
// we hold it (SIGCHLD is ignored, so nothing waits for it).  The child only
// executes or ends, so the C library's fork work is not needed.  Returns as
// fork does; *pidfd is set in the parent.
static pid_t forkWithPidfd(int* pidfd) {
  clone_args args = {};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
  args.exit_signal = SIGCHLD;
  auto pid = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  if (pid != -1 || errno != ENOSYS) return pid;

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) return -1;
  Fd goRead(ends[0]), goWrite(ends[1]);
  pid = fork();
  if (pid == 0) {
    goWrite.reset();
    char c;
    while (read(goRead.get(), &c, 1) == -1 && errno == EINTR) {
    }
    return 0;
  }
  goRead.reset();
  if (pid != -1) {
    *pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (*pidfd == -1 && errno == ENOSYS) {
      static bool told = false;
      if (!told)
        std::fprintf(stderr,
                     "overseer: sem pidfd (%s): os vigilantes são sinalizados pelo "
                     "número de processo\n",
                     std::strerror(errno));
      told = true;
    } else if (*pidfd == -1) {
      int err = errno;
      kill(pid, SIGKILL);  // it waits on go and is ours: its id names it still
      pid = -1;
      errno = err;
    }
  }
  goWrite.reset();  // the end of file lets the child go on
  return pid;
}

// The strings and the patterns, each as it is handed over (protocol.h)
// and written as its length in decimal, a colon and its bytes, in a memory
// file open for reading from its start (close-on-exec: the child lets the
// exec keep it); -1 when it cannot be made.
static int stringsFile(PLL strings, PLL patterns) {
  Fd fd(memfd_create("vigilog-strings", MFD_CLOEXEC));
  if (!fd.valid()) return -1;
  std::string all;
  auto put = [&all](std::string_view handed) {
    all += std::to_string(handed.size());
    all += ':';
    all += handed;
  };
  for (PNode n = strings == nullptr ? nullptr : strings->head; n != nullptr; n = n->next)
    put(static_cast<const char*>(n->data));
  for (PNode n = patterns == nullptr ? nullptr : patterns->head; n != nullptr; n = n->next)
    put(handedPattern(static_cast<const char*>(n->data)));
  size_t at = 0;
  while (at < all.size()) {
    ssize_t w = write(fd.get(), all.data() + at, all.size() - at);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return -1;
    at += static_cast<size_t>(w);
  }
  if (lseek(fd.get(), 0, SEEK_SET) == -1) return -1;
  return fd.release();
}

sWatcher spawnWatcher(const char* path, int keepA, int keepB) {
  return spawnWatcher(path, false, nullptr, nullptr, false, keepA, keepB);
}

sWatcher spawnWatcher(const char* path, bool fromStart, PLL strings, PLL patterns, bool toFile,
                      int keepA, int keepB) {
  sWatcher none;
  char fallback[PATH_MAX];
  besideSelf(fallback, sizeof fallback);
  char* argv[] = {const_cast<char*>("daemon"), const_cast<char*>(path), nullptr};

  // A watcher from the start is told so, and given its strings, through
  // its environment; every other one gets ours as it is.
  Fd given;
  std::vector<std::string> extra;
  std::vector<char*> env;
  if (fromStart) {
    if ((strings != nullptr && PLL_size(strings) > 0) ||
        (patterns != nullptr && PLL_size(patterns) > 0)) {
      given.reset(stringsFile(strings, patterns));
      if (!given.valid()) return none;
      extra.push_back(std::string(kStringsFdEnv) + "=" + std::to_string(given.get()));
    }
    extra.push_back(std::string(kFromStartEnv) + "=1");
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, kFromStartEnv, std::strlen(kFromStartEnv)) != 0 &&
          std::strncmp(*e, kStringsFdEnv, std::strlen(kStringsFdEnv)) != 0)
        env.push_back(*e);
    for (auto& x : extra) env.push_back(x.data());
    env.push_back(nullptr);
  }
  char** envp = fromStart ? env.data() : environ;

  // The child tells an exec failure by writing errno into this pipe; a
  // successful exec closes the write end (close-on-exec) and the parent
  // reads end of file.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) return none;
  Fd toldBy(ends[0]), tell(ends[1]);

  sigset_t handover = protocolSignals(), saved;
  sigprocmask(SIG_BLOCK, &handover, &saved);
  pid_t parent = getpid();
  int pidfd = -1;
  pid_t pid = forkWithPidfd(&pidfd);
  if (pid == 0) {
    toldBy.reset();
    // Ends with the overseer.  Should the overseer have ended before the
    // request was made, the child was reparented already: it must not
    // start a watcher that nobody controls.
    int err = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent) {
      err = ESRCH;
    } else if ((keepA != -1 && fcntl(keepA, F_SETFD, 0) == -1) ||
               (keepB != -1 && fcntl(keepB, F_SETFD, 0) == -1)) {
      err = errno;
    } else {
      if (given.valid()) fcntl(given.get(), F_SETFD, 0);  // this one the watcher keeps
      // Blocked, so pending across the exec: taken before any line is read.
      if (toFile) raise(SIG_TO_FILE);
      execve("./daemon", argv, envp);
      if (errno == ENOENT && fallback[0] != '\0') execve(fallback, argv, envp);
      err = errno;
    }
    ssize_t ignored = write(tell.get(), &err, sizeof err);
    (void)ignored;
    _exit(1);  // the child, a program of its own since the fork, ends here
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  tell.reset();
  if (pid == -1) return none;
  int err = 0;
  ssize_t n;
  do {
    n = read(toldBy.get(), &err, sizeof err);
  } while (n == -1 && errno == EINTR);
  if (n != 0) {
    close(pidfd);
    return none;
  }
  return sWatcher{pid, pidfd};
}

bool watcherEnded(const sWatcher& w) {
  if (w.pidfd == -1) return kill(w.pid, 0) == -1 && errno == ESRCH;
  pollfd p{w.pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

int signalWatcher(const sWatcher& w, int sig) {
  if (w.pidfd == -1) return kill(w.pid, sig);
  return static_cast<int>(syscall(SYS_pidfd_send_signal, w.pidfd, sig, nullptr, 0));
}

bool endWatcher(const sWatcher& w, int waitMs) {
  signalWatcher(w, SIGKILL);
  if (w.pidfd == -1) return true;
  pollfd p{w.pidfd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, waitMs);
  } while (r == -1 && errno == EINTR);
  return r == 1;
}
