// The watcher's process-wide state.  A report child works on its own copy,
// as it was at the fork.
#pragma once

#include "pll.h"

extern char* path;   // the watched path, exactly as given on the command line
extern PLL strings;  // the watched strings (watched_strings.h), changed only by the loop
extern PLL hist;     // the history (history.h), oldest record first
