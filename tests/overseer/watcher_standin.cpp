// A stand-in for the watcher, for the overseer's tests: it collects the
// hand-over and switch signals from a signalfd and reads each hand-over
// from PIPE_STRING as the real watcher does, and records everything, one
// line per event, in ./standin.log (the working directory it inherits):
//
//   <pid> start fds=<open descriptors> blocked=<1 if the five signals were blocked> path=<argv[1]>
//   <pid> sig <SIGNAME>               every signal collected
//   <pid> text <SIGNAME> <hex bytes>  a hand-over read
//   <pid> timeout <SIGNAME>           no writer came within the watcher's wait
//   <pid> stale                       one drain held several hand-over signals
//   <pid> ignored <SIGNAME>           ./standin.mode says "noread"
//
// ./standin.mode, read at each hand-over signal, steers it: "noread" takes
// the signal and never opens PIPE_STRING; "slow" waits 300 ms after its
// open before it reads.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixed_path.h"
#include "paths.h"

namespace {

constexpr int DAEMON_WAIT_MS = 2000;
int logFd = -1;

void logLine(const std::string& what) {
  std::string line = std::to_string(getpid()) + " " + what + "\n";
  ssize_t ignored = write(logFd, line.data(), line.size());
  (void)ignored;
}

const char* name(int sig) {
  switch (sig) {
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGIO:
      return "SIGIO";
    case SIGFPE:
      return "SIGFPE";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "OTHER";
  }
}

std::string openFds() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

std::string mode() {
  char buf[32] = {};
  int fd = open("standin.mode", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return "";
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string m(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

long long nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// The reader side of one hand-over.
void readHandOver(int sig) {
  std::string m = mode();
  if (m == "noread") {
    logLine(std::string("ignored ") + name(sig));
    return;
  }
  int fd = openOrCreateFifo(PIPE_STRING, O_RDONLY | O_NONBLOCK);
  if (fd == -1) {
    logLine(std::string("openfail ") + name(sig));
    return;
  }
  long long start = nowMs();
  if (m == "slow") {
    timespec t{0, 300 * 1000000L};
    nanosleep(&t, nullptr);
  }
  for (;;) {
    long long left = DAEMON_WAIT_MS - (nowMs() - start);
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) break;
    if (r == 0) {
      close(fd);
      logLine(std::string("timeout ") + name(sig));
      return;
    }
  }
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  std::string hex;
  char two[3];
  for (ssize_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(buf[i]));
    hex += two;
  }
  logLine(std::string("text ") + name(sig) + " " + hex);
}

}  // namespace

int main(int argc, char** argv) {
  std::string fds = openFds();
  sigset_t five, cur;
  sigemptyset(&five);
  for (int s : {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE}) sigaddset(&five, s);
  sigprocmask(SIG_BLOCK, nullptr, &cur);
  bool blocked = true;
  for (int s : {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE})
    blocked = blocked && sigismember(&cur, s);
  sigprocmask(SIG_BLOCK, &five, nullptr);
  signal(SIGCHLD, SIG_IGN);

  logFd = open("standin.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  logLine("start fds=" + fds + " blocked=" + (blocked ? "1" : "0") +
          " path=" + (argc > 1 ? argv[1] : ""));

  int sfd = signalfd(-1, &five, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    pollfd p{sfd, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    // One drain: every signal pending now.
    std::vector<int> handovers;
    signalfd_siginfo si;
    while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      int sig = static_cast<int>(si.ssi_signo);
      logLine(std::string("sig ") + name(sig));
      if (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGIO) {
        bool seen = false;
        for (int h : handovers) seen = seen || h == sig;
        if (!seen) handovers.push_back(sig);
      }
    }
    if (handovers.size() > 1)
      logLine("stale");
    else if (handovers.size() == 1)
      readHandOver(handovers[0]);
  }
}
