// A /tmp of one's own.  The system's paths under /tmp are fixed, so a test
// or a benchmark run that starts the system must never meet a system that
// someone else runs: each runs in a mount namespace of its own with a
// fresh tmpfs on /tmp.
#pragma once

#include <string>

namespace testsys {

// Enters a mount namespace of our own in which mounts stay private (as
// root directly, otherwise through a user namespace that maps us to
// ourselves); false with why when none could be had.
bool enterPrivateMountNamespace(std::string& why);

// The tests' entry: a private mount namespace and a fresh /tmp in it, with
// the checkout's directories under /tmp bound back (see keepCheckoutDirs).
bool enterPrivateTmp(std::string& why);

// The benchmark's entry: re-executes the program (argv) in a private mount
// namespace with a fresh tmpfs on /tmp, and returns only in the
// re-executed program, with true; or returns false with why, when no
// namespace could be had, without having changed anything.
bool reexecInPrivateTmp(char** argv, std::string& why);

// Whether this process already runs in the private /tmp made by
// reexecInPrivateTmp.
bool inPrivateTmp();

// Whether an overseer serves on the fixed paths of this /tmp (some process
// holds PIPE_FROM_INT open).
bool systemRunning();

}  // namespace testsys
