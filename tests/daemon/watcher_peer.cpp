/*
 * Runs the real daemon as a child process and lets a test talk to it, look at it and end it. The
 * constructor forks and returns once the child has set up its signals; after that, strings go over
 * with a signal and a FIFO, and open files are read from /proc. The methods share pid_, which is
 * also the child's process group, and reaped_, which records that its exit status has been
 * collected, since that can be done only once.
 */
#include "watcher_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "fixed_path.h"
#include "paths.h"

namespace testsys {

Watcher::Watcher(std::initializer_list<std::string> args, const std::function<bool()>& inChild) {
  std::vector<std::string> argv{"daemon"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string prog = binDir() + "/daemon";

  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) == -1) return;
  // Closed by the exec: once it reads end of file, the dispositions set
  // below are in place (setting SIG_IGN would drop a signal sent before).
  int execd[2];
  if (pipe2(execd, O_CLOEXEC) == -1) return;
  err_ = errPipe[0];
  fcntl(err_, F_SETFL, O_NONBLOCK);

  sigset_t handover, saved;
  sigemptyset(&handover);
  for (int s : {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE}) sigaddset(&handover, s);
  // Blocked before the fork, so the child inherits the mask and keeps it through the exec. A
  // signal sent before the daemon is ready for it then stays pending.
  sigprocmask(SIG_BLOCK, &handover, &saved);
  pid_ = fork();
  if (pid_ == 0) {
    // Makes the child leader of a new process group numbered pid_, which is what lets the
    // destructor and broadcast() signal the whole group through -pid_.
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errPipe[1], 2);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGFPE, SIG_IGN);
    std::signal(SIGCHLD, SIG_IGN);
    // This also closes the child's end of execd, after the dispositions are set, so the parent may
    // go on while inChild and the exec are still to come.
    close_range(3, ~0U, 0);  // 0, 1 and 2 only, as from the overseer
    if (chdir(binDir().c_str()) == -1) _exit(126);
    if (inChild && !inChild()) _exit(125);
    execv(prog.c_str(), cargv.data());
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(errPipe[1]);
  // The parent's own copy has to go, or the read below would never see end of file.
  close(execd[1]);
  char c;
  while (read(execd[0], &c, 1) == -1 && errno == EINTR) {
  }
  close(execd[0]);
}

Watcher::~Watcher() {
  if (pid_ <= 0) return;
  // The whole group is killed, so processes the daemon started in it end too.
  kill(-pid_, SIGKILL);
  int st;
  ended(&st, 5000ms);
  if (err_ != -1) close(err_);
  reapAll();
}

// Each of the two waits may take the full bound, so a call can last about twice that. Without a
// reader the non-blocking open for writing fails with ENXIO, which here means the way is free.
bool Watcher::handOver(int sig, const std::string& text, Millis bound) {
  // 1. A reader still holding the FIFO must leave first.
  int fd = openOrCreateFifo(PIPE_STRING, O_WRONLY | O_NONBLOCK);
  if (fd != -1) {
    bool gone = testsys::waitFor(
        [&] {
          // No events are asked for: POLLERR is reported regardless, once the last reader has
          // closed its end.
          pollfd p{fd, 0, 0};
          return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
        },
        bound);
    close(fd);
    if (!gone) return false;
  } else if (errno != ENXIO) {
    return false;
  }
  // 2. The signal, 3. the watcher's open, bounded, 4. the text in one write.
  if (kill(pid_, sig) == -1) return false;
  bool met = testsys::waitFor(
      [&] {
        // Succeeds only when a reader has the FIFO open, so the text cannot be written before the
        // watcher is there.
        fd = openOrCreateFifo(PIPE_STRING, O_WRONLY | O_NONBLOCK);
        return fd != -1;
      },
      bound);
  if (!met) return false;
  // For an empty text nothing is written; the reader just meets end of file when fd is closed.
  bool ok =
      text.empty() || write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool Watcher::waitOutput(const std::string& path, Millis timeout) {
  std::string link = "/proc/" + std::to_string(pid_) + "/fd/0";
  return testsys::waitFor(
      [&] {
        char buf[4096];
        ssize_t n = readlink(link.c_str(), buf, sizeof buf);
        // readlink() adds no terminating NUL, so the length comes from n.
        return n > 0 && std::string(buf, static_cast<size_t>(n)) == path;
      },
      timeout);
}

bool Watcher::holds(const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char buf[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    // "." and ".." are not links; readlink() fails on them and they are passed over.
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == path) found = true;
  }
  closedir(d);
  return found;
}

void Watcher::signal(int sig) { kill(pid_, sig); }

void Watcher::broadcast(int sig) { kill(-pid_, sig); }

bool Watcher::ended(int* status, Millis timeout) {
  // Nothing is written to *status here; it is filled only by the call that collects the child.
  if (reaped_) return true;
  bool done = testsys::waitFor(
      [&] {
        pid_t r = waitpid(pid_, status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended although
        // *status is not set.
        return r == pid_ || (r == -1 && errno == ECHILD);
      },
      timeout);
  if (done) reaped_ = true;
  return done;
}

bool Watcher::running() {
  if (reaped_) return false;
  int st;
  // Finding the child dead also collects it and discards its status, so a test that needs the
  // status has to call ended() first.
  if (waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

const std::string& Watcher::errText() {
  char buf[4096];
  ssize_t n;
  // The pipe does not block, so this takes what is there now and adds it to earlier text. For the
  // complete output, call it after ended().
  while (err_ != -1 && (n = read(err_, buf, sizeof buf)) > 0)
    errText_.append(buf, static_cast<size_t>(n));
  return errText_;
}

}  // namespace testsys
