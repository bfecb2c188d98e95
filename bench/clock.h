// The benchmark's clock.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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
