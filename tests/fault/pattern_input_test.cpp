// Hostile patterns, through the request FIFO as any peer can send them:
// bytes that interp never sends (a NUL in an expression), a hundred
// thousand expressions on one file, and an expression that backtracks
// without end on a long line (in the build without Hyperscan, where PCRE2
// backtracks: its match limit ends the search).  Ground truth: the
// answers, the listing, the watcher's process, its standard error and
// the match lines a printer window reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "fault_support.h"

namespace fault {
namespace {

const std::string kRegex(1, '\x02');
const std::string kRegexCaseless(1, '\x03');

using PatternInput = SystemTest;

// A NUL in an expression is refused where it is (interp cannot send one;
// a literal's text still ends at it, as ever), and so is invalid UTF-8,
// whichever flags come with it; the listing is as it was.
TEST_F(PatternInput, NulAndInvalidUtf8AreRefusedWhereTheyAre) {
  const std::string f = "/tmp/bad.log";
  writeFile(f, "");
  ASSERT_NO_FATAL_FAILURE(startSystem({f}));
  std::string before = in.status().value_or("");
  struct sCase {
    std::string flags, text, answer;
  };
  const std::string at = PATTERN_INVALID + ", na posição ";
  const std::vector<sCase> cases = {
      {kRegex, std::string("ab\0c", 4), at + "2: contém um byte nulo.\n"},
      {kRegexCaseless, std::string("\0", 1), at + "0: contém um byte nulo.\n"},
      {kRegex, "ok\xc0\x80", at + "2: não é UTF-8 válido.\n"},
      {kRegex, "\xed\xa0\x80", at + "0: não é UTF-8 válido.\n"},
      {kRegexCaseless, "x\xf4\x90\x80\x80", at + "1: não é UTF-8 válido.\n"},
      {kRegex, "\xe2\x82", at + "0: não é UTF-8 válido.\n"},
  };
  for (const auto& c : cases)
    for (uint8_t code : {ADD_PATTERN, PATTERN_REPORT}) {
      SCOPED_TRACE(std::to_string(code) + " " + c.text);
      EXPECT_EQ(in.ask(code, {c.flags, f, c.text}), c.answer);
    }
  EXPECT_EQ(in.status().value_or(""), before);
  // A flags field of 0 (or none) is the literal request itself.
  EXPECT_EQ(in.ask(ADD_PATTERN, {std::string(1, '\0'), f, "lit"}), STRING_ADDED);
  EXPECT_EQ(in.ask(ADD_PATTERN, {"", f, "lit"}), STRING_ALREADY);
  EXPECT_EQ(in.ask(ADD_STRING, {f, "lit"}), STRING_ALREADY);
  // A case-insensitive literal ends at its NUL, as a literal does.
  EXPECT_EQ(in.ask(ADD_PATTERN, {std::string(1, '\x01'), f, std::string("ci\0x", 4)}),
            STRING_ADDED);
  EXPECT_NE(in.status().value_or("").find("STRINGS: \"lit\", \"ci\"i\n"), std::string::npos);
}

// The i-th expression, told apart by its number.  (Unbounded classes
// such as [0-9]+ would make Hyperscan's making of a hundred thousand take
// minutes, far longer under a sanitizer.)
std::string expression(int i) {
  char e[64];
  std::snprintf(e, sizeof e, "e%06d: disk fail(ed|ure)", i);
  return e;
}

// A hundred thousand expressions on one file: each is answered at once,
// the watcher lives and serves while their matcher is made, and then
// matches with it.
TEST_F(PatternInput, AHundredThousandExpressionsOnOneFile) {
  constexpr int kExpressions = 100000;
  const std::string f = "/tmp/many.log";
  writeFile(f, "");
  ASSERT_NO_FATAL_FAILURE(startSystem({f}));
  pid_t w = watcherPids(in.status().value_or(""))[f];
  ASSERT_TRUE(waitWatching(w));
  ASSERT_TRUE(addString(in, f, "early"));
  appendFile(f, "early\n");
  ASSERT_TRUE(
      printer.waitFor([&](const std::string& t) { return t == matchLine(f, 1, "early"); }, 10000ms))
      << printer.text();

  // Descending: each goes to the head of the sorted lists.
  auto t0 = std::chrono::steady_clock::now();
  ScopedThread sender(
      [&] {
        std::string bytes;
        for (int i = kExpressions - 1; i >= 0; --i)
          bytes += encode(ADD_PATTERN, {kRegex, f, expression(i)});
        in.send(bytes);
      },
      [&] { ov->session().killGroup(SIGKILL); });
  int added = 0;
  for (int k = 0; k < kExpressions; ++k) {
    auto a = in.answer(20000ms);
    ASSERT_TRUE(a.has_value()) << "no answer after " << k;
    added += a == STRING_ADDED;
  }
  sender.join();
  EXPECT_EQ(added, kExpressions);
  std::printf("%d expressions added in %.1f s\n", kExpressions,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // The lines after them wait for their matcher, made in the background
  // (seconds, for so many): a hand-over meanwhile is answered at once.
  appendFile(f, "x e000007: disk failed 42\ne099999: disk failure 7\nnone 1\n");
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(in.ask(REMOVE_STRING, {f, "early"}), STRING_REMOVED);
  std::printf("a hand-over during the making answered in %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
  std::string want =
      matchLine(f, 2, "/" + expression(7) + "/") + matchLine(f, 3, "/" + expression(99999) + "/");
  EXPECT_TRUE(printer.waitFor(
      [&](const std::string& t) {
        return t.size() >= matchLine(f, 1, "early").size() + want.size();
      },
      180000ms))
      << printer.text();
  std::printf("matched %.1f s after the last one was added\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
  ASSERT_TRUE(sync(in, f));
  EXPECT_EQ(printer.settle(200ms), matchLine(f, 1, "early") + want);
  EXPECT_TRUE(alive(w));
}

// An expression that backtracks without end on a long line.  Hyperscan
// never backtracks; PCRE2 stops at its match limit: the line counts as no
// match, which the watcher says once, and it goes on matching.
TEST_F(PatternInput, CatastrophicBacktrackingEndsAtTheMatchLimit) {
  const std::string f = "/tmp/slow.log";
  writeFile(f, "");
  // The overseer's standard error, which its watchers share, is collected.
  ASSERT_NO_FATAL_FAILURE(startSystem({f}));
  pid_t w = watcherPids(in.status().value_or(""))[f];
  ASSERT_TRUE(waitWatching(w));
  const std::string slow = "(x+x+)+[yz]";
  ASSERT_EQ(in.ask(ADD_PATTERN, {kRegex, f, slow}), STRING_ADDED);
  ASSERT_TRUE(addString(in, f, "fim"));
  std::string longLine(4000, 'x');
  appendFile(f, longLine + "\n" + longLine + "\nxxy fim\n");
  std::string want = matchLine(f, 3, "fim") + matchLine(f, 3, "/" + slow + "/");
  EXPECT_TRUE(
      printer.waitFor([&](const std::string& t) { return t.size() >= want.size(); }, 30000ms))
      << printer.text();
  ASSERT_TRUE(sync(in, f));
  EXPECT_EQ(printer.settle(200ms), want);
  EXPECT_TRUE(alive(w));
  std::string err = ov->stderrText();
  const std::string said = "a procura de /" + slow + "/ numa linha excedeu o limite de passos";
#if VIGILOG_TEST_HYPERSCAN
  EXPECT_EQ(count(err, said), 0u) << err;
#else
  EXPECT_EQ(count(err, said), 1u) << err;
#endif
}

}  // namespace
}  // namespace fault
