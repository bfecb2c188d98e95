// Load: W watched files with S strings each, appended to by concurrent
// writers for a bounded time while an interpreter keeps the overseer busy
// (listings, reports, strings and a file added and removed).  Every
// expected match line must arrive exactly once, in its file's order; the
// overseer's memory, descriptors and processes stay flat; no zombie is
// left.  VIGILOG_LONG=1 runs it for three minutes instead of 20 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "fault_support.h"
#include "paths.h"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;

std::string key(int file, int j) {
  char k[16];
  std::snprintf(k, sizeof k, "k%03d%02d", file, j);
  return k;
}

// What the overseer's session looks like at one moment.
struct Sample {
  long rssKb;
  int fds;
  size_t watchers;   // the overseer's children
  size_t reporters;  // their children
  size_t zombies;    // of the whole session
};

Sample sample(pid_t overseer) {
  Sample s{vmRssKb(overseer), fdCount(overseer), 0, 0, 0};
  for (const auto& p : processesOfSession(overseer)) {
    if (p.state == 'Z') ++s.zombies;
    if (p.ppid == overseer) ++s.watchers;
    if (p.pid != overseer && p.ppid != overseer) ++s.reporters;
  }
  return s;
}

// The run in its phases: the system set up with every file and string
// watched, the appenders and the busy interpreter for the run's time, then
// the match lines collected and compared, and the samples looked at.
class Load : public ::testing::Test {
 protected:
  static constexpr int kStrings = 50;
  static constexpr int kAppenders = 4;
  const std::chrono::seconds kRun{longRun() ? 180 : 20};

  // One inotify instance per watcher, counted per user: stay well under
  // the limit, with room for whatever else runs meanwhile.
  void watchEveryFileAndString();
  // Each appender has its own files; a line holds up to three of its
  // file's strings; appends are cut at random points.
  void startAppenders();
  void append(int t);
  // Meanwhile the interpreter keeps the overseer busy, and between its
  // requests the overseer's state is sampled.
  void keepTheOverseerBusy();
  // Stops the appenders and waits for every expected match line; got: the
  // window's text.
  void collect(std::string& got);
  void expectEveryMatchLineOnce(const std::string& got);
  void expectTheOverseerFlat();
  void printSummary() const;

  // What the watchers said, should one have ended (a watcher that cannot
  // get an inotify instance, say, because other programs of this user took
  // what the limit leaves).
  std::string why() {
    return ov->stderrText(50ms) +
           "(inotify instances in use: " + std::to_string(inotifyInstancesInUse()) + " of " +
           std::to_string(limit) + ")";
  }

  int limit = 0, files = 0;
  std::vector<std::string> paths;
  std::string listing;
  double setupS = 0;
  std::vector<std::string> expected;
  std::vector<long long> lines;
  std::atomic<bool> stop{false};
  std::atomic<long long> appended{0};
  std::vector<Sample> samples;
  Sample last{};
  long cycles = 0, reports = 0;
  LineDiff total;
  size_t outOfOrder = 0, compared = 0, wantLines = 0;

  std::unique_ptr<SpliceReader> window;
  std::unique_ptr<Overseer> ov;
  Interp in;
  std::vector<std::unique_ptr<ScopedThread>> appenders;  // ended first
};

void Load::watchEveryFileAndString() {
  limit = inotifyInstanceLimit();
  int used = inotifyInstancesInUse();
  files = std::min(100, limit - used - 16);
  std::printf("inotify instances: limit %d per user, %d in use before the run; %d watchers\n",
              limit, used, files);
  ASSERT_GE(files, 100) << "max_user_instances " << limit << " leaves room for " << files;
  for (int i = 0; i < files; ++i) {
    paths.push_back("/tmp/load" + std::to_string(i) + ".log");
    writeFile(paths.back(), "");
  }
  window = std::make_unique<SpliceReader>("/tmp/window", 65536, 1, false);
  ASSERT_TRUE(window->ready());
  ov = std::make_unique<Overseer>();
  ASSERT_TRUE(in.connect());
  auto t0 = Clock::now();
  for (const auto& p : paths) ASSERT_TRUE(addFile(in, p));
  // The strings, sent back to back: answers are read as they come.
  // (Should the answers stop coming, the overseer is killed, so that a
  // send held up by a full FIFO ends.)
  ScopedThread sender(
      [&] {
        std::string bytes;
        for (int i = 0; i < files; ++i)
          for (int j = 0; j < kStrings; ++j) bytes += encode(ADD_STRING, {paths[i], key(i, j)});
        in.send(bytes);
      },
      [&] { ov->session().killGroup(SIGKILL); });
  size_t added = 0;
  for (int k = 0; k < files * kStrings; ++k) {
    auto a = in.answer(20000ms);
    ASSERT_TRUE(a.has_value()) << "no answer after " << k;
    added += a == STRING_ADDED;
  }
  sender.join();
  ASSERT_EQ(added, static_cast<size_t>(files * kStrings));
  listing = in.status().value_or("");
  auto pids = watcherPids(listing);
  for (const auto& p : paths) ASSERT_TRUE(waitWatching(pids[p])) << p;
  setupS = std::chrono::duration<double>(Clock::now() - t0).count();
}

void Load::startAppenders() {
  expected.assign(files, "");
  lines.assign(files, 0);
  for (int t = 0; t < kAppenders; ++t)
    appenders.push_back(
        std::make_unique<ScopedThread>([this, t] { append(t); }, [this] { stop = true; }));
}

void Load::append(int t) {
  std::mt19937 rng(100 + t);
  std::vector<std::string> pending(files);
  std::vector<int> own;
  for (int i = t; i < files; i += kAppenders) own.push_back(i);
  while (!stop) {
    int i = own[rng() % own.size()];
    for (int k = static_cast<int>(rng() % 20); k >= 0; --k) {
      long long n = ++lines[i];
      std::set<int> ks;
      for (int m = static_cast<int>(rng() % 4); m > 0; --m) ks.insert(rng() % kStrings);
      std::string line = "line " + std::to_string(n);
      for (int j : ks) line += " " + key(i, j);
      pending[i] += line + "\n";
      for (int j : ks) expected[i] += matchLine(paths[i], n, key(i, j));
    }
    size_t cut = rng() % (pending[i].size() + 1);
    appendFile(paths[i], pending[i].substr(0, cut));
    pending[i].erase(0, cut);
    appended += static_cast<long long>(cut);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
  }
  for (int i : own) appendFile(paths[i], pending[i]);
}

void Load::keepTheOverseerBusy() {
  const std::string spare = "/tmp/spare.log";
  writeFile(spare, "");
  std::mt19937 rng(9);
  auto begin = Clock::now(), end = begin + kRun;
  while (Clock::now() < end) {
    int i = static_cast<int>(rng() % files);
    std::string extra = "extra" + std::string(200, 'e') + std::to_string(cycles);
    ASSERT_EQ(in.ask(ADD_STRING, {paths[i], extra}), STRING_ADDED) << why();
    ASSERT_EQ(in.ask(REMOVE_STRING, {paths[i], extra}), STRING_REMOVED) << why();
    // Reports once every watcher has had its first pass (before it, a
    // report writes nothing).
    if (cycles % 4 == 0 && Clock::now() > begin + std::chrono::seconds(2)) {
      ASSERT_EQ(in.ask(RECENT_REPORT, {paths[i], "none such"}), REPORTED) << why();
      ++reports;
    }
    if (cycles % 8 == 0) {
      ASSERT_EQ(in.ask(ADD_FILE, {spare}), FILE_ADDED) << why();
      ASSERT_EQ(in.ask(ADD_STRING, {spare, "s"}), STRING_ADDED) << why();
      ASSERT_EQ(in.ask(REMOVE_FILE, {spare}), FILE_REMOVED) << why();
    }
    if (cycles % 16 == 0) {
      ASSERT_EQ(in.status(), listing);
    }
    ++cycles;
    if (cycles % 20 == 0) {
      // (The spare's watcher, just killed, may take a moment to go.)
      Sample now{};
      waitFor(
          [&] {
            now = sample(ov->pid());
            return now.watchers == static_cast<size_t>(files);
          },
          5000ms);
      samples.push_back(now);
    }
  }
}

void Load::collect(std::string& got) {
  stop = true;
  for (auto& a : appenders) a->join();
  for (const auto& p : paths) ASSERT_TRUE(sync(in, p));
  size_t want = 0;
  for (const auto& e : expected) {
    want += e.size();
    wantLines += static_cast<size_t>(std::count(e.begin(), e.end(), '\n'));
  }
  waitFor([&] { return slurp("/tmp/window").size() >= want; }, 120000ms);
  for (const auto& p : paths) ASSERT_TRUE(sync(in, p));
  // The report children (one per report, each "Não houve ocorrências")
  // have all ended.
  EXPECT_TRUE(waitFor([&] { return sample(ov->pid()).reporters == 0; }, 30000ms));
  last = sample(ov->pid());
  got = slurp("/tmp/window");
}

void Load::expectEveryMatchLineOnce(const std::string& got) {
  for (int i = 0; i < files; ++i) {
    std::string mine = linesOf(got, paths[i]);
    LineDiff d = compareLines(expected[i], mine);
    total.lost += d.lost;
    total.repeated += d.repeated;
    total.unexpected += d.unexpected;
    compared += splitLines(mine).size();
    if (d.lost + d.repeated + d.unexpected == 0 && mine != expected[i]) ++outOfOrder;
  }
  EXPECT_EQ(total.lost, 0u);
  EXPECT_EQ(total.repeated, 0u);
  EXPECT_EQ(total.unexpected, 0u);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(count(got, "Não houve ocorrências.\n"), static_cast<size_t>(reports));
}

// Flat: after the first samples (the first listings and forks have taken
// what they keep), memory grows by no more than a few pages' worth of
// noise; descriptors and watchers do not change at all.
void Load::expectTheOverseerFlat() {
  ASSERT_GE(samples.size(), 4u);
  const Sample& base = samples[samples.size() / 4];
  for (size_t k = samples.size() / 4; k < samples.size(); ++k) {
    const Sample& s = samples[k];
    EXPECT_EQ(s.fds, base.fds) << "sample " << k;
    EXPECT_EQ(s.watchers, static_cast<size_t>(files)) << "sample " << k;
    EXPECT_EQ(s.zombies, 0u) << "sample " << k;
  }
  // Under AddressSanitizer freed memory is held in quarantine, so the
  // overseer's resident size grows whatever it frees: a leak is what LSan
  // reports there.
  if (!kSanitized) {
    EXPECT_LE(last.rssKb - base.rssKb, 256) << base.rssKb << " kB, then " << last.rssKb << " kB";
  }
  EXPECT_EQ(last.fds, base.fds);
  EXPECT_EQ(last.watchers, static_cast<size_t>(files));
  EXPECT_EQ(last.zombies, 0u);
  EXPECT_EQ(ov->stderrText(50ms), "");
}

void Load::printSummary() const {
  if (samples.empty()) return;
  long rssMin = samples[samples.size() / 4].rssKb, rssMax = rssMin;
  for (size_t k = samples.size() / 4; k < samples.size(); ++k) {
    rssMin = std::min(rssMin, samples[k].rssKb);
    rssMax = std::max(rssMax, samples[k].rssKb);
  }
  std::printf(
      "load: %d files x %d strings (%.1f s to set up), %d appenders for %lld s: %lld bytes "
      "appended; %ld request cycles (%ld reports, %ld watchers started and removed); match lines "
      "expected %zu, received %zu: lost %zu, repeated %zu, unexpected %zu, out of order %zu; "
      "overseer: VmRSS %ld..%ld kB (first %ld, last %ld), %d descriptors, %zu watchers, "
      "%zu zombies\n",
      files, kStrings, setupS, kAppenders, static_cast<long long>(kRun.count()), appended.load(),
      cycles, reports, (cycles + 7) / 8, wantLines, compared, total.lost, total.repeated,
      total.unexpected, outOfOrder, rssMin, rssMax, samples.front().rssKb, last.rssKb, last.fds,
      last.watchers, last.zombies);
}

TEST_F(Load, EveryMatchLineOnceAndTheOverseerStaysFlat) {
  ASSERT_NO_FATAL_FAILURE(watchEveryFileAndString());
  startAppenders();
  ASSERT_NO_FATAL_FAILURE(keepTheOverseerBusy());
  std::string got;
  ASSERT_NO_FATAL_FAILURE(collect(got));
  expectEveryMatchLineOnce(got);
  expectTheOverseerFlat();
  printSummary();
}

}  // namespace
}  // namespace fault
