#include "watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <initializer_list>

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

int spawnWatcher(const char* path) {
  char fallback[PATH_MAX];
  besideSelf(fallback, sizeof fallback);
  char* argv[] = {const_cast<char*>("daemon"), const_cast<char*>(path), nullptr};

  // The child tells an exec failure by writing errno into this pipe; a
  // successful exec closes the write end (close-on-exec) and the parent
  // reads end of file.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) return -1;

  sigset_t handover, saved;
  sigemptyset(&handover);
  for (int s : {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE}) sigaddset(&handover, s);
  sigprocmask(SIG_BLOCK, &handover, &saved);
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    execv("./daemon", argv);
    if (errno == ENOENT && fallback[0] != '\0') execv(fallback, argv);
    int err = errno;
    ssize_t ignored = write(ends[1], &err, sizeof err);
    (void)ignored;
    _exit(1);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(ends[1]);
  if (pid == -1) {
    close(ends[0]);
    return -1;
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(ends[0], &err, sizeof err);
  } while (n == -1 && errno == EINTR);
  close(ends[0]);
  return n == 0 ? pid : -1;
}
