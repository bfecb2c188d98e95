// The match line, written by the watchers and read back by the printer:
// every form the watchers write reads back to the parts it was made of.
#include "match_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "line_text.h"
#include "pattern.h"

namespace {

struct Shown {
  unsigned flags;
  const char* text;
  const char* shown;  // as the match line carries it
};
// A literal, and each of the shown forms of a pattern.
const Shown kStrings[] = {
    {0, "erro", "erro"},
    {0, "", ""},
    {0, "two words", "two words"},
    {PATTERN_REGEX, "erro|falha", "/erro|falha/"},
    {PATTERN_REGEX | PATTERN_IGNORE_CASE, "^ERRO [0-9]+", "/^ERRO [0-9]+/i"},
    {PATTERN_IGNORE_CASE, "Disco Cheio", "\"Disco Cheio\"i"},
    {PATTERN_REGEX, "a]b", "/a]b/"},
};

std::string shownOf(const Shown& s) {
  return s.flags == 0 ? std::string(s.text) : shownPattern(patternKey(s.flags, s.text));
}

TEST(MatchLines, TheShownFormsAreWrittenByteForByte) {
  struct Case {
    const Shown& s;
    int64_t number;
    const char* want;
  } cases[] = {
      {kStrings[0], 11, "/var/log/x:    11 [erro]\n"},
      {kStrings[1], 1, "/var/log/x:     1 []\n"},
      {kStrings[3], 12345, "/var/log/x: 12345 [/erro|falha/]\n"},
      {kStrings[4], 1234567, "/var/log/x: 1234567 [/^ERRO [0-9]+/i]\n"},
      {kStrings[5], 7, "/var/log/x:     7 [\"Disco Cheio\"i]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownOf(c.s), c.s.shown);
    std::string got;
    appendMatchLine(got, "/var/log/x", c.number, shownOf(c.s));
    EXPECT_EQ(got, c.want);
  }
  std::string got;
  appendMatchLineWithText(got, "/var/log/x", 3, "/erro/i", "ERRO: disco\x1b");
  EXPECT_EQ(got, "/var/log/x:     3 [/erro/i] ERRO: disco\\x1b\n");
}

// Each string, with and without the line's text, at numbers of every
// width, on paths that hold ": " and brackets, reads back whole.
TEST(MatchLines, WhatIsWrittenReadsBack) {
  const char* paths[] = {"/var/log/x", "/tmp/a b.log", "/tmp/a: b.log", "/tmp/[x].log", "f"};
  const int64_t numbers[] = {0, 1, 99999, 100000, 12345678901LL};
  const char* texts[] = {nullptr, "", "disco cheio", "erro: [a] b", "\x01\xff"};
  for (const char* path : paths)
    for (int64_t n : numbers)
      for (const auto& s : kStrings)
        for (const char* text : texts) {
          std::string line;
          if (text == nullptr)
            appendMatchLine(line, path, n, shownOf(s));
          else
            appendMatchLineWithText(line, path, n, shownOf(s), text);
          ASSERT_EQ(line.back(), '\n');
          line.pop_back();
          SCOPED_TRACE(line);
          for (int known = 0; known < 2; ++known) {
            sMatchLine m;
            ASSERT_TRUE(known != 0 ? parseMatchLineOf(line, path, s.shown, m)
                                   : parseMatchLine(line, m));
            EXPECT_EQ(matchPath(line, m), path);
            EXPECT_EQ(matchNumber(line, m), std::to_string(n));
            EXPECT_EQ(matchString(line, m), s.shown);
            std::string_view shownText;
            EXPECT_EQ(readShown(matchString(line, m), shownText), s.flags);
            EXPECT_EQ(shownText, s.text);
            EXPECT_EQ(m.text != std::string::npos, text != nullptr);
            if (text != nullptr) {
              std::string bytes;
              bool cut = true;
              ASSERT_TRUE(decodeLineText(matchText(line, m), bytes, cut));
              EXPECT_EQ(bytes, text);
              EXPECT_FALSE(cut);
            }
          }
        }
}

// A string that holds "] " is read right only where the string is known,
// with or without the line's text; a path that ends like a match line's
// head is read right only where the path is known.
TEST(MatchLines, WhatOnlyAKnownPathOrStringSettles) {
  std::string line;
  appendMatchLineWithText(line, "/v", 7, "/a] b/", "t");
  line.pop_back();
  sMatchLine m;
  ASSERT_TRUE(parseMatchLine(line, m));
  EXPECT_EQ(matchString(line, m), "/a");
  ASSERT_TRUE(parseMatchLineOf(line, "/v", "/a] b/", m));
  EXPECT_EQ(matchString(line, m), "/a] b/");
  EXPECT_EQ(matchText(line, m), "t");

  line.clear();
  appendMatchLine(line, "/v", 7, "/a] b/");
  line.pop_back();
  ASSERT_TRUE(parseMatchLine(line, m));
  EXPECT_EQ(matchString(line, m), "/a");
  EXPECT_EQ(matchText(line, m), "b/]");
  ASSERT_TRUE(parseMatchLineOf(line, "/v", "/a] b/", m));
  EXPECT_EQ(matchString(line, m), "/a] b/");
  EXPECT_EQ(m.text, std::string::npos);

  line.clear();
  appendMatchLine(line, "/tmp/x:     1 [y]", 2, "z");
  line.pop_back();
  ASSERT_TRUE(parseMatchLine(line, m));
  EXPECT_EQ(matchPath(line, m), "/tmp/x");
  ASSERT_TRUE(parseMatchLineOf(line, "/tmp/x:     1 [y]", "z", m));
  EXPECT_EQ(matchPath(line, m), "/tmp/x:     1 [y]");
  EXPECT_EQ(matchNumber(line, m), "2");
}

TEST(MatchLines, AKnownPathOrStringMustBeThere) {
  const char* lines[] = {
      "/v:     7 [erro]x",
      "/w:     7 [erro]",
      "/v:     7 [err]",
      "/v:    7 [erro]",
      "/v:     7 [erro",
      "/v:     7 erro]",
      "/v",
      "/v: ",
      "/v:     7 [erro",
      "/v:       [erro]",
  };
  for (const char* l : lines) {
    sMatchLine m;
    EXPECT_FALSE(parseMatchLineOf(l, "/v", "erro", m)) << l;
  }
}

}  // namespace
