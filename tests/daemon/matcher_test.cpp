// containsString and Matcher: the true substring test over bytes.
#include "matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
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
  EXPECT_EQ(none.firstMatchingLine("a\nb\n"), 4u);
}

// A watcher replaces its matcher by moving a new one in: the moved-to
// matcher answers as the one it came from, whichever search it uses (one
// string, a few, many).
TEST(Matcher, AMovedMatcherAnswersAlike) {
  const std::vector<std::vector<std::string>> sets = {
      {"y"}, {"x", "y"}, {"ab", "x", "y", "zz", "Q9", "w!"}};
  for (const auto& set : sets) {
    SCOPED_TRACE(testing::PrintToString(set));
    Matcher source(set);
    Matcher moved(std::move(source));
    Matcher assigned;
    assigned = Matcher(set);
    for (const Matcher* m : {&moved, &assigned}) {
      std::vector<uint32_t> hits;
      m->matches("x y", hits);
      EXPECT_EQ(hits.size(), set.size() == 1 ? 1u : 2u);
      EXPECT_EQ(m->firstMatchingLine("a\nb\nx y\n"), 4u);
    }
  }
}

TEST(Matcher, FindsTheFirstLineThatHoldsAPattern) {
  // n bytes of lines in which no case's pattern occurs.
  auto pad = [](size_t n) {
    std::string t;
    while (t.size() + 50 < n) t += std::string(49, 'x') + "\n";
    return t + std::string(n - t.size() - 1, 'x') + "\n";
  };
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    size_t first;
  };
  const std::vector<Case> cases = {
      {{"b"}, "a\nab\nb\n", 2},
      {{"zz", "b"}, "a\nab\nb\n", 2},
      {{"b", "c"}, "a\na\n", 4},  // none
      {{"ab"}, "a\nb\n", 4},      // not across a line feed
      {{"ab", "cd"}, "xa\nbc\nd", 7},
      {{"ab", "cd"}, "xa\nbc\ncd", 6},  // a last line without its line feed
      {{"x", ""}, "a\nb\n", 0},         // the empty pattern: the first line
      {{""}, "", 0},                    // an empty text has no line
      {{"a\n", "a\nb"}, "a\nb\n", 4},   // a pattern with a line feed is in no line
      {{"b", "a\nb"}, "a\nb\n", 2},
      {{std::string("\0b", 2), "q"}, std::string("a\n\0b\n", 5), 2},
      // Long texts, searched a window at a time: an occurrence across a
      // window's end, one only past a string found nowhere, one in a line
      // that another one's later start shares.
      {{"needle", "zz"}, pad(16380) + "needle\n", 16380},
      {{"needle", "zz"}, pad(16384) + "x needle\n", 16384},
      {{"zz", "needle"}, pad(40000) + "q zz\nneedle", 40000},
      {{"a long one", "one", "q"}, pad(16375) + "a long one\n" + pad(20000) + "q", 16375},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns) + " in " +
                 testing::PrintToString(c.text.substr(0, 64)));
    EXPECT_EQ(Matcher(c.patterns).firstMatchingLine(c.text), c.first);
  }
}

// The matcher against containsString on generated pattern sets and lines:
// a small alphabet (NUL and line feed in it) makes patterns overlap, occur
// at the very ends, many times in a line, or inside each other.
TEST(Matcher, AgreesWithContainsStringOnGeneratedCases) {
  std::mt19937 rng(20240611);
  const std::string alphabet("ab\0c\nab", 8);
  auto text = [&](size_t maxLen, bool lineFeeds) {
    std::string t(rng() % (maxLen + 1), 'a');
    for (char& ch : t) {
      ch = alphabet[rng() % alphabet.size()];
      if (!lineFeeds && ch == '\n') ch = 'b';
    }
    return t;
  };
  std::vector<uint32_t> hits;
  for (int round = 0; round < 600; ++round) {
    // Set sizes: none, one (searched alone), and many.
    size_t n = round % 10 == 0 ? 0 : round % 3 == 0 ? 1 : 2 + rng() % 40;
    std::vector<std::string> patterns;
    while (patterns.size() < n) {
      std::string p = text(round % 2 == 0 ? 3 : 7, rng() % 8 == 0);
      if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
    }
    std::sort(patterns.begin(), patterns.end());
    Matcher m(patterns);
    auto expected = [&](const std::string& line) {
      std::vector<uint32_t> want;
      for (uint32_t i = 0; i < patterns.size(); ++i)
        if (contains(line, patterns[i]) == 1) want.push_back(i);
      return want;
    };
    for (int l = 0; l < 20; ++l) {
      std::string line = text(40, l % 5 == 0);
      SCOPED_TRACE(testing::PrintToString(patterns) + " in " + testing::PrintToString(line));
      m.matches(line, hits);
      ASSERT_EQ(hits, expected(line));
    }
    // A run of lines: the first that holds a pattern.
    std::string run = text(400, true);
    size_t want = run.size();
    for (size_t at = 0; at < run.size();) {
      size_t lf = run.find('\n', at);
      size_t stop = lf == std::string::npos ? run.size() : lf;
      if (!expected(run.substr(at, stop - at)).empty()) {
        want = at;
        break;
      }
      at = stop + 1;
    }
    SCOPED_TRACE(testing::PrintToString(patterns) + " in " + testing::PrintToString(run));
    ASSERT_EQ(m.firstMatchingLine(run), want);
  }
}

}  // namespace

// Literals and patterns in one matcher: the patterns' indices follow the
// literals', a line's hits are literals then patterns, and the first
// matching line of a text is the first line either kind matches, however
// far apart they lie (the search goes a window of lines at a time), never
// a line a match would only make by crossing a line feed.
TEST(MatcherWithPatterns, FirstLineAndHitsOfBothKinds) {
  const std::string re(1, '\x02'), ci(1, '\x01');
  Matcher m({"lit"}, {ci + "Erro", re + "a[^z]*q", re + "^disk 9[0-9]%$"});
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.pattern(0), "lit");
  EXPECT_EQ(m.pattern(1), "\"Erro\"i");
  EXPECT_EQ(m.pattern(2), "/a[^z]*q/");
  EXPECT_EQ(m.pattern(3), "/^disk 9[0-9]%$/");
  std::vector<uint32_t> hits;
  m.matches("lit ERRO a q", hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0, 1, 2}));
  m.matches("disk 95%", hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{3}));
  m.matches("x disk 95%", hits);
  EXPECT_TRUE(hits.empty());

  std::string filler;
  while (filler.size() < 100000) filler += "nothing to see on this line\n";
  struct Case {
    std::string text;
    size_t first;
  };
  const std::vector<Case> cases = {
      {filler + "disk 97%\n" + filler + "lit\n", filler.size()},
      {filler + "lit\n" + filler + "erro\n", filler.size()},
      {filler + "ab\ncq\n" + filler, 2 * filler.size() + 6},
      {"ab\ncq\nxaq\n", 6},
      {filler + filler + "an ERRO", 2 * filler.size()},
      {filler + "disk 99%", filler.size()},
  };
  for (const auto& c : cases) EXPECT_EQ(m.firstMatchingLine(c.text), c.first) << c.first;
}

// Case-insensitive literals, searched apart from the expressions: they
// fold the ASCII letters alone, take every other byte as it is (a dot, a
// backslash, UTF-8), never match a line through a line feed of theirs,
// and keep their indices among the expressions around them.
TEST(MatcherWithPatterns, CaseInsensitiveLiteralsBesideExpressions) {
  const std::string re(1, '\x02'), ci(1, '\x01');
  // Keys sort by flags: the -i literals first, then the expressions.
  Matcher m({"lit"}, {ci + "a.b", ci + "c\\d", ci + "x\ny", ci + "\xc3\xa9t\xc3\xa9", ci + "Erro",
                      re + "^disk [0-9]+$"});
  ASSERT_EQ(m.size(), 7u);
  struct Case {
    std::string line;
    std::vector<uint32_t> hits;
  };
  const std::vector<Case> cases = {
      {"A.B", {1}},
      {"axb", {}},
      {"C\\D", {2}},
      {"cd", {}},
      {"x y", {}},
      {"\xc3\xa9t\xc3\xa9", {4}},
      {"\xc3\xa9T\xc3\xa9", {4}},
      {"\xc3\x89t\xc3\x89", {}},
      {"eRRo lit a.b", {0, 1, 5}},
      {"disk 42", {6}},
      {"erro: disk 42", {5}},
  };
  std::vector<uint32_t> hits;
  for (const auto& c : cases) {
    m.matches(c.line, hits);
    EXPECT_EQ(hits, c.hits) << c.line;
  }
  std::string filler;
  while (filler.size() < 100000) filler += "nothing to see on this line\n";
  EXPECT_EQ(m.firstMatchingLine(filler + "x\ny\n" + filler + "An erro\n"), 2 * filler.size() + 4);
  EXPECT_EQ(m.firstMatchingLine(filler + "x\ny\n"), filler.size() + 4);
  EXPECT_EQ(m.firstMatchingLine("x\n" + filler + "ERRO"), filler.size() + 2);
}
