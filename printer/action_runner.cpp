#include "action_runner.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "i18n.h"
#include "monotonic_clock.h"

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void runShell(int in, const char* command, char* const* env, pid_t parent) {
  setpgid(0, 0);
  // A printer killed outright takes the shell with it.  Should it have
  // died before the death signal was set, we were reparented already.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent) _exit(127);
  // The printer ignores SIGPIPE and SIGFPE and blocks its signalfd's
  // signals: a command starts with none of that.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard output goes where the printer's diagnostics go: written into
  // the window it would garble the lines shown there.
  if (dup2(in, 0) == -1 || dup2(2, 1) == -1) _exit(127);
  if (in != 0) close(in);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};
  execve("/bin/sh", argv, env);
  _exit(127);
}

}  // namespace

void ActionRunner::say(const std::string& line) const {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(2, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n == -1 && errno == EINTR) {
      continue;
    } else {
      return;  // nowhere to say it
    }
  }
}

void ActionRunner::take(const std::vector<sMatchRecord>& records, const std::string& time,
                        int64_t nowMs) {
  for (const auto& r : records) {
    long suppressed = 0;
    if (!gate_.admit(r.path, r.string, nowMs, suppressed)) continue;
    queue_.push(sAction{r, time, suppressed});  // a full queue counts the drop
  }
  startQueued(nowMs);
}

void ActionRunner::startQueued(int64_t nowMs) {
  while (!queue_.empty() && static_cast<int>(running_.size()) < o_.jobs) start(queue_.pop(), nowMs);
  say(queue_.dropNotice(nowMs));
}

void ActionRunner::start(sAction a, int64_t nowMs) {
  std::vector<std::string> env = actionEnvironment(environ, a);
  restoreUserLanguage(env);  // ours says en when the window shows English
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The record is one line of at most some 16 KiB (a path and a string of
  // up to 255 bytes and 2 KiB of line text, each byte at most 6 in JSON):
  // more than PIPE_BUF, but within a fresh pipe's 64 KiB, so it normally
  // goes in one write at once.  A pipe made smaller (the user's pipe
  // buffers over their soft limit), or a longer line of another writer,
  // takes the rest as the command reads, from the loop: the write end is
  // non-blocking and the window never waits for it.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) {
    if (!toldStartFailure_) say(actionStartFailure(std::string("pipe: ") + std::strerror(errno)));
    toldStartFailure_ = true;
    return;
  }
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    writeEnd.reset();
    runShell(readEnd.get(), o_.command.c_str(), envp.data(), parent);
  }
  if (pid == -1) {
    if (!toldStartFailure_) say(actionStartFailure(std::string("fork: ") + std::strerror(errno)));
    toldStartFailure_ = true;
    return;
  }
  setpgid(pid, pid);  // as the child does: its group exists for kill(-pid) at once
  readEnd.reset();
  sRun r;
  r.pid = pid;
  r.pending = a.record.json;
  r.action = std::move(a);
  r.in = std::move(writeEnd);
  r.termAt = nowMs + o_.timeoutMs;
  writeIn(r);
  running_.push_back(std::move(r));
}

void ActionRunner::writeIn(sRun& r) {
  while (!r.pending.empty()) {
    ssize_t n = write(r.in.get(), r.pending.data(), r.pending.size());
    if (n > 0) {
      r.pending.erase(0, static_cast<size_t>(n));
    } else if (n == -1 && errno == EINTR) {
      continue;
    } else if (n == -1 && errno == EAGAIN) {
      return;  // the rest when the command has read some
    } else {
      r.pending.clear();  // EPIPE: it does not read its input
    }
  }
  r.in.reset();  // end of file after the record
}

void ActionRunner::pollFds(std::vector<pollfd>& p) const {
  for (const auto& r : running_)
    if (r.in.valid()) p.push_back({r.in.get(), POLLOUT, 0});
}

void ActionRunner::step(const pollfd* p, size_t n, bool chld, int64_t nowMs) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i].revents == 0) continue;
    for (auto& r : running_)
      if (r.in.get() == p[i].fd) writeIn(r);
  }
  if (chld) reap();
  for (auto& r : running_) {
    if (r.killAt < 0 && nowMs >= r.termAt) {
      kill(-r.pid, SIGTERM);
      r.killAt = nowMs + kActionKillAfterMs;
    } else if (r.killAt >= 0 && nowMs >= r.killAt) {
      kill(-r.pid, SIGKILL);
      r.killAt = INT64_MAX;  // sent; the reap follows
    }
  }
  for (size_t i = 0; i < lingering_.size();) {
    if (nowMs >= lingering_[i].second) {
      kill(-lingering_[i].first, SIGKILL);
      lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  startQueued(nowMs);
}

void ActionRunner::reap() {
  for (size_t i = 0; i < running_.size();) {
    int status;
    pid_t w = waitpid(running_[i].pid, &status, WNOHANG);
    if (w == running_[i].pid || (w == -1 && errno == ECHILD)) {
      if (w == running_[i].pid) ended(running_[i], status);
      // A run that had SIGTERM for its timeout: what its shell left in
      // its group still gets SIGKILL when due.
      const sRun& r = running_[i];
      if (!ended_ && r.killAt >= 0 && r.killAt != INT64_MAX && kill(-r.pid, 0) == 0)
        lingering_.emplace_back(r.pid, r.killAt);
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void ActionRunner::ended(const sRun& r, int status) {
  if (ended_) return;  // ended by the printer's own end: no failure of the command
  if (actionCouldNotStart(status) && r.killAt < 0) {
    if (!toldStartFailure_)
      say(actionStartFailure(
          strprintf(tr("/bin/sh: estado %d, o comando não foi encontrado ou não é executável"),
                    WEXITSTATUS(status))));
    toldStartFailure_ = true;
    return;
  }
  say(actionFailure(r.action, status, r.killAt >= 0 ? o_.timeoutMs : 0));
}

int ActionRunner::timeoutMs(int64_t nowMs) const {
  int64_t next = queue_.dropNoticeDue();
  for (const auto& r : running_) {
    int64_t at = r.killAt < 0 ? r.termAt : r.killAt;
    if (at != INT64_MAX && (next < 0 || at < next)) next = at;
  }
  for (const auto& [group, at] : lingering_)
    if (next < 0 || at < next) next = at;
  if (next < 0) return -1;
  return static_cast<int>(std::clamp<int64_t>(next - nowMs, 0, 60000));
}

void ActionRunner::endAll() {
  if (ended_) return;
  ended_ = true;
  std::vector<pid_t> groups;
  for (const auto& r : running_) {
    groups.push_back(r.pid);
    kill(-r.pid, SIGTERM);
  }
  for (const auto& [group, at] : lingering_) groups.push_back(group);
  // SIGCHLD is blocked (the loop takes it from its signalfd): the shells
  // are waited for here, up to the time SIGKILL is due.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int64_t killAt = nowMs() + kActionKillAfterMs;
  for (reap(); !running_.empty() && nowMs() < killAt; reap()) {
    int64_t left = killAt - nowMs();
    timespec t{left / 1000, (left % 1000) * 1000000};
    sigtimedwait(&chld, nullptr, &t);
  }
  // A shell may end on SIGTERM and leave what it started (one that was
  // between its fork and its exec when SIGTERM came, say): the groups are
  // looked at until SIGKILL is due, as they are no children to wait for.
  auto left = [&] {
    for (pid_t g : groups)
      if (kill(-g, 0) == 0) return true;
    return false;
  };
  while (left() && nowMs() < killAt) sleepMs(20);
  for (pid_t g : groups) kill(-g, SIGKILL);
  // SIGKILL cannot be held off: the shells still there end.
  for (const auto& r : running_) {
    int status;
    while (waitpid(r.pid, &status, 0) == -1 && errno == EINTR) {
    }
  }
  running_.clear();
  say(queue_.dropNotice(nowMs(), true));
  if (!queue_.empty()) say(actionsLeftAtEnd(queue_.size()));
}
