// A watcher that misses its text because it was stopped, and runs again
// around the moment the overseer gives up on it, while the next hand-over,
// to another watcher, follows at once.  Ground truth: which strings each
// watcher matches, against the answers.  Whatever the timing, a text
// reaches only the watcher signalled for it, whole, and "terminated" is
// answered only for a watcher that has indeed ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

bool pendingSignal(pid_t pid, int sig) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("ShdPnd:");
  return at != std::string::npos &&
         (std::stoull(s.substr(at + 7), nullptr, 16) & (1ULL << (sig - 1)));
}

bool stopped(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t at = s.rfind(')');
  return at != std::string::npos && at + 2 < s.size() && s[at + 2] == 'T';
}

using HandOverRace = SystemTest;

TEST_F(HandOverRace, AStaleReaderNeverTakesTheNextText) {
  const std::string a = "/tmp/a.log", b = "/tmp/b.log";
  writeFile(a, "");
  writeFile(b, "");
  ASSERT_NO_FATAL_FAILURE(startSystem({a, b}));
  // When A runs again, counted from the request (the overseer gives up
  // after 3 s); -1: only once its answer came.
  const int resumeAfterMs[] = {-1, 2600, 2850, 2950, 3000, 3050, 3150, -1};
  int aLines = 0, bLines = 0, aGone = 0;
  for (int round = 0; round < static_cast<int>(std::size(resumeAfterMs)); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string sa = "a" + std::to_string(round), sb = "b" + std::to_string(round);
    pid_t wa = watcherPids(in.status().value_or(""))[a];
    ASSERT_TRUE(waitWatching(wa));
    ASSERT_EQ(kill(wa, SIGSTOP), 0);
    ASSERT_TRUE(waitFor([&] { return stopped(wa); }, 5000ms));
    auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> answerA, answerB;
    if (resumeAfterMs[round] < 0) {
      ASSERT_TRUE(in.send(encode(ADD_STRING, {a, sa})));
      answerA = in.answer(10000ms);
      kill(wa, SIGCONT);
      ASSERT_TRUE(in.send(encode(ADD_STRING, {b, sb})));
      answerB = in.answer(10000ms);
    } else {
      // Both requests at once: B's hand-over begins the moment A's ends.
      ASSERT_TRUE(in.send(encode(ADD_STRING, {a, sa}) + encode(ADD_STRING, {b, sb})));
      ASSERT_TRUE(waitFor([&] { return pendingSignal(wa, SIGUSR1); }, 5000ms));
      std::this_thread::sleep_until(t0 + Millis(resumeAfterMs[round]));
      kill(wa, SIGCONT);
      answerA = in.answer(10000ms);
      answerB = in.answer(10000ms);
    }
    EXPECT_EQ(answerB, STRING_ADDED);
    ASSERT_TRUE(answerA == STRING_ADDED || answerA == WATCHER_GONE) << answerA.value_or("none");
    bool aTookIt = answerA == STRING_ADDED;
    // "Terminated" is true: the watcher has ended, before the answer.
    if (!aTookIt) {
      EXPECT_FALSE(alive(wa));
      ++aGone;
    }

    // Each watcher matches exactly the strings its answers say it has.
    printer.clear();
    appendFile(b, "line " + sa + " " + sb + "\n");
    ++bLines;
    std::string want = matchLine(b, bLines, sb);
    if (aTookIt) {
      appendFile(a, "line " + sa + " " + sb + "\n");
      ++aLines;
      want = matchLine(a, aLines, sa) + want;
    }
    ASSERT_TRUE(printer.waitFor([&](const std::string& t) { return t.size() >= want.size(); }));
    ASSERT_TRUE(sync(in, b));
    if (aTookIt) {
      ASSERT_TRUE(sync(in, a));
    }
    printer.settle(50ms);
    EXPECT_EQ(linesOf(printer.text(), b), matchLine(b, bLines, sb));
    EXPECT_EQ(linesOf(printer.text(), a), aTookIt ? matchLine(a, aLines, sa) : "");
    EXPECT_EQ(printer.text().find("[]"), std::string::npos) << printer.text();
    std::set<std::string> bHas = watchedStrings(in.status().value_or(""))[b];
    EXPECT_EQ(bHas.count(sa), 0u);
    if (aTookIt) {
      // Its old strings go for the next round: one watched string each time.
      ASSERT_EQ(in.ask(REMOVE_STRING, {a, sa}), STRING_REMOVED);
    } else {
      // Watched again by a new watcher, in place of the ended one.
      ASSERT_EQ(in.ask(ADD_FILE, {a}), FILE_ADDED);
    }
    ASSERT_EQ(in.ask(REMOVE_STRING, {b, sb}), STRING_REMOVED);
  }
  // The rounds that resume A only after the answer always find it ended.
  EXPECT_GE(aGone, 2);
}

}  // namespace
}  // namespace fault
