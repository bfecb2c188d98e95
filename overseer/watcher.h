// Starting a watcher process (daemon) for one file.
#pragma once

#include "registry.h"

// Starts a child that executes "./daemon" (argv: "daemon", path) from the
// working directory or, when there is none there, the daemon beside the
// overseer's own executable.  The child is made with its pidfd (clone3,
// CLONE_PIDFD), so the overseer holds the watcher itself, never a process
// id that might by then name another process.  The hand-over and switch
// signals stay blocked across the exec, so none can end the watcher before
// it is ready to collect them.  The watcher is killed when the overseer
// ends, however it ends (PR_SET_PDEATHSIG).  Returns the watcher once it
// has executed the program; pid -1 when no child could be made or nothing
// could be executed.  The descriptors keepA and keepB (-1: none), which are
// close-on-exec here, are inherited by the watcher alone.
sWatcher spawnWatcher(const char* path, int keepA = -1, int keepB = -1);
// The same for a file that has appeared since it was asked for: the
// watcher reads it from its start, its lines numbered from 1, and watches
// strings and patterns (ascending, as an entry holds them; null: none)
// from its first line on (kFromStartEnv, kStringsFdEnv).  toFile: no
// interpreter is connected, and the watcher is to write to the fallback
// file from the start (SIG_TO_FILE, pending in it from its exec on).
sWatcher spawnWatcher(const char* path, bool fromStart, PLL strings, PLL patterns, bool toFile,
                      int keepA = -1, int keepB = -1);

// Whether the watcher has ended (its pidfd is readable).  SIGCHLD is
// ignored, so an ended watcher is reaped at once by the system; the pidfd
// still tells its end, and refers to it alone even once its process id has
// been given to another process.
bool watcherEnded(const sWatcher& w);

// Sends sig to the watcher through its pidfd: 0, or -1 with errno (ESRCH
// once it has ended).
int signalWatcher(const sWatcher& w, int sig);

// Sends SIGKILL through the pidfd and waits, up to waitMs, until the
// watcher has ended; true when it has.
bool endWatcher(const sWatcher& w, int waitMs);

// Where the system has no pidfds at all (a kernel before 5.3, or a tool
// such as valgrind that does not know them), a watcher is held by its
// process id alone (pidfd -1), as the overseer says once on standard
// error; it is then signalled by that id, with the risk that the id names
// another process once the watcher has ended.
