/*
 * Detects bursts from the gap between successive changes; changed() only advises, and toTimer()
 * makes the switch.
 */
#include "pace.h"

bool Pace::changed(int64_t t) {
  bool burst = !timed_ && t - lastChange_ < kBurstGapUs;
  lastChange_ = t;
  return burst;
}

void Pace::toTimer(int64_t t) {
  timed_ = true;
  due_ = t + kTimedMeasureUs;
}

int64_t Pace::dueIn(int64_t t) const {
  if (!timed_) return -1;
  return due_ > t ? due_ - t : 0;
}
