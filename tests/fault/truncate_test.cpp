// The watched file truncated, shrunk, rewritten in place and grown while
// lines are appended to it, against the watcher's rules: any growth is
// scanned (a single byte too); after a shrink every line left is new and
// is scanned again from the start, numbered from 1; a change that keeps
// the size recounts the lines up to where scanning had got and scans
// nothing; only complete lines are scanned, each once, under their true
// numbers.
//
// The run is cut into epochs: each truncation or shrink begins one.  Every
// line of epoch e holds the watched string E<e> (and every fourth one
// "hit" too), so each match line tells its epoch.  The test keeps the
// file's contents, so it knows each epoch's complete lines and their
// numbers.  An epoch that was ended at once, while the watcher was still
// busy with it, must show a prefix of its match lines (the rest went with
// the truncation); one that was ended after its lines had shown, and the
// last, must show all of them (and again, renumbered, the lines a shrink
// left); lines rewritten in place show nothing until a shrink rescans them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

const std::string T = "/tmp/t.log";

std::string tag(int epoch) {
  char t[8];
  std::snprintf(t, sizeof t, "E%02d", epoch);
  return t;
}

// The file as the test has made it, and the lines being appended.
struct Appended {
  std::mutex m;
  std::condition_variable cv;
  bool paused = false, done = false;
  std::string content;                // the file's bytes
  int epoch = 0;                      // the epoch of the lines being appended
  long long next = 1;                 // number of the next line
  std::string pending;                // made, not yet appended (a line's tail, at most)
  std::string unfinished;             // expected match lines of the line in pending
  std::vector<std::string> expected;  // per epoch: match lines of its complete lines
};

// The run in its phases: the watcher with every epoch's string, the
// appender, then per epoch now and then a line rewritten in place and the
// epoch ended (at once, by a truncation once shown, or by a shrink once
// shown), and at the end every epoch's match lines compared.
class TruncatedWhileAppended : public SystemTest {
 protected:
  static constexpr int kEpochs = 20;

  ~TruncatedWhileAppended() override {
    appender.reset();
    if (fd != -1) close(fd);
    if (rw != -1) close(rw);
  }

  void startWatching();
  // A few lines at a time, each cut at a random point (one byte at times),
  // until done; held while paused.
  void appendLines();
  void pause() {
    std::lock_guard<std::mutex> g(a.m);
    a.paused = true;
  }
  // What the printer showed, per epoch: each E line begins its epoch's
  // part, and a "hit" line goes with the line before it.
  const std::vector<std::string>& shown();
  // Waits until the epoch's complete lines have shown (appender paused).
  bool waitShown(int e);
  // The last complete line rewritten in place: the same size, the same
  // line feeds, and "hit" in it now.
  void rewriteALineInPlace(int e);
  // Ends epoch e: kind 0 at once, 1 by a truncation, 2 by a shrink.
  void endEpoch(int e, unsigned kind, std::mt19937& rng);
  // After a shrink to keep bytes every line left is new: scanned again
  // from the start, numbered from 1.  Its match lines go, as the printer's
  // are taken apart, to the epoch of the last E line before them.
  void expectRescanned(size_t keep, int e);
  void finish();
  void compareEpochs();

  Appended a;
  int fd = -1;  // the appender's
  int rw = -1;  // for rewrites in place
  std::vector<std::string> per = std::vector<std::string>(kEpochs);
  size_t parsedUpTo = 0;  // bytes of the printer's text taken apart into per
  int lastEpoch = -1;     // the epoch of the last E line taken
  std::vector<bool> cutShort = std::vector<bool>(kEpochs, false);  // ended while scanned
  int truncations = 0, shrinks = 0, rewrites = 0;
  std::unique_ptr<ScopedThread> appender;
};

void TruncatedWhileAppended::startWatching() {
  writeFile(T, "");
  ASSERT_NO_FATAL_FAILURE(startSystem({T}));
  pid_t w = watcherPids(in.status().value_or(""))[T];
  ASSERT_TRUE(waitWatching(w));
  for (int e = 0; e < kEpochs; ++e) ASSERT_TRUE(addString(in, T, tag(e)));
  ASSERT_TRUE(addString(in, T, "hit"));
  a.expected.resize(kEpochs);
  fd = open(T.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  rw = open(T.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_NE(fd, -1);
  ASSERT_NE(rw, -1);
  appender = std::make_unique<ScopedThread>([this] { appendLines(); },
                                            [this] {
                                              std::lock_guard<std::mutex> g(a.m);
                                              a.done = true;
                                              a.cv.notify_all();
                                            });
}

void TruncatedWhileAppended::appendLines() {
  std::mt19937 rng(3);
  std::unique_lock<std::mutex> lock(a.m);
  while (!a.done) {
    if (a.paused) {
      a.cv.wait(lock);
      continue;
    }
    std::string made = a.pending;
    std::vector<std::pair<size_t, std::string>> ends;  // end in made, match lines
    if (!a.pending.empty()) ends.push_back({made.size(), a.unfinished});
    for (int k = static_cast<int>(rng() % 30); k >= 0; --k) {
      long long n = a.next++;
      bool hit = n % 4 == 0;
      made += "L" + std::to_string(n) + " " + tag(a.epoch) + (hit ? " hit\n" : "\n");
      ends.push_back(
          {made.size(), matchLine(T, n, tag(a.epoch)) + (hit ? matchLine(T, n, "hit") : "")});
    }
    size_t cut = rng() % 5 == 0 ? 1 : rng() % (made.size() + 1);
    (void)!write(fd, made.data(), cut);
    a.content += made.substr(0, cut);
    a.pending = made.substr(cut);
    a.unfinished.clear();
    for (const auto& [end, lines] : ends) {
      if (end <= cut)
        a.expected[a.epoch] += lines;
      else if (a.unfinished.empty())
        a.unfinished = lines;
    }
    // Lines made but not begun are made again after the pause.
    if (!a.pending.empty()) {
      size_t nl = a.pending.find('\n');
      a.next -= static_cast<long long>(std::count(a.pending.begin(), a.pending.end(), '\n')) - 1;
      a.pending.erase(nl + 1);
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    lock.lock();
  }
}

const std::vector<std::string>& TruncatedWhileAppended::shown() {
  std::string text = printer.text().substr(parsedUpTo);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  parsedUpTo += text.size();
  for (const auto& l : splitLines(text)) {
    Match m;
    if (!parseMatch(l, m)) {
      ADD_FAILURE() << "not a match line: " << l;
      continue;
    }
    if (m.string != "hit") lastEpoch = std::stoi(m.string.substr(1));
    if (lastEpoch >= 0) per[lastEpoch] += l + "\n";
  }
  return per;
}

bool TruncatedWhileAppended::waitShown(int e) {
  std::string want;
  {
    std::lock_guard<std::mutex> g(a.m);
    want = a.expected[e];
  }
  return printer.waitFor([&](const std::string&) { return shown()[e] == want; }, 20000ms);
}

void TruncatedWhileAppended::rewriteALineInPlace(int e) {
  pause();
  ASSERT_TRUE(waitShown(e)) << "epoch " << e;
  std::lock_guard<std::mutex> g(a.m);
  size_t end = a.content.rfind('\n');
  size_t start = end == std::string::npos ? end : a.content.rfind('\n', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  if (end != std::string::npos && end - start >= 3) {
    std::string over = "hit" + std::string(end - start - 3, '.');
    ASSERT_EQ(pwrite(rw, over.data(), over.size(), static_cast<off_t>(start)),
              static_cast<ssize_t>(over.size()));
    a.content.replace(start, over.size(), over);
    ++rewrites;
  }
  a.paused = false;
  a.cv.notify_all();
}

void TruncatedWhileAppended::endEpoch(int e, unsigned kind, std::mt19937& rng) {
  pause();
  if (kind == 0) {
    // Ended at once: the watcher may be in the middle of the epoch.
    cutShort[e] = true;
  } else {
    ASSERT_TRUE(waitShown(e)) << "epoch " << e;
  }
  std::lock_guard<std::mutex> g(a.m);
  size_t keep = 0;
  if (kind == 2) {
    // A shrink to the end of a line already shown (the epoch's lines and
    // earlier ones have all shown).
    size_t lines = static_cast<size_t>(std::count(a.content.begin(), a.content.end(), '\n'));
    if (lines > 0) {
      size_t target = rng() % lines, at = 0;
      for (size_t i = 0; i <= target; ++i) at = a.content.find('\n', at) + 1;
      keep = at;
    }
    ++shrinks;
    expectRescanned(keep, e);
  } else {
    ++truncations;
  }
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(keep)), 0);
  a.content.resize(keep);
  a.pending.clear();
  a.unfinished.clear();
  a.epoch = e + 1;
  a.next = 1 + std::count(a.content.begin(), a.content.end(), '\n');
  // The watcher has measured the new size before anything is appended.
  ASSERT_TRUE(sync(in, T));
  a.paused = false;
  a.cv.notify_all();
}

void TruncatedWhileAppended::expectRescanned(size_t keep, int e) {
  int last = e;
  while (last > 0 && a.expected[last].empty()) --last;
  long long n = 0;
  for (size_t at = 0; at < keep;) {
    size_t lf = a.content.find('\n', at);
    std::string line = a.content.substr(at, lf - at);
    at = lf + 1;
    ++n;
    size_t tagAt = line.find(" E");
    if (tagAt != std::string::npos) {
      last = std::stoi(line.substr(tagAt + 2, 2));
      a.expected[last] += matchLine(T, n, tag(last));
    }
    if (line.find("hit") != std::string::npos) a.expected[last] += matchLine(T, n, "hit");
  }
}

void TruncatedWhileAppended::finish() {
  std::this_thread::sleep_for(200ms);  // the last epoch's appends: nothing waits on it
  {
    std::lock_guard<std::mutex> g(a.m);
    a.done = true;
    a.cv.notify_all();
  }
  appender->join();
  ASSERT_TRUE(sync(in, T));
  EXPECT_TRUE(waitShown(kEpochs - 1));
  ASSERT_TRUE(sync(in, T));
  printer.settle(50ms);
}

void TruncatedWhileAppended::compareEpochs() {
  std::vector<std::string> got = shown();
  size_t compared = 0, missing = 0;
  for (int e = 0; e < kEpochs; ++e) {
    const std::string& want = a.expected[e];
    compared += splitLines(got[e]).size();
    if (cutShort[e]) {
      EXPECT_EQ(want.compare(0, got[e].size(), got[e]), 0) << "epoch " << e << " not a prefix";
      missing += splitLines(want).size() - splitLines(got[e]).size();
    } else {
      EXPECT_EQ(got[e], want) << "epoch " << e;
    }
  }
  std::printf(
      "truncation: %d epochs, %d truncations, %d shrinks, %d rewrites in place; match "
      "lines compared %zu; lines cut off with an epoch ended at once: %zu\n",
      kEpochs, truncations, shrinks, rewrites, compared, missing);
}

TEST_F(TruncatedWhileAppended, TheOutcomeFollowsTheRules) {
  ASSERT_NO_FATAL_FAILURE(startWatching());
  std::mt19937 rng(17);
  for (int e = 0; e + 1 < kEpochs; ++e) {
    std::this_thread::sleep_for(Millis(50 + rng() % 150));
    if (rng() % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(rewriteALineInPlace(e));
    }
    std::this_thread::sleep_for(Millis(rng() % 100));
    ASSERT_NO_FATAL_FAILURE(endEpoch(e, rng() % 3, rng));
  }
  ASSERT_NO_FATAL_FAILURE(finish());
  compareEpochs();
}

}  // namespace
}  // namespace fault
