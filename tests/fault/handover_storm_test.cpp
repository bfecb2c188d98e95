// Many hand-overs back to back, sent without waiting for the answers, to
// many watchers, some of which are killed while it goes on.  Each text
// must reach its own watcher and no other, whole and alone: what every
// watcher matches afterwards shows which strings it holds, and the
// overseer's listing which it was told; no request to a watcher that
// stayed alive may fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;

struct Request {
  int code;
  int file;
  std::string text;
  Clock::time_point sent;      // before the write that carried it began
  Clock::time_point answered;  // when its answer came
  std::string answer;
};

// The storm in its phases: the watchers with a first pass, the requests
// and the victims planned, the storm sent and answered, then the answers,
// what each watcher matches and the reports, each against what the
// requests imply.
class HandOverStorm : public SystemTest {
 protected:
  static constexpr int kFiles = 12;
  static constexpr int kKills = 3;
  const int kRequests = longRun() ? 3000 : 600;

  // A first pass for each, so that reports have a history to work on.
  void watchWithAFirstPass();
  // Adds of texts that are each unique and no part of one another, removes
  // of texts added before, and reports; and kKills victims.
  void planRequestsAndVictims();
  // Sends every request while the victims are killed at random moments,
  // and reads every answer.
  void storm();
  // The answers, request by request, against the registry they imply.
  void expectTheAnswersOfTheRegistry();
  // What each living watcher holds: a line for every text of the storm
  // goes to every file; a watcher matches exactly the texts it was given.
  void expectEachWatcherMatchesItsTexts();
  // Each report came from the watcher it was asked of, once.
  void expectEachReportFromItsWatcher();

  // The match lines of text, but the report blocks' lines of the empty
  // text (which list line 1 with empty brackets).
  std::string matchLinesOf(const std::string& t) const {
    std::string out;
    for (int f = 0; f < kFiles; ++f)
      for (const auto& l : splitLines(linesOf(t, files[f])))
        if (!l.ends_with(" []")) out += l + "\n";
    return out;
  }

  std::vector<std::string> files;
  std::map<std::string, pid_t> pids;
  std::vector<Request> reqs;
  std::vector<int> victims;
  std::map<int, Clock::time_point> killedAt, deadAt;
  std::vector<std::set<std::string>> registry;
  std::vector<std::map<std::string, size_t>> reportsOf;
  size_t bad = 0, goneAnswers = 0, reports = 0;
  std::string want;
  LineDiff d;
};

void HandOverStorm::watchWithAFirstPass() {
  for (int i = 0; i < kFiles; ++i) {
    files.push_back("/tmp/h" + std::to_string(i) + ".log");
    writeFile(files.back(), "");
  }
  ASSERT_NO_FATAL_FAILURE(startSystem(files));
  pids = watcherPids(in.status().value_or(""));
  for (const auto& f : files) {
    ASSERT_TRUE(waitWatching(pids[f]));
    appendFile(f, "first\n");
  }
  for (const auto& f : files) ASSERT_TRUE(sync(in, f));
}

void HandOverStorm::planRequestsAndVictims() {
  std::mt19937 rng(2024);
  std::vector<std::vector<std::string>> added(kFiles);
  for (int i = 0; i < kRequests; ++i) {
    int f = static_cast<int>(rng() % kFiles);
    unsigned kind = rng() % 10;
    char text[32];
    if (kind < 6 || added[f].empty()) {
      std::snprintf(text, sizeof text, "<t%02d.%04d>", f, i);
      added[f].push_back(text);
      reqs.push_back({ADD_STRING, f, text, {}, {}, {}});
    } else if (kind < 8) {
      size_t k = rng() % added[f].size();
      reqs.push_back({REMOVE_STRING, f, added[f][k], {}, {}, {}});
      added[f].erase(added[f].begin() + static_cast<long>(k));
    } else {
      // A third of the reports are for the empty text, told by the end of
      // file alone: it lists every line, "first" only by then.
      std::snprintf(text, sizeof text, "<r%02d.%04d>", f, i);
      reqs.push_back({RECENT_REPORT, f, rng() % 3 == 0 ? "" : text, {}, {}, {}});
    }
  }
  for (int i = 0; i < kFiles && static_cast<int>(victims.size()) < kKills; i += kFiles / kKills)
    victims.push_back(i + static_cast<int>(rng() % (kFiles / kKills)));
}

void HandOverStorm::storm() {
  std::atomic<size_t> answeredCount{0};
  std::atomic<bool> quit{false};
  // The killer: the victims, at random moments of the storm.
  ScopedThread killer(
      [&] {
        std::mt19937 r(99);
        for (int v : victims) {
          size_t at = r() % static_cast<size_t>(kRequests);
          waitFor([&] { return quit || answeredCount.load() >= at; }, 60000ms);
          if (quit) return;
          killedAt[v] = Clock::now();
          kill(pids[files[v]], SIGKILL);
          gone(pids[files[v]]);
          deadAt[v] = Clock::now();
        }
      },
      [&] { quit = true; });
  // The sender: requests in bursts of one to eight, never waiting.
  // (Should the answers stop coming, the overseer is killed, so that a
  // send held up by a full FIFO ends.)
  ScopedThread sender(
      [&] {
        std::mt19937 r(5);
        for (size_t i = 0; i < reqs.size();) {
          size_t n = std::min(reqs.size() - i, static_cast<size_t>(1 + r() % 8));
          std::string bytes;
          auto now = Clock::now();
          for (size_t k = i; k < i + n; ++k) {
            reqs[k].sent = now;
            bytes +=
                encode(static_cast<uint8_t>(reqs[k].code), {files[reqs[k].file], reqs[k].text});
          }
          if (!in.send(bytes)) return;
          i += n;
          if (r() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 5000));
        }
      },
      [&] { ov->session().killGroup(SIGKILL); });
  for (auto& q : reqs) {
    auto a = in.answer(20000ms);
    ASSERT_TRUE(a.has_value()) << "no answer after " << answeredCount.load();
    q.answer = *a;
    q.answered = Clock::now();
    ++answeredCount;
  }
  sender.join();
  killer.join();
}

void HandOverStorm::expectTheAnswersOfTheRegistry() {
  registry.assign(kFiles, {});
  reportsOf.assign(kFiles, {});
  for (const auto& q : reqs) {
    bool killed = killedAt.count(q.file) > 0;
    bool beforeKill = !killed || q.answered < killedAt[q.file];
    bool afterDeath = killed && q.sent > deadAt[q.file];
    const std::string* ok = q.code == ADD_STRING      ? &STRING_ADDED
                            : q.code == REMOVE_STRING ? &STRING_REMOVED
                                                      : &REPORTED;
    if (q.code == REMOVE_STRING && registry[q.file].count(q.text) == 0) ok = &STRING_NOT_WATCHED;
    bool fine =
        q.answer == *ok || (q.answer == WATCHER_GONE && ok != &STRING_NOT_WATCHED && !beforeKill);
    if (afterDeath && ok != &STRING_NOT_WATCHED && q.answer != WATCHER_GONE) fine = false;
    if (!fine) {
      ++bad;
      ADD_FAILURE() << files[q.file] << " code " << q.code << " " << q.text << ": " << q.answer;
    }
    if (q.answer == WATCHER_GONE) ++goneAnswers;
    if (q.answer == STRING_ADDED) registry[q.file].insert(q.text);
    if (q.answer == STRING_REMOVED) registry[q.file].erase(q.text);
    if (q.answer == REPORTED) {
      ++reports;
      ++reportsOf[q.file][q.text];
    }
  }
  auto listed = watchedStrings(in.status().value_or(""));
  for (int f = 0; f < kFiles; ++f) EXPECT_EQ(listed[files[f]], registry[f]) << files[f];
}

void HandOverStorm::expectEachWatcherMatchesItsTexts() {
  std::string lines;
  std::vector<std::string> texts;
  for (const auto& q : reqs)
    if (q.code == ADD_STRING) texts.push_back(q.text);
  for (const auto& t : texts) lines += "line " + t + "\n";
  for (int f = 0; f < kFiles; ++f) {
    if (killedAt.count(f)) continue;
    appendFile(files[f], lines);
    for (size_t k = 0; k < texts.size(); ++k)
      if (registry[f].count(texts[k]))
        want += matchLine(files[f], 2 + static_cast<long long>(k), texts[k]);
  }
  printer.waitFor([&](const std::string& t) { return matchLinesOf(t).size() >= want.size(); },
                  30000ms);
  for (int f = 0; f < kFiles; ++f) {
    if (!killedAt.count(f)) {
      ASSERT_TRUE(sync(in, files[f]));
    }
  }
  printer.settle(100ms);
  std::string got = matchLinesOf(printer.text());
  d = compareLines(want, got);
  EXPECT_EQ(d.lost, 0u);
  EXPECT_EQ(d.repeated, 0u);
  EXPECT_EQ(d.unexpected, 0u);
  EXPECT_TRUE(got == want);
}

void HandOverStorm::expectEachReportFromItsWatcher() {
  size_t headers = 0;
  for (int f = 0; f < kFiles; ++f)
    for (const auto& [r, n] : reportsOf[f]) {
      size_t own = count(printer.text(), reportHeader(r, files[f]));
      size_t lines = r.empty() ? count(printer.text(), matchLine(files[f], 1, "")) : own;
      headers += own;
      if (killedAt.count(f)) {
        EXPECT_LE(own, n) << files[f] << " \"" << r << "\"";
      } else {
        EXPECT_EQ(own, n) << files[f] << " \"" << r << "\"";
        EXPECT_EQ(lines, n) << files[f] << " \"" << r << "\"";
      }
    }
  EXPECT_EQ(count(printer.text(), "\nOcorrências nos últimos 60 segundos"), headers);
}

TEST_F(HandOverStorm, EachTextReachesItsOwnWatcherAlone) {
  ASSERT_NO_FATAL_FAILURE(watchWithAFirstPass());
  planRequestsAndVictims();
  ASSERT_NO_FATAL_FAILURE(storm());
  expectTheAnswersOfTheRegistry();
  ASSERT_NO_FATAL_FAILURE(expectEachWatcherMatchesItsTexts());
  expectEachReportFromItsWatcher();
  std::printf(
      "hand-overs: %d requests to %d watchers, %d of them killed; answered \"terminou\": "
      "%zu; reports %zu; match lines expected %zu: lost %zu, repeated %zu, unexpected "
      "%zu; wrong answers %zu\n",
      kRequests, kFiles, kKills, goneAnswers, reports, splitLines(want).size(), d.lost, d.repeated,
      d.unexpected, bad);
}

}  // namespace
}  // namespace fault
