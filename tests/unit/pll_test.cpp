/*
 * Checks a linked list that holds caller-owned void pointers and is reached through PLL functions
 * as well as its head, tail and size fields. The fixture creates the lists and releases them after
 * the test body, while items() turns a list into a vector of strings and checks on the way that
 * the three fields agree. Most tests change a list and then compare that vector, so a broken link,
 * tail or count shows even where the order looks right. Searching, removing and inserting take the
 * comparator as an argument, which lets one test run under two of them.
 */
#include "pll.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "v_strcmp.h"

namespace {

// Elements from head to tail, read through the fields as users do, with
// the invariants checked on the way.
std::vector<std::string> items(PLL l) {
  std::vector<std::string> out;
  PNode last = nullptr;
  for (PNode n = l->head; n != nullptr; n = n->next) {
    // Building a string from the element reads it as text, so a list that holds a null element
    // can't go through here.
    out.emplace_back(static_cast<const char*>(n->data));
    last = n;
  }
  EXPECT_EQ(static_cast<size_t>(l->size), out.size());
  EXPECT_EQ(l->head == nullptr, l->size == 0);
  // The tail is followed only when there are elements, since the second check dereferences it.
  if (l->size > 0) {
    EXPECT_EQ(l->tail, last);
    EXPECT_EQ(l->tail->next, nullptr);
  }
  return out;
}

using V = std::vector<std::string>;
// Writable arrays, because the list takes plain void pointers. Their addresses serve as
// identities: comparing a popped element with A compares pointers, not text.
char A[] = "a", B[] = "b", C[] = "c", AB[] = "ab", ABC[] = "abc", UP[] = "Z", HI[] = "\xc3\xa9";

// Only the sign of a comparator's answer may count. A list that tested for exactly -1 or 1 would
// go wrong with this one.
int wideCmp(const void* k, const void* e) {  // answers -5 / 0 / 7
  int c = v_strcmp(k, e);
  return c < 0 ? -5 : c > 0 ? 7 : 0;
}

// Lists made by a test are emptied and released after it: the module has
// no operation for that, their owner does it.
class Pll : public testing::Test {
 protected:
  PLL make() {
    PLL l = PLL_new();
    made_.push_back(l);
    return l;
  }
  void TearDown() override {
    // Emptying goes by size and not by what pop returns, because a stored null element pops as
    // null too. The elements belong to the tests, and some are locals already gone by now, so the
    // popped pointers are dropped unread.
    for (PLL l : made_) {
      while (l->size > 0) PLL_pop(l);
      free(l);
    }
  }

 private:
  std::vector<PLL> made_;
};

TEST_F(Pll, EmptyListRefusesAndReportsNothing) {
  PLL l = make();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(PLL_size(l), 0);
  EXPECT_EQ(PLL_pop(l), nullptr);
  EXPECT_EQ(PLL_search(l, A, v_strcmp), nullptr);
  EXPECT_EQ(PLL_remove(l, A, v_strcmp), nullptr);
  int calls = 0;
  // A lambda without captures can become a plain function pointer. The static pointer gives it a
  // way to reach the local count.
  static int* counter;
  counter = &calls;
  PLL_map(l, [](void*) { ++*counter; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(PLL_insert(l, A, v_strcmp), 1);
  EXPECT_EQ(l->head, l->tail);
  EXPECT_EQ(items(l), V{"a"});
}

TEST_F(Pll, NullListAndNullComparator) {
  EXPECT_EQ(PLL_push(nullptr, A), 0);
  EXPECT_EQ(PLL_enqueue(nullptr, A), 0);
  EXPECT_EQ(PLL_insert(nullptr, A, v_strcmp), 0);
  EXPECT_EQ(PLL_pop(nullptr), nullptr);
  EXPECT_EQ(PLL_search(nullptr, A, v_strcmp), nullptr);
  EXPECT_EQ(PLL_remove(nullptr, A, v_strcmp), nullptr);
  PLL_map(nullptr, [](void*) { FAIL(); });
  PLL l = make();
  // One element is stored first, so that the calls below have something to compare or visit and do
  // not return early just because the list is empty.
  PLL_push(l, A);
  EXPECT_EQ(PLL_search(l, A, nullptr), nullptr);
  EXPECT_EQ(PLL_remove(l, A, nullptr), nullptr);
  PLL_map(l, nullptr);
  EXPECT_EQ(items(l), V{"a"});
}

TEST_F(Pll, PushStacksEnqueueQueues) {
  PLL s = make(), q = make();
  for (char* x : {A, B, C}) {
    EXPECT_EQ(PLL_push(s, x), 1);
    EXPECT_EQ(PLL_enqueue(q, x), 1);
  }
  EXPECT_EQ(items(s), (V{"c", "b", "a"}));
  EXPECT_EQ(items(q), (V{"a", "b", "c"}));
  EXPECT_EQ(PLL_pop(q), A);
  EXPECT_EQ(items(q), (V{"b", "c"}));
}

TEST_F(Pll, EmptiedListTakesNewFirstAndLast) {
  // After the pop, a tail still pointing at the old node would make the enqueue link behind
  // something no longer in the list, so both ways of adding are tried.
  for (bool viaPush : {false, true}) {
    PLL l = make();
    PLL_enqueue(l, A);
    EXPECT_EQ(PLL_pop(l), A);
    EXPECT_EQ(l->size, 0);
    EXPECT_EQ(l->head, nullptr);
    viaPush ? PLL_push(l, B) : PLL_enqueue(l, B);
    EXPECT_EQ(l->head, l->tail);
    EXPECT_EQ(items(l), V{"b"});
    EXPECT_EQ(PLL_remove(l, B, v_strcmp), B);
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
  }
}

TEST_F(Pll, RemovingTheLastMovesTail) {
  PLL l = make();
  for (char* x : {A, B, C}) PLL_enqueue(l, x);
  EXPECT_EQ(PLL_remove(l, C, v_strcmp), C);
  EXPECT_STREQ(static_cast<char*>(l->tail->data), "b");
  // Appending right after the last element was removed shows that the tail is a node still linked
  // from the head: a, b, then ab.
  PLL_enqueue(l, AB);
  EXPECT_EQ(items(l), (V{"a", "b", "ab"}));
  EXPECT_EQ(PLL_remove(l, B, v_strcmp), B);  // from the middle
  EXPECT_EQ(PLL_remove(l, A, v_strcmp), A);  // the head of a longer list
  EXPECT_EQ(PLL_remove(l, C, v_strcmp), nullptr);
  EXPECT_EQ(items(l), V{"ab"});
}

TEST_F(Pll, InsertKeepsAscendingByteOrderAndRefusesEquals) {
  struct Case {
    std::vector<char*> in;
    V order;
  } cases[] = {
      {{B, A, C}, {"a", "b", "c"}},
      {{ABC, A, AB}, {"a", "ab", "abc"}},
      {{HI, A, UP}, {"Z", "a", "\xc3\xa9"}},  // upper case first, bytes >= 0x80 last
  };
  // The inputs reach different places. For abc, a, ab, the first enters an empty list, the second
  // goes before the head and the third between the two.
  for (auto& c : cases) {
    for (PLL_cmp cmp : {v_strcmp, wideCmp}) {
      PLL l = make();
      for (char* x : c.in) EXPECT_EQ(PLL_insert(l, x, cmp), 1);
      EXPECT_EQ(items(l), c.order);
      for (char* x : c.in) {
        // The copy dies at the end of each turn, which is harmless only because the refused insert
        // keeps no pointer to it.
        std::string copy = x;  // equal text, other storage
        EXPECT_EQ(PLL_insert(l, copy.data(), cmp), 0) << copy;
      }
      EXPECT_EQ(items(l), c.order);
    }
  }
}

TEST_F(Pll, SearchAndRemoveTakeTheOneNearestTheHead) {
  std::string first = "x", second = "x";
  PLL l = make();
  // Enqueue is used because insert refuses equal elements. The two texts match, so only their
  // addresses tell which one was found.
  PLL_enqueue(l, first.data());
  PLL_enqueue(l, second.data());
  EXPECT_EQ(PLL_search(l, "x", v_strcmp), first.data());
  EXPECT_EQ(PLL_remove(l, "x", v_strcmp), first.data());
  EXPECT_EQ(PLL_search(l, "x", v_strcmp), second.data());
}

TEST_F(Pll, NullElementIsStoredLikeAnyOther) {
  PLL l = make();
  EXPECT_EQ(PLL_enqueue(l, nullptr), 1);
  // A null from pop could also mean an empty list, so the size before and after is what proves the
  // element was stored.
  EXPECT_EQ(l->size, 1);
  EXPECT_EQ(PLL_pop(l), nullptr);
  EXPECT_EQ(l->size, 0);
}

TEST_F(Pll, MapVisitsHeadToTail) {
  PLL l = make();
  for (char* x : {A, B, C}) PLL_enqueue(l, x);
  static std::string seen;
  // The static string outlives the test, so a repeated run in the same process would otherwise
  // start with the old text.
  seen.clear();
  PLL_map(l, [](void* e) { seen += static_cast<char*>(e); });
  EXPECT_EQ(seen, "abc");
}

}  // namespace
