// A huge string set: 150,000 strings handed to one watcher back to back,
// then changes while its matcher of them is being made (Hyperscan takes
// seconds for that, longer than the overseer waits for a hand-over).  The
// hand-overs must be taken at once, the watcher must live, and every line
// appended meanwhile must be matched once against the strings as changed:
// an added string found, a removed one not; a report asked for meanwhile
// comes once, whole.  Ground truth: the answers, the
// watcher's process, and the match lines a printer window reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "fault_support.h"

namespace fault {
namespace {

// The i-th string: its number, then letters of a fixed pseudo-random run,
// so that no string is part of another and the matcher's making costs what
// a set of words costs, not what one of near-equal numbers costs.
std::string key(int i) {
  char k[32];
  std::snprintf(k, sizeof k, "s%06d", i);
  std::string s = k;
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
  for (int j = 0; j < 9; ++j) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

using HugeStringSet = SystemTest;

TEST_F(HugeStringSet, ChangesDuringTheMatchersMakingAreTakenAtOnceAndMatched) {
  constexpr int kStrings = 150000;
  const std::string f = "/tmp/big.log";
  writeFile(f, "");
  ASSERT_NO_FATAL_FAILURE(startSystem({f}));
  pid_t w = watcherPids(in.status().value_or(""))[f];
  ASSERT_TRUE(waitWatching(w));

  // Sent back to back, in descending order: each string goes to the head
  // of the overseer's and the watcher's sorted lists, so that what is
  // measured is the hand-overs, not walks of those lists.  (Should the
  // answers stop coming, the overseer is killed, so that a send held up by
  // a full FIFO ends.)
  auto t0 = std::chrono::steady_clock::now();
  ScopedThread sender(
      [&] {
        std::string bytes;
        for (int i = kStrings - 1; i >= 0; --i) bytes += encode(ADD_STRING, {f, key(i)});
        in.send(bytes);
      },
      [&] { ov->session().killGroup(SIGKILL); });
  size_t added = 0;
  for (int k = 0; k < kStrings; ++k) {
    auto a = in.answer(20000ms);
    ASSERT_TRUE(a.has_value()) << "no answer after " << k;
    added += a == STRING_ADDED;
  }
  sender.join();
  ASSERT_EQ(added, static_cast<size_t>(kStrings));
  std::printf("%d strings added in %.1f s\n", kStrings,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // The first line after them: the watcher begins to make their matcher.
  // Once it has been at it for a while (10 ticks of processor time, where
  // the making takes long enough to be seen), a string is added and one
  // removed, a report is asked for, and a line is appended that holds both
  // strings.
  long before = cpuTicks(w);
  appendFile(f, "one " + key(7) + "\n");
  waitFor([&] { return cpuTicks(w) >= before + 10; }, 3000ms);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(in.ask(ADD_STRING, {f, "last"}), STRING_ADDED);
  EXPECT_EQ(in.ask(REMOVE_STRING, {f, key(9)}), STRING_REMOVED);
  EXPECT_EQ(in.ask(RECENT_REPORT, {f, "one"}), REPORTED);
  std::printf("two changes and a report taken in %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
  appendFile(f, "two " + key(9) + " last\n");
  ASSERT_TRUE(alive(w));

  // The report's block comes whole, in one write, among the match lines.
  std::string want = matchLine(f, 1, key(7)) + matchLine(f, 2, "last");
  std::string block = reportHeader("one", f) + matchLine(f, 1, "one") + "\n\n";
  EXPECT_TRUE(printer.waitFor(
      [&](const std::string& t) { return t.size() >= want.size() + block.size(); }, 60000ms))
      << printer.text();
  ASSERT_TRUE(sync(in, f));
  std::string got = printer.settle(200ms);
  size_t at = got.find(block);
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_EQ(got.erase(at, block.size()), want);
  EXPECT_TRUE(alive(w));
}

}  // namespace
}  // namespace fault
