// A storm of the hand-over and switch signals (SIGUSR1, SIGUSR2, SIGIO,
// SIGFPE, SIGPIPE) at the watchers while they start, while they wait for a
// printer window, in the middle of long passes, and at report children
// waiting to deliver: no watcher or report child dies of the signals'
// default action, and no match line is lost or repeated for it (each one
// lands once, in the printer window or in the fallback file, however the
// switches came).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

// Sends random protocol signals to every process below the overseer (never
// the overseer itself: the hand-over signals would end it) until stopped.
class Storm {
 public:
  explicit Storm(pid_t overseer) : overseer_(overseer), thread_([this] { run(); }) {}
  ~Storm() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long sent() const { return sent_; }

 private:
  void run() {
    const int sigs[] = {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE};
    std::mt19937 rng(11);
    while (!stop_) {
      for (pid_t w : childrenOf(overseer_)) {
        std::vector<pid_t> targets{w};
        for (pid_t c : childrenOf(w)) targets.push_back(c);  // report children
        for (pid_t t : targets)
          if (kill(t, sigs[rng() % 5]) == 0) ++sent_;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  pid_t overseer_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// Whether w has a signal pending or holds PIPE_STRING open.
bool strayHandOver(pid_t w) {
  std::string status = slurp("/proc/" + std::to_string(w) + "/status");
  size_t at = status.find("ShdPnd:");
  if (at != std::string::npos && std::stoull(status.substr(at + 7), nullptr, 16) != 0) return true;
  for (int fd = 3; fd < 32; ++fd)
    if (fdTarget(w, fd) == PIPE_STRING) return true;
  return false;
}

// A watcher that took a hand-over signal of the storm opens PIPE_STRING and
// waits there, bounded, for a text that no overseer sends.  Waits until
// none does any more (twice in a row, a little apart): a hand-over of the
// overseer's that met such a reader would wait for it to go, and could
// give up first.
bool noStrayReader(const std::vector<pid_t>& watchers) {
  auto none = [&] {
    for (pid_t w : watchers)
      if (strayHandOver(w)) return false;
    return true;
  };
  return waitFor(
      [&] {
        if (!none()) return false;
        std::this_thread::sleep_for(50ms);
        return none();
      },
      10000ms);
}

// The storm in its phases, at the watchers: while they start, in the
// middle of long passes (and then every match line is looked for), and at
// report children waiting for a printer window (and then every block).
class SignalStorm : public SystemTest {
 protected:
  static constexpr int kFiles = 8;
  const int kLines = longRun() ? 200000 : 20000;  // per file, appended under the storm

  // While they start, and then wait for a printer window.
  void stormWhileTheyStart();
  void stormInLongPasses();
  // Every match line once, in the printer window or in the fallback file.
  void expectEveryMatchLineOnce();
  void stormAtWaitingReportChildren();
  // The blocks arrive once a printer window reads (each from where it was
  // begun: the printer FIFO), whole: the lines of the last 60 s that hold
  // x, which here are those appended above, or their latest part should
  // the run have taken longer than that.
  void expectEveryBlockWhole();

  // The files' match lines in the printer window and the fallback file.
  std::string bothDestinations() {
    std::string s;
    for (const auto& f : files) s += linesOf(printer.text(), f) + linesOf(slurp(FILE_PRINTER), f);
    return s;
  }

  std::vector<std::string> files;
  std::vector<pid_t> watchers, reporters;
  long sent = 0;
  std::string want;
  LineDiff d;
};

void SignalStorm::stormWhileTheyStart() {
  for (int i = 0; i < kFiles; ++i) {
    files.push_back("/tmp/s" + std::to_string(i) + ".log");
    writeFile(files.back(), "");
  }
  ov = std::make_unique<Overseer>();
  ASSERT_TRUE(in.connect());
  {
    Storm storm(ov->pid());
    for (const auto& f : files) ASSERT_TRUE(addFile(in, f));
    watchers = childrenOf(ov->pid());
    ASSERT_EQ(watchers.size(), files.size());
    std::this_thread::sleep_for(300ms);  // the storm goes on: nothing waits on it
    storm.stop();
    sent += storm.sent();
  }
  for (pid_t w : watchers) EXPECT_TRUE(alive(w)) << w;
  ASSERT_TRUE(noStrayReader(watchers));
}

void SignalStorm::stormInLongPasses() {
  // The storm may have left any of them on either output: reconnecting
  // sends every one to the fallback file and back to the printer FIFO.
  ASSERT_TRUE(printer.open());
  ASSERT_TRUE(reconnect(in, ov->pid()));
  for (pid_t w : watchers) {
    ASSERT_TRUE(waitOutput(w, PIPE_PRINTER)) << w;
    ASSERT_TRUE(waitWatching(w)) << w;
  }
  for (const auto& f : files) ASSERT_TRUE(addString(in, f, "x"));
  for (int i = 0; i < kFiles; ++i)
    for (int n = 10; n <= kLines; n += 10) want += matchLine(files[i], n, "x");
  {
    Storm storm(ov->pid());
    for (int i = 0; i < kFiles; ++i) {
      std::string text;
      for (int n = 1; n <= kLines; ++n)
        text += "line " + std::to_string(n) + (n % 10 == 0 ? " x\n" : "\n");
      appendFile(files[i], text);
    }
    printer.waitFor([&](const std::string& t) { return t.size() >= want.size() / 2; }, 30000ms);
    storm.stop();
    sent += storm.sent();
  }
  for (pid_t w : watchers) EXPECT_TRUE(alive(w)) << w;
}

void SignalStorm::expectEveryMatchLineOnce() {
  ASSERT_TRUE(noStrayReader(watchers));
  ASSERT_TRUE(reconnect(in, ov->pid()));
  for (pid_t w : watchers) ASSERT_TRUE(waitOutput(w, PIPE_PRINTER)) << w;
  for (const auto& f : files) ASSERT_TRUE(sync(in, f));
  printer.waitFor([&](const std::string&) { return bothDestinations().size() >= want.size(); },
                  60000ms);
  for (const auto& f : files) ASSERT_TRUE(sync(in, f));
  printer.settle(100ms);
  d = compareLines(want, bothDestinations());
  EXPECT_EQ(d.lost, 0u);
  EXPECT_EQ(d.repeated, 0u);
  EXPECT_EQ(d.unexpected, 0u);
  // Each destination has each file's lines in order.
  for (const auto& f : files)
    for (const std::string& text : {printer.text(), slurp(FILE_PRINTER)}) {
      long long last = 0;
      for (const auto& l : splitLines(linesOf(text, f))) {
        Match m;
        ASSERT_TRUE(parseMatch(l, m)) << l;
        EXPECT_GT(m.number, last) << l;
        last = m.number;
      }
    }
}

void SignalStorm::stormAtWaitingReportChildren() {
  printer.clear();
  printer.close();
  for (const auto& f : files) EXPECT_EQ(in.ask(RECENT_REPORT, {f, "x"}), REPORTED);
  ASSERT_TRUE(waitFor(
      [&] {
        size_t n = 0;
        for (pid_t w : watchers) n += childrenOf(w).size();
        return n == files.size();
      },
      10000ms));
  for (pid_t w : watchers)
    for (pid_t c : childrenOf(w)) reporters.push_back(c);
  {
    Storm storm(ov->pid());
    std::this_thread::sleep_for(300ms);
    storm.stop();
    sent += storm.sent();
  }
  for (pid_t r : reporters) EXPECT_TRUE(alive(r)) << r;
  for (pid_t w : watchers) EXPECT_TRUE(alive(w)) << w;
  EXPECT_TRUE(alive(ov->pid()));
}

void SignalStorm::expectEveryBlockWhole() {
  ASSERT_TRUE(printer.open());
  EXPECT_TRUE(printer.waitFor(
      [&](const std::string&) {
        for (pid_t r : reporters)
          if (alive(r)) return false;
        return true;
      },
      120000ms));
  printer.settle(50ms);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(count(printer.text(), reportHeader("x", files[i])), 1u) << files[i];
    std::string block = linesOf(printer.text(), files[i]), all = linesOf(want, files[i]);
    EXPECT_FALSE(block.empty()) << files[i];
    EXPECT_TRUE(all.ends_with(block) &&
                (block.size() == all.size() || all[all.size() - block.size() - 1] == '\n'))
        << files[i];
  }
  EXPECT_EQ(ov->stderrText(), "");
}

TEST_F(SignalStorm, NoWatcherDiesOfItAndNoLineIsLost) {
  ASSERT_NO_FATAL_FAILURE(stormWhileTheyStart());
  ASSERT_NO_FATAL_FAILURE(stormInLongPasses());
  ASSERT_NO_FATAL_FAILURE(expectEveryMatchLineOnce());
  ASSERT_NO_FATAL_FAILURE(stormAtWaitingReportChildren());
  expectEveryBlockWhole();
  std::printf(
      "signal storm: %ld signals to %d watchers and %zu report children; match lines "
      "expected %zu: lost %zu, repeated %zu, unexpected %zu\n",
      sent, kFiles, reporters.size(), splitLines(want).size(), d.lost, d.repeated, d.unexpected);
}

}  // namespace
}  // namespace fault
