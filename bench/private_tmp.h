// The benchmark's own /tmp: the system's fixed paths live there, so a run
// must never meet a system that someone else runs.
#pragma once

#include <string>

// Re-executes the program (argv) in a new mount namespace with a fresh
// tmpfs on /tmp (through a user namespace when not root), and returns
// only in the re-executed program, with true; or returns false with why,
// when no namespace could be had, without having changed anything.
bool reexecInPrivateTmp(char** argv, std::string& why);

// Whether this process already runs in the private /tmp made above.
bool inPrivateTmp();

// Whether an overseer serves on the fixed paths of this /tmp (some process
// holds PIPE_FROM_INT open for reading).
bool systemRunning();
