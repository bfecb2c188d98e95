// How the watch loop learns that the file has changed.
//
// From inotify's modification events, but while the file keeps changing
// (two changes less than kBurstGapUs apart) from a measure every
// kTimedMeasureUs instead, until a measure finds no change (why:
// docs/architecture.md, "Why it is built so").  On the timer a change is a
// change of size.
#pragma once

#include <cstdint>

inline constexpr int64_t kBurstGapUs = 1000;      // changes closer than this are a burst
inline constexpr int64_t kTimedMeasureUs = 1000;  // the timer's period during a burst

class Pace {
 public:
  // The file is measured on the timer (its modification events are off).
  bool timed() const { return timed_; }
  // A measure at t (µs, monotonic) found the file changed.  True when the
  // loop is to switch to the timer now (it was on events, and the change
  // came within kBurstGapUs of the one before).
  bool changed(int64_t t);
  // The loop switched to the timer at t (a measure is due kTimedMeasureUs
  // later), or back to events.
  void toTimer(int64_t t);
  void toEvents() { timed_ = false; }
  // On the timer: µs from t until the next measure is due (0: due now);
  // -1 on events.
  int64_t dueIn(int64_t t) const;
  // On the timer, a measure was taken at t: the next is due a period on.
  void measured(int64_t t) { due_ = t + kTimedMeasureUs; }

 private:
  bool timed_ = false;
  int64_t lastChange_ = INT64_MIN / 2;  // when a measure last found a change
  int64_t due_ = 0;                     // on the timer: when the next measure is due
};
