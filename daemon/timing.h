// Monotonic time for the watcher's bounded waits and backoffs.
#pragma once

#include <cstdint>

int64_t nowMs();       // a monotonic clock, in milliseconds
int64_t nowUs();       // the same clock, in microseconds
void sleepMs(int ms);  // sleeps ms milliseconds
