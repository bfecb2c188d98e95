// What the benchmark reads of other processes in /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// CPU time and wake-ups of one process so far.
struct ProcSample {
  bool ok = false;      // the process was there to be read
  int64_t cpuNs = 0;    // time spent on a CPU (schedstat), in nanoseconds
  int64_t wakeups = 0;  // voluntary + involuntary context switches
};
ProcSample sampleProc(pid_t pid);

// Proportional set size (smaps_rollup), in kB; -1 when unreadable.
int64_t pssKb(pid_t pid);

// The processes of a process group, the leader first if it is there.
std::vector<pid_t> groupMembers(pid_t pgid);

// The process's command name (comm).
std::string procName(pid_t pid);

// Inotify instances held by processes of our real uid, as far as /proc shows.
int inotifyInstancesInUse();
// /proc/sys/fs/inotify/max_user_instances; -1 when unreadable.
int inotifyInstanceLimit();
