// The set of watched strings: one trailing line feed dropped, ascending
// byte order, no duplicates.
#include "watched_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class WatchedStrings : public ::testing::Test {
 protected:
  void SetUp() override { set = PLL_new(); }
  void TearDown() override {
    // The nodes are reached through the set, so they have to go before the set itself is freed.
    clearStrings(set);
    std::free(set);
  }
  std::vector<std::string> contents() const {
    std::vector<std::string> v;
    // Follows the links as they are, without sorting, so comparing the result also checks the
    // order.
    for (PNode n = set->head; n != nullptr; n = n->next)
      v.emplace_back(static_cast<char*>(n->data));
    return v;
  }
  PLL set = nullptr;
};

TEST_F(WatchedStrings, AddDropsOneTrailingLineFeedAndKeepsByteOrder) {
  // addString gives 1 for a string that was added and 0 for one already there.
  EXPECT_EQ(addString(set, "b"), 1);
  EXPECT_EQ(addString(set, "a\n"), 1);
  EXPECT_EQ(addString(set, "c\n\n"), 1);     // keeps one line feed
  EXPECT_EQ(addString(set, " a "), 1);       // blanks stay
  // Holds only if bytes compare as unsigned; as signed chars these two would be negative and sort
  // first.
  EXPECT_EQ(addString(set, "\xc3\xa9"), 1);  // bytes above 127 sort last
  EXPECT_EQ(addString(set, ""), 1);
  EXPECT_EQ(addString(set, "\n"), 0);  // the empty string again
  EXPECT_EQ(addString(set, "a"), 0);   // already there
  EXPECT_EQ(contents(), (std::vector<std::string>{"", " a ", "a", "b", "c\n", "\xc3\xa9"}));
}

TEST_F(WatchedStrings, RemoveNamesTheStringAsAddDid) {
  addString(set, "a\n");
  addString(set, "b");
  EXPECT_EQ(remString(set, "a\n"), 1);
  // The line feed was dropped on both sides: "a\n" has already removed "a", so nothing is left to
  // remove.
  EXPECT_EQ(remString(set, "a"), 0);
  EXPECT_EQ(remString(set, "zz"), 0);
  EXPECT_EQ(remString(set, "b\n"), 1);
  EXPECT_TRUE(contents().empty());
}

TEST_F(WatchedStrings, ATextEndsAtItsFirstNul) {
  // The length of 5 gets the NUL and "cd" into the argument; without it the literal itself would
  // end at "ab".
  addString(set, std::string("ab\0cd", 5));
  EXPECT_EQ(contents(), (std::vector<std::string>{"ab"}));
}

TEST_F(WatchedStrings, TheMatcherReportsInTheSetsOrder) {
  // Neither the order of adding nor the order in the text below is the sorted one, so the expected
  // result can come only from the set's order.
  for (const char* s : {"zeta", "alpha", "mid"}) addString(set, s);
  Matcher m = matcherFor(set);
  std::vector<uint32_t> hits;
  m.matches("mid zeta alpha", hits);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(m.pattern(hits[0]), "alpha");
  EXPECT_EQ(m.pattern(hits[1]), "mid");
  EXPECT_EQ(m.pattern(hits[2]), "zeta");
}

}  // namespace
