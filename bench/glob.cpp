// The glob section: add-glob of a pattern that matches 1,000 of the 10,000
// files of one directory: until every watcher is started, the first line
// of a file that appears later against a line of a file already watched,
// and the memory per watcher.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "answers.h"
#include "helpers.h"
#include "procstat.h"

using namespace bench;

namespace {

// Times add-glob on a directory of 10,000 empty files and reports the figures in one table.
// globSection makes the files, asks for the glob, counts the watcher processes and sums their
// memory, then adds one string for the whole pattern. After that, timedLine writes single lines,
// in turn to an old file and a new one, and reads their match lines from the shared printer
// reader. The string must be added before any line is timed.
constexpr size_t kFiles = 10000;  // in the directory
constexpr size_t kEvery = 10;     // one in kEvery matches
// Must not exceed the number of matching files: the stride between timed files is that number over
// kProbes, 1000 / 20 = 50, and a stride of 0 would time one file repeatedly.
constexpr int kProbes = 20;       // lines timed of each kind

// Creation, timing and cleanup all build their names here, so they agree: stem m, index 10 and ext
// log give dir/m-00010.log.
std::string nameIn(const std::string& dir, const char* stem, size_t i, const char* ext) {
  char name[64];
  std::snprintf(name, sizeof name, "/%s-%05zu.%s", stem, i, ext);
  return dir + name;
}

// Appends (or, with create, writes a new file holding) one line with s,
// and gives the ns until its match line (line number n) came; -1: none.
int64_t timedLine(Bench& b, const std::string& path, const std::string& s, int64_t n, bool create) {
  std::string line = probeLine(s, static_cast<size_t>(n));
  // The clock starts before the file is opened, so making a new file is part of its time.
  int64_t t0 = nowNs();
  if (create) {
    // O_EXCL makes a leftover file an error, so a file that already existed is not timed as a new
    // one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd != -1 && writeAll(fd, line.data(), line.size());
    if (fd != -1) close(fd);
    if (!ok) return -1;
  } else if (!appendText(path, line)) {
    return -1;
  }
  // Path, line number and string must all agree, so a late match line of another file does not end
  // the wait. The limit is 5 s from t0.
  bool seen = b.printer.lines().until(t0 + 5 * kSec, [&](std::string_view l) {
    int64_t got;
    std::string_view str;
    return parseMatchLine(l, path, got, str) && got == n && str == s;
  });
  return seen ? b.printer.lines().lastReadNs() - t0 : -1;
}

std::string ms(double ns) { return fixed(ns / 1e6, 2); }

}  // namespace

void globSection(Bench& b) {
  Table t("add-glob: " + std::to_string(kFiles / kEvery) + " of " + std::to_string(kFiles) +
          " files in one directory");
  t.header({"measure", "ours", "result"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  std::string dir = b.dir + "/glob";
  mkdir(dir.c_str(), 0755);
  progress("glob: making %zu files", kFiles);
  std::vector<std::string> matching;
  for (size_t i = 0; i < kFiles; ++i) {
    bool match = i % kEvery == 0;
    std::string p = nameIn(dir, match ? "m" : "o", i, match ? "log" : "txt");
    if (!createEmpty(p)) {
      t.note("not run: cannot make " + p);
      b.tables.push_back(t);
      return;
    }
    if (match) matching.push_back(p);
  }
  std::string pattern = dir + "/m-*.log", s = "globMark42";
  progress("glob: add-glob %s", pattern.c_str());
  int64_t t0 = nowNs();
  std::optional<std::string> a = b.interp.ask(CMD_ADD_GLOB, {pattern}, 120000);
  double ready = static_cast<double>(nowNs() - t0) / kSec;
  size_t watchers = 0;
  int64_t pss = 0;
  // The overseer's pid serves as the id of its process group. The count is held against
  // matching.size() below, so another daemon process in the group would spoil it.
  for (pid_t p : groupMembers(b.overseer.pid()))
    if (p != b.overseer.pid() && procName(p) == "daemon") {
      ++watchers;
      // A negative reading adds 0 kB, but its process still counts as a watcher.
      pss += std::max<int64_t>(0, pssKb(p));
    }
  bool added = a && *a == answers::GLOB_ADDED;
  // Failures are tested before the time, so a quick answer with 999 watchers is FAILED and not ok.
  t.row({"add-glob answered, every watcher started, s", fixed(ready, 3),
         !added                        ? "FAILED: " + (a ? *a : std::string("no answer"))
         : watchers != matching.size() ? "FAILED: " + std::to_string(watchers) + " watchers"
         : ready <= 2.0                ? "ok (goal <= 2 s)"
                                       : "over the goal of 2 s"});
  if (!added) {
    b.tables.push_back(t);
    return;
  }
  t0 = nowNs();
  bool strung = expect(b, CMD_ADD_STRING, {pattern, s}, answers::STRING_ADDED, why);
  t.row({"add-string given the pattern (one hand-over per file), s",
         fixed(static_cast<double>(nowNs() - t0) / kSec, 3), strung ? "ok" : "FAILED: " + why});
  // The glob is at its cap (1000 files): the new files come under a second
  // pattern of the same directory.
  std::string later = dir + "/n-*.log";
  strung = strung && expect(b, CMD_ADD_GLOB, {later}, answers::GLOB_ADDED, why) &&
           expect(b, CMD_ADD_STRING, {later, s}, answers::STRING_ADDED, why);
  std::vector<double> old, fresh;
  for (int k = 0; k < kProbes && strung; ++k) {
    // With a stride of 50, k = 3 takes matching[150], which is m-01500.log. No file is used twice,
    // so line number 1 is expected each time.
    int64_t o =
        timedLine(b, matching[static_cast<size_t>(k) * (matching.size() / kProbes)], s, 1, false);
    // The files were empty: the probe is each one's line 1.
    int64_t f = timedLine(b, nameIn(dir, "n", static_cast<size_t>(k), "log"), s, 1, true);
    if (o > 0) old.push_back(static_cast<double>(o));
    if (f > 0) fresh.push_back(static_cast<double>(f));
  }
  if (strung) {
    // One missing line of either kind leaves out both medians, since the second row's goal is
    // relative to the first.
    bool all =
        old.size() == static_cast<size_t>(kProbes) && fresh.size() == static_cast<size_t>(kProbes);
    double po = all ? median(old) : 0, pf = all ? median(fresh) : 0;
    t.row({"a line appended to a file matched at add-glob, median ms", all ? ms(po) : "-",
           all ? "ok" : "FAILED: " + std::to_string(old.size()) + " shown"});
    t.row({"the first line of a file that appears later, median ms", all ? ms(pf) : "-",
           !all              ? "FAILED: " + std::to_string(fresh.size()) + " shown"
           : pf <= po + 50e6 ? "ok (goal: within the other's + 50 ms)"
                             : "over the goal"});
  }
  double perFile = watchers > 0 ? static_cast<double>(pss) / static_cast<double>(watchers) : 0;
  t.row({"PSS per watcher of the glob, kB", fixed(perFile, 0),
         b.fig.manyOursPssPerFile > 0
             ? "add-file's, in the many section: " + fixed(b.fig.manyOursPssPerFile, 0) + " kB"
             : "ok"});
  // These answers do not affect the table. Draining afterwards discards match lines still waiting,
  // which a later section would otherwise read.
  expect(b, CMD_REMOVE_GLOB, {pattern}, answers::GLOB_REMOVED, why);
  expect(b, CMD_REMOVE_GLOB, {later}, answers::GLOB_REMOVED, why);
  b.printer.drain();
  for (size_t i = 0; i < kFiles; ++i)
    unlink(nameIn(dir, i % kEvery == 0 ? "m" : "o", i, i % kEvery == 0 ? "log" : "txt").c_str());
  for (int k = 0; k < kProbes; ++k) unlink(nameIn(dir, "n", static_cast<size_t>(k), "log").c_str());
  rmdir(dir.c_str());
  t.note("On " + b.where +
         ". Ready: from the add-glob request to its answer, which comes once "
         "the overseer has listed the directory and started (executed) every watcher. The lines "
         "are timed from the write to their match line on the printer FIFO, alternately in a file "
         "matched at add-glob and in a new file that the directory's event brings in (read from "
         "its start) under a second pattern, the first being at its cap of 1000 files. PSS: the "
         "watchers' proportional set size, summed, over their number.");
  b.tables.push_back(t);
}
