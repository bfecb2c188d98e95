// Monotonic time for the watcher's bounded waits and backoffs.
#pragma once

#include <cstdint>

int64_t nowMs();       // a monotonic clock, in milliseconds
void sleepMs(int ms);  // sleeps ms milliseconds
