// The benchmark's clock: the system's monotonic clock (nowNs), and sleeps
// on it.
#pragma once

#include <time.h>

#include <cstdint>

#include "monotonic_clock.h"

inline void sleepNs(int64_t ns) {
  if (ns <= 0) return;
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&t, &t) == -1) {
  }
}

// Sleeps until the monotonic clock reads at (nanoseconds).
inline void sleepUntilNs(int64_t at) {
  timespec t{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}
