// The printer window killed (SIGKILL) again and again while lines are
// appended to three watched files: every match line arrives once, whole,
// in its file's order.
//
// The printer windows are SpliceReaders: each moves what it takes from the
// FIFO straight into a file of its own inside the kernel, so a kill at any
// moment loses nothing that a window took.  The windows follow one
// another, so the files, joined in their order, are the FIFO's stream: any
// line missing, repeated, torn or out of order there is the system's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

TEST(PrinterKilled, NoMatchLineIsLostRepeatedOrTorn) {
  const std::vector<std::string> files = {"/tmp/a.log", "/tmp/b.log", "/tmp/c.log"};
  const int kLines = longRun() ? 40000 : 8000;  // per file
  const int kKills = longRun() ? 100 : 25;
  for (const auto& f : files) writeFile(f, "before\n");

  std::vector<std::string> outputs;
  auto reader = [&] {
    outputs.push_back("/tmp/window" + std::to_string(outputs.size()));
    return std::make_unique<SpliceReader>(outputs.back(), 4096,
                                          static_cast<unsigned>(outputs.size()));
  };
  auto window = reader();
  ASSERT_TRUE(window->ready());
  Overseer ov;
  Interp in;
  ASSERT_TRUE(in.connect());
  for (const auto& f : files) {
    ASSERT_TRUE(addFile(in, f));
    ASSERT_TRUE(addString(in, f, "x"));
    ASSERT_TRUE(addString(in, f, "y"));
  }

  // Each file gets kLines lines; every third holds y as well as x.  Lines
  // are cut at random points, so unfinished lines wait for their end.
  std::string expected[3];
  ScopedThread appender([&] {
    std::mt19937 rng(42);
    std::string pending[3];
    int next[3] = {0, 0, 0};
    for (int done = 0; done < 3;) {
      done = 0;
      for (int i = 0; i < 3; ++i) {
        if (next[i] == kLines) {
          ++done;
          continue;
        }
        for (int k = static_cast<int>(rng() % 20); k >= 0 && next[i] < kLines; --k) {
          ++next[i];
          bool y = next[i] % 3 == 0;
          pending[i] += "line " + std::to_string(next[i]) + (y ? " x y\n" : " x\n");
          expected[i] += matchLine(files[i], 1 + next[i], "x");
          if (y) expected[i] += matchLine(files[i], 1 + next[i], "y");
        }
        size_t cut = next[i] == kLines ? pending[i].size() : rng() % (pending[i].size() + 1);
        appendFile(files[i], pending[i].substr(0, cut));
        pending[i].erase(0, cut);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });

  // The kills: a window reads for a while and is killed; now and then no
  // window is there for a while, so the watchers find none and hold their
  // lines.
  std::mt19937 rng(7);
  for (int k = 0; k < kKills; ++k) {
    std::this_thread::sleep_for(Millis(5 + rng() % 80));
    window->kill();
    // Long enough, at times, for the watchers to hold more than the FIFO
    // takes: the next window gets it all at once.
    if (rng() % 3 == 0) std::this_thread::sleep_for(Millis(rng() % 250));
    window = reader();
    ASSERT_TRUE(window->ready());
  }
  appender.join();
  for (const auto& f : files) ASSERT_TRUE(sync(in, f));

  std::string want = expected[0] + expected[1] + expected[2];
  auto stream = [&] {
    std::string s;
    for (const auto& o : outputs) s += slurp(o);
    return s;
  };
  waitFor([&] { return stream().size() >= want.size(); }, 60000ms);
  // Nothing more comes after that.
  for (const auto& f : files) ASSERT_TRUE(sync(in, f));
  std::this_thread::sleep_for(100ms);
  window->kill();

  std::string all = stream();
  size_t torn = 0;
  std::vector<std::string> lines = splitLines(all, &torn);
  size_t malformed = 0;
  for (const auto& l : lines) {
    Match m;
    if (!parseMatch(l, m) || (m.string != "x" && m.string != "y")) ++malformed;
  }
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(malformed, 0u);
  LineDiff total;
  for (int i = 0; i < 3; ++i) {
    std::string got = linesOf(all, files[i]);
    LineDiff d = compareLines(expected[i], got);
    EXPECT_EQ(d.lost, 0u) << files[i];
    EXPECT_EQ(d.repeated, 0u) << files[i];
    EXPECT_EQ(d.unexpected, 0u) << files[i];
    EXPECT_TRUE(got == expected[i])
        << files[i] << ": out of order from byte "
        << std::mismatch(got.begin(), got.end(), expected[i].begin(), expected[i].end()).first -
               got.begin();
    total.lost += d.lost;
    total.repeated += d.repeated;
    total.unexpected += d.unexpected;
  }
  // The figures of the run.
  size_t wantLines = splitLines(want).size();
  std::printf(
      "printer windows killed: %d; match lines expected: %zu, received: %zu; lost %zu, "
      "repeated %zu, unexpected %zu, malformed %zu, torn bytes %zu\n",
      kKills, wantLines, lines.size(), total.lost, total.repeated, total.unexpected, malformed,
      torn);
}

}  // namespace
}  // namespace fault
