// The recent-occurrence report: a child of the watcher writes one block
// for a requested text from its copy of the history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output_slot.h"
#include "pll.h"

// A file the watcher holds open, under the generation its history records
// name.  The report reads these descriptors, never the path: the path may
// name another file by now, or something that is not a file at all.
struct HeldFile {
  uint32_t gen;
  int fd;
};

// Forks the report child for the requested text in the history hist of
// the watched path (the child reads its copy of them), whose block goes to dest
// (the slot's target at the fork).  The child closes the loop's
// descriptors (loopFds), writes only its own block and ends, or ends with
// the watcher (SIGKILL, PR_SET_PDEATHSIG) should the watcher end first; the
// loop goes on at once.  Called from the loop's own thread (the death
// signal follows the thread that forked).  The block covers, for each file of the last 60 s of
// history in the order they came, its lines from its first record of that
// span on; a file no longer held is passed over.  Returns a descriptor
// that reaches end of file once the child has ended; -1 when no child
// could be made.
int printNonMonitored(const std::string& text, const char* path, PLL hist, Dest dest,
                      const std::vector<int>& loopFds, const std::vector<HeldFile>& files);
