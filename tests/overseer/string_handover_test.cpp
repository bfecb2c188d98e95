// Hand-overs of a string on PIPE_STRING to a watcher: to one that ended or
// never reads (bounded), past a foreign reader, back to back, and signals
// that come before a watcher is ready.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "fixed_path.h"
#include "overseer_fixture.h"

namespace {

using namespace overseer_sys;

TEST_F(OverseerTest, HandOverToAnEndedWatcherChangesNothing) {
  watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "kept"}), STRING_ADDED);
  std::string before = in.status().value_or("none");
  pid_t pid = std::atoi(before.c_str() + std::strlen("PID: "));  // as listed
  ASSERT_GT(pid, 0) << before;
  kill(pid, SIGKILL);
  ASSERT_TRUE(gone(pid));
  auto t0 = Clock::now();
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "new"}), WATCHER_GONE);
  EXPECT_EQ(in.ask(REMOVE_STRING, {"f.log", "kept"}), WATCHER_GONE);
  EXPECT_EQ(in.ask(RECENT_REPORT, {"f.log", "kept"}), WATCHER_GONE);
  // At once: the signal that cannot be delivered tells, with no wait for
  // a reader (that wait is bounded by 3 s for each).
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(in.status(), before);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

TEST_F(OverseerTest, HandOverToAWatcherThatNeverReadsIsBounded) {
  pid_t pid = watch("f.log");
  // Stopped, it takes no signal and never opens PIPE_STRING.
  ASSERT_TRUE(stop(pid));
  auto t0 = Clock::now();
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "lost"}), WATCHER_GONE);
  EXPECT_LT(Clock::now() - t0, 9s);
  // It did not take its text, so it was ended for it: the answer is true,
  // and it can never take a later text.  The next request needing it is
  // answered at once; its entry stays, as it was, until the path is added
  // again, which starts a new watch in its place.
  EXPECT_TRUE(gone(pid));
  t0 = Clock::now();
  EXPECT_EQ(in.ask(RECENT_REPORT, {"f.log", "lost"}), WATCHER_GONE);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(in.status(), entry(pid, "f.log", NO_STRINGS));
  pid_t again = watch("f.log");
  ASSERT_NE(again, pid);
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "next"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("f.log", "next"));
  EXPECT_EQ(matchesFor("f.log", "lost next"), Strings{"next"});
  EXPECT_EQ(in.status(), entry(again, "f.log", "\"next\"\n\n"));
}

TEST_F(OverseerTest, ReaderThatHoldsTheStringFifoGetsNothingAndTheWaitIsBounded) {
  pid_t pid = watch("f.log");
  struct Case {
    const char* text;
    bool letsGo;  // the foreign reader lets go while the overseer waits
    std::string answer;
  } cases[] = {{"kept out", false, WATCHER_GONE}, {"let in", true, STRING_ADDED}};
  for (const auto& c : cases) {
    // Stopped, the watcher keeps any signal sent to it in view.
    ASSERT_TRUE(stop(pid)) << c.text;
    int intruder = openOrCreateFifo(PIPE_STRING, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(intruder, -1);
    auto t0 = Clock::now();
    ASSERT_TRUE(in.send(encode(ADD_STRING, {"f.log", c.text})));
    // The overseer waits for the reader to go, writing nothing, and has
    // not signalled the watcher.
    bool waiting = waitFor([&] { return holds(ov_->pid(), PIPE_STRING); }, 5000ms);
    char buf[64];
    EXPECT_LE(read(intruder, buf, sizeof buf), 0) << c.text;
    EXPECT_FALSE(signalsWaiting(pid)) << c.text;
    ASSERT_TRUE(waiting) << c.text;
    if (c.letsGo) {
      kill(pid, SIGCONT);
      close(intruder);
    }
    EXPECT_EQ(in.answer(10000ms), c.answer) << c.text;
    EXPECT_LT(Clock::now() - t0, 9s) << c.text;
    if (!c.letsGo) {
      EXPECT_LE(read(intruder, buf, sizeof buf), 0);
      EXPECT_FALSE(signalsWaiting(pid));
      close(intruder);
      kill(pid, SIGCONT);
    }
  }
  // The registry and the watcher have the text that was let in, only.
  EXPECT_EQ(in.status(), entry(pid, "f.log", "\"let in\"\n\n"));
  ASSERT_TRUE(appendUntilShown("f.log", "let in"));
  EXPECT_EQ(matchesFor("f.log", "kept out, let in"), Strings{"let in"});
}

TEST_F(OverseerTest, ConsecutiveHandOversNeverMerge) {
  constexpr int kRounds = 10;
  pid_t f = watch("f.log");
  pid_t g = watch("g.log");
  // g watches, with a history to report on.
  ASSERT_EQ(in.ask(ADD_STRING, {"g.log", "g"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("g.log", "g"));
  // Back to back, a hand-over may begin while the watcher of the one before
  // still holds PIPE_STRING: its text must not be joined by the next one,
  // nor the next one reach it.  An empty text is told by the end of file
  // alone, which the next hand-over must not hide: g is asked, over and
  // over, for a report on the empty text and then given a string.
  std::string batch = encode(ADD_STRING, {"f.log", "a"}) + encode(ADD_STRING, {"f.log", "b"}) +
                      encode(ADD_STRING, {"f.log", ""}) + encode(REMOVE_STRING, {"f.log", "a"});
  Strings answers = {STRING_ADDED, STRING_ADDED, STRING_ADDED, STRING_REMOVED};
  std::string gStrings;
  for (int k = 0; k < kRounds; ++k) {
    std::string s = "c" + std::to_string(k);
    batch += encode(RECENT_REPORT, {"g.log", ""}) + encode(ADD_STRING, {"g.log", s});
    answers.insert(answers.end(), {REPORTED, STRING_ADDED});
    gStrings += "\"" + s + "\", ";
  }
  ASSERT_TRUE(in.send(batch));
  for (const auto& want : answers) EXPECT_EQ(in.answer(10000ms), want);
  EXPECT_EQ(in.status(),
            entry(g, "g.log", gStrings + "\"g\"\n\n") + entry(f, "f.log", "\"\", \"b\"\n\n"));
  // Every report is g's, for the empty text (its children, which write
  // the reports, have all ended).
  EXPECT_TRUE(waitFor([&] { return childrenOf(g).empty(); }, 10000ms));
  printer.settle(50ms);
  EXPECT_EQ(count(printer.text(), reportHeader("", "g.log")), size_t{kRounds}) << printer.text();
  EXPECT_EQ(count(printer.text(), "Ocorrências nos últimos 60 segundos da string \""),
            size_t{kRounds});
  // Each watcher has its own texts, whole.
  ASSERT_TRUE(appendUntilShown("f.log", ""));
  EXPECT_EQ(matchesFor("f.log", "ab c0 g"), (Strings{"", "b"}));
  EXPECT_EQ(matchesFor("g.log", "ab c0 c9 g"), (Strings{"c0", "c9", "g"}));
}

TEST_F(OverseerTest, SignalsBeforeAWatcherIsReadyDoItNoHarm) {
  // Every child of the overseer is sent the five hand-over and switch
  // signals, over and over, from its fork until its loop has collected
  // them for a while.  Before the watcher is ready they wait, blocked.
  constexpr int kWatchers = 5, kVolleysOnceReady = 50;
  std::atomic<int> served{0};
  std::atomic<bool> done{false};
  std::thread shooter([&] {
    std::map<pid_t, int> volleys;  // per child: volleys since its signalfd was seen
    while (!done) {
      for (pid_t c : childrenOf(ov_->pid())) {
        int& after = volleys[c];
        if (after >= kVolleysOnceReady) continue;
        // Through a pidfd taken while c is still the overseer's child, so
        // that a pid freed and reused meanwhile is never signalled.
        int fd = static_cast<int>(syscall(SYS_pidfd_open, c, 0));
        if (fd == -1) continue;
        std::vector<pid_t> children = childrenOf(ov_->pid());
        if (std::find(children.begin(), children.end(), c) != children.end())
          for (int s : {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE})
            syscall(SYS_pidfd_send_signal, fd, s, nullptr, 0);
        close(fd);
        bool ready = false;
        for (const auto& [n, target] : descriptorsOf(c))
          ready = ready || target == "anon_inode:[signalfd]";
        if (ready && ++after == kVolleysOnceReady) ++served;
      }
    }
  });
  Strings paths;
  for (int i = 0; i < kWatchers; ++i) {
    paths.push_back("w" + std::to_string(i) + ".log");
    writeFile(inWd(paths.back()), "");
    EXPECT_EQ(in.ask(ADD_FILE, {paths.back()}), FILE_ADDED);
  }
  bool all = waitFor([&] { return served == kWatchers; }, 20000ms);
  done = true;
  shooter.join();
  // (A watcher that a signal killed is never seen ready.)
  ASSERT_TRUE(all) << served << " of " << kWatchers << " watchers seen ready";
  // Every watcher still runs, takes its texts and watches.  (The last
  // signal of each volley, SIGPIPE, left its output on the printer FIFO.)
  for (const auto& path : paths) {
    pid_t pid = watcherOf(path);
    ASSERT_GT(pid, 0) << path;
    ASSERT_TRUE(idle(pid)) << path;
    EXPECT_EQ(in.ask(ADD_STRING, {path, "s"}), STRING_ADDED) << path;
    EXPECT_TRUE(appendUntilShown(path, "s")) << path;
  }
}

}  // namespace
