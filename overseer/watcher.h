// Starting a watcher process (daemon) for one file.
#pragma once

// Forks a child that executes "./daemon" (argv: "daemon", path) from the
// working directory or, when there is none there, the daemon beside the
// overseer's own executable.  The hand-over and switch signals stay blocked
// across the exec, so none can end the watcher before it is ready to
// collect them.  Returns the child's process id once it has executed the
// program, or -1 when no child could be made or nothing could be executed.
int spawnWatcher(const char* path);
