// Monotonic time for the bounded waits and backoffs of the overseer and the
// watcher, and the time base of the tests' and the benchmark's peers.
#pragma once

#include <cstdint>

int64_t nowNs();       // a monotonic clock, in nanoseconds
int64_t nowMs();       // the same clock, in milliseconds
int64_t nowUs();       // the same clock, in microseconds
void sleepMs(int ms);  // sleeps ms milliseconds
