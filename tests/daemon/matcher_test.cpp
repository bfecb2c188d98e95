// containsString and Matcher: the true substring test over bytes.
#include "matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int contains(const std::string& o, const std::string& s) {
  return containsString(o.data(), o.size(), s.data(), s.size());
}

TEST(ContainsString, IsTheTrueSubstringTest) {
  struct Case {
    std::string pattern, text;
    int found;
  };
  const std::vector<Case> cases = {
      {"bc", "abc\n", 1},
      {"bc", "abc", 1},   // at the very end of the text
      {"abc", "abc", 1},  // a text contains itself
      {"abc", "abcd", 1},
      {"abc", "abcabc", 1},
      {"ab", "abc", 1},
      {"", "x", 1},
      {"", "", 1},  // the empty pattern is in every line, the empty one too
      {"abc", "ab", 0},
      {"abd", "abcabc", 0},
      {"ABC", "abc", 0},  // exact bytes, case included
      {"x\n", "ax", 0},
      {"aab", "aaab", 1},  // a partial match does not hide the next position
      {"\xc3\xa9", "caf\xc3\xa9", 1},
      {"b", std::string("a\0b", 3), 1},  // a NUL byte in the text hides nothing
      {std::string("\0b", 2), std::string("a\0b", 3), 1},
      {std::string("\0c", 2), std::string("a\0b", 3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern \"" + c.pattern + "\" in \"" + c.text + "\"");
    EXPECT_EQ(contains(c.text, c.pattern), c.found);
  }
}

TEST(ContainsString, FindsAPatternAnywhereInALongText) {
  std::string text(5000, '.');
  text.replace(3000, 3, "abc");
  EXPECT_EQ(contains(text, "abc"), 1);
  text.replace(4997, 3, "xyz");
  EXPECT_EQ(contains(text, "xyz"), 1);
  EXPECT_EQ(contains(text, "abd"), 0);
}

TEST(Matcher, YieldsTheMatchingPatternsInItsOrder) {
  Matcher m({"", "a", "b", "ba", "zz"});
  std::vector<uint32_t> hits;
  m.matches("xbay", hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0, 1, 2, 3}));
  m.matches("", hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0}));
  m.matches("zzz", hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(m.pattern(3), "ba");

  Matcher none;
  none.matches("anything", hits);
  EXPECT_TRUE(hits.empty());
}

}  // namespace
