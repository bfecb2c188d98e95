/*
 * Reads CLOCK_MONOTONIC, which wall-clock changes do not move.
 */
#include "monotonic_clock.h"

#include <cerrno>
#include <ctime>

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t nowMs() { return nowNs() / 1000000; }

int64_t nowUs() { return nowNs() / 1000; }

void sleepMs(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  // A signal leaves the unslept remainder in t, so the sleep resumes.
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}
