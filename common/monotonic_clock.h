// Monotonic time for the bounded waits and backoffs of the overseer and the
// watcher.
#pragma once

#include <cstdint>

int64_t nowMs();       // a monotonic clock, in milliseconds
int64_t nowUs();       // the same clock, in microseconds
void sleepMs(int ms);  // sleeps ms milliseconds
