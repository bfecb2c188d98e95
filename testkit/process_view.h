// What /proc shows of a running process, for tests that look at the
// overseer and its watchers from outside.  Nothing here waits.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace testsys {

// Its argument vector (empty when the process is gone).
std::vector<std::string> argvOf(pid_t pid);

// Its children that have not been reaped, oldest first.
std::vector<pid_t> childrenOf(pid_t pid);

// Its open descriptors, each with what it points at (a path,
// "anon_inode:inotify", "pipe:[N]", ...).
std::map<int, std::string> descriptorsOf(pid_t pid);

// Whether one of its descriptors is open on path.
bool holds(pid_t pid, const std::string& path);

// Its scheduling state ('R', 'S', 'T', 'Z', ...); 0 when there is no such
// process.
char stateOf(pid_t pid);

// The processor time it has used so far, all its threads, user and system
// (clock ticks); -1 when there is no such process.
long cpuTicks(pid_t pid);

// Whether one of sigs was sent to it and is still waiting to be taken.
bool pending(pid_t pid, std::initializer_list<int> sigs);

}  // namespace testsys
