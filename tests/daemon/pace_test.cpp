// Pace: when the watch loop leaves modification events for a timer, and
// comes back to them.
#include "pace.h"

#include <gtest/gtest.h>

namespace {

TEST(Pace, ChangesFarApartStayOnEvents) {
  Pace p;
  for (int64_t t = 0; t < 10 * kBurstGapUs; t += kBurstGapUs) EXPECT_FALSE(p.changed(t));
  EXPECT_FALSE(p.timed());
  EXPECT_EQ(p.dueIn(0), -1);
}

TEST(Pace, TwoChangesWithinTheGapStartTheTimer) {
  Pace p;
  EXPECT_FALSE(p.changed(5000));
  EXPECT_TRUE(p.changed(5000 + kBurstGapUs - 1));
  p.toTimer(6000);
  EXPECT_TRUE(p.timed());
  EXPECT_EQ(p.dueIn(6000), kTimedMeasureUs);
  EXPECT_EQ(p.dueIn(6000 + kTimedMeasureUs), 0);
  EXPECT_EQ(p.dueIn(6000 + 5 * kTimedMeasureUs), 0);  // late: due at once
  // On the timer a change asks for nothing more; each measure sets the next.
  EXPECT_FALSE(p.changed(7000));
  p.measured(7000);
  EXPECT_EQ(p.dueIn(7000), kTimedMeasureUs);
}

TEST(Pace, BackOnEventsTheNextCloseChangeStartsTheTimerAgain) {
  Pace p;
  p.changed(0);
  ASSERT_TRUE(p.changed(10));
  p.toTimer(10);
  p.toEvents();
  EXPECT_FALSE(p.timed());
  EXPECT_EQ(p.dueIn(20), -1);
  EXPECT_TRUE(p.changed(20 + kBurstGapUs / 2));
  EXPECT_FALSE(p.changed(20 + 10 * kBurstGapUs));
}

}  // namespace
