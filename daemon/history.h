// The history: where in the watched file each pass of the last 60 seconds
// began, so that a report can rescan the lines of the last minute with
// their true numbers.
#pragma once

#include <cstdint>
#include <ctime>

#include "pll.h"

// Age, in seconds, up to which a record still counts (a record exactly this
// old counts; one older is pruned).
inline constexpr double kHistSeconds = 60.0;

// One pass of the watch loop.
typedef struct sOccurrence {
  time_t t;        // calendar time, whole seconds, at which the pass was recorded
  int64_t offset;  // file offset at which the first line scanned by the pass begins
  int64_t line;    // complete lines before offset: that line is number line + 1
  uint32_t gen;    // the file the offset belongs to (the watcher's generation of the path)
} sOccurrence, *Occurr;

// Appends a record (t = now) of file gen to hist, oldest first, then frees
// the records at the head that are more than kHistSeconds older than now.
// A record whose second and file equal the newest record's is not added:
// no report could start from it, since the older one of the same age comes
// first.  Returns 0 only when no memory was to be had (nothing changes
// then).
int addOccurr(PLL hist, time_t now, int64_t offset, int64_t line, uint32_t gen = 0);

// The record a report made at currT starts from: the oldest one that is at
// most kHistSeconds old; null when there is none.
Occurr firstRecent(PLL hist, time_t currT);

// Frees every record and empties hist.
void clearHistory(PLL hist);
