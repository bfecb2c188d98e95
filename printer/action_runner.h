// The processes of --exec: a thin shell of system calls around actions.h.
//
// Each run is /bin/sh -c CMD in a process group of its own, ended with the
// printer (a death signal for its shell should the printer be killed, and
// SIGTERM to every group when the printer ends on a signal, SIGKILL 2 s
// later).  Nothing here blocks the window: the record goes to the run's
// standard input through a pipe written without blocking, runs are reaped
// by the printer's loop after SIGCHLD (blocked, on its signalfd), and the
// deadlines of --exec-timeout are the loop's poll timeout.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "actions.h"
#include "fd.h"

class ActionRunner {
 public:
  explicit ActionRunner(const sActionOptions& o) : o_(o), gate_(o) {}
  ~ActionRunner() { endAll(); }
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  // The match records of lines that arrived at time (nowMs on the
  // monotonic clock): through the gate into the queue, and started while
  // a job is free.
  void take(const std::vector<sMatchRecord>& records, const std::string& time, int64_t nowMs);
  // Appends the standard-input pipes that still have bytes to take.
  void pollFds(std::vector<pollfd>& p) const;
  // After the poll: the pipes of p that are ready (as pollFds appended
  // them), ended runs reaped when chld (SIGCHLD came), the deadlines
  // passed by nowMs, and what the queue can start.
  void step(const pollfd* p, size_t n, bool chld, int64_t nowMs);
  // Milliseconds until the next deadline, -1 when there is none.
  int timeoutMs(int64_t nowMs) const;
  // Ends every running action (SIGTERM to its group, then SIGKILL to the
  // groups still there after kActionKillAfterMs), reaps them, and says
  // what was left in the queue.
  void endAll();

 private:
  struct sRun {
    pid_t pid = -1;  // the shell, leader of the run's group
    sAction action;
    Fd in;                // the write end of its standard input
    std::string pending;  // of the record, not written yet
    int64_t termAt = 0;   // --exec-timeout: SIGTERM then
    int64_t killAt = -1;  // SIGKILL then, once SIGTERM went
  };
  void start(sAction a, int64_t nowMs);
  void startQueued(int64_t nowMs);
  void writeIn(sRun& r);
  void reap();
  void ended(const sRun& r, int status);
  void say(const std::string& line) const;

  sActionOptions o_;
  ActionGate gate_;
  ActionQueue queue_;
  std::vector<sRun> running_;
  // Groups of timed-out runs whose shell has ended while others of the
  // group had not: each with the time SIGKILL is due to it.
  std::vector<std::pair<pid_t, int64_t>> lingering_;
  bool toldStartFailure_ = false;  // a command that cannot start is said once
  bool ended_ = false;
};
