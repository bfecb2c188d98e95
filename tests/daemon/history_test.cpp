// The history: pruning beyond 60 seconds and the report's starting record,
// as functions of given times.
#include "history.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks how the history drops old records and picks the one a report starts from. Each test gets
// a fresh list from the fixture, adds records at made-up times, and compares what the list then
// holds, so no real clock is involved.
class History : public ::testing::Test {
 protected:
  void SetUp() override { hist = PLL_new(); }
  void TearDown() override {
    // Empties the list first, since the list itself is freed next.
    clearHistory(hist);
    std::free(hist);
  }
  std::vector<time_t> times() const {
    std::vector<time_t> t;
    for (PNode n = hist->head; n != nullptr; n = n->next)
      t.push_back(static_cast<Occurr>(n->data)->t);
    return t;
  }
  PLL hist = nullptr;
};

constexpr time_t T0 = 1700000000;

TEST_F(History, KeepsARecordSixtySecondsOldAndPrunesOneOlder) {
  ASSERT_TRUE(addOccurr(hist, T0, 0, 0));
  ASSERT_TRUE(addOccurr(hist, T0 + 1, 10, 1));
  ASSERT_TRUE(addOccurr(hist, T0 + 60, 20, 2));
  EXPECT_EQ(times(), (std::vector<time_t>{T0, T0 + 1, T0 + 60}));
  ASSERT_TRUE(addOccurr(hist, T0 + 61, 30, 3));
  // At T0 + 61 the record of T0 is 61 seconds old and goes, while T0 + 1 is exactly 60 and stays.
  EXPECT_EQ(times(), (std::vector<time_t>{T0 + 1, T0 + 60, T0 + 61}));
  // Pruning stops at the first record young enough.
  ASSERT_TRUE(addOccurr(hist, T0 + 200, 40, 4));
  EXPECT_EQ(times(), (std::vector<time_t>{T0 + 200}));
}

TEST_F(History, RecordsOfOneSecondStartFromTheFirst) {
  ASSERT_TRUE(addOccurr(hist, T0, 5, 1));
  ASSERT_TRUE(addOccurr(hist, T0, 9, 2));
  ASSERT_EQ(hist->size, 1);
  Occurr o = static_cast<Occurr>(hist->head->data);
  EXPECT_EQ(o->offset, 5);
  EXPECT_EQ(o->line, 1);
  ASSERT_TRUE(addOccurr(hist, T0 + 1, 12, 3));
  EXPECT_EQ(hist->size, 2);
}

TEST_F(History, ARecordAddedAfterAClockStepBackIsKept) {
  ASSERT_TRUE(addOccurr(hist, T0 + 10, 0, 0));
  ASSERT_TRUE(addOccurr(hist, T0, 5, 1));
  EXPECT_EQ(times(), (std::vector<time_t>{T0 + 10, T0}));
}

TEST_F(History, TheStartingRecordIsTheOldestOfTheLastSixtySeconds) {
  EXPECT_EQ(firstRecent(hist, T0), nullptr);  // empty history
  ASSERT_TRUE(addOccurr(hist, T0, 0, 0));
  ASSERT_TRUE(addOccurr(hist, T0 + 5, 50, 5));
  struct Case {
    time_t now;
    int64_t offset;  // of the starting record; -1: none
  };
  // The limit is inclusive: at T0 + 65 the record of T0 + 5 is 60 seconds old and still counts, at
  // T0 + 66 none does.
  for (Case c :
       {Case{T0, 0}, Case{T0 + 60, 0}, Case{T0 + 61, 50}, Case{T0 + 65, 50}, Case{T0 + 66, -1}}) {
    SCOPED_TRACE(c.now - T0);
    Occurr o = firstRecent(hist, c.now);
    if (c.offset == -1) {
      EXPECT_EQ(o, nullptr);
    } else {
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->offset, c.offset);
    }
  }
}

}  // namespace
