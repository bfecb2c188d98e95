// The report section: the report child's rescan of a busy file, for a
// watched and for an unwatched text, every match line checked.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "answers.h"
#include "helpers.h"
#include "runs.h"

using namespace bench;

// Appends one busy file and waits for its live match lines, then requests two reports on it, for
// strings 0 and 1. Each printed block is compared with the generated workload, and a failure
// becomes the row's result instead of ending the section.
void reportSection(Bench& b) {
  Table t("Recent-occurrence report: the report child's rescan of a busy file");
  t.header({"requested text", "MB rescanned", "match lines", "request to block end, s", "result"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  size_t lines = b.opt.reportMb * 1000000 / kLineBytes;
  progress("report: making %zu lines", lines);
  Workload w = makeWorkload(lines, 10, b.opt.share, b.opt.seed + 99);
  // Only the first string is watched; the second is reported unwatched.
  Workload watched = w;
  // In this copy each line matching another string becomes a non-match, since the live watch
  // covers string 0 alone. w keeps the full matches for checking the reports.
  for (auto& m : watched.match)
    if (m != 0) m = -1;
  // The count must follow the edit, or the tally would wait for lines that never come.
  watched.matching = static_cast<size_t>(std::count(watched.match.begin(), watched.match.end(), 0));
  std::string path = b.dir + "/report.log";
  int64_t probes = 0;
  if (!createEmpty(path) || !watchFile(b, path, {w.strings[0]}, why) ||
      !probeOurs(b, path, w.strings[0], probes, why)) {
    t.note("not run: " + why);
    unwatchFile(b, path);
    b.tables.push_back(t);
    return;
  }
  Writer writer;
  int64_t last;
  // This returns after the expected live lines have been read, so they do not mix with the report
  // blocks read below.
  Run run = appendWatched(b, path, w.data, Mode::Block, watched, probes, writer, last);
  if (!run.ok) {
    t.note("the append before the report failed: " + run.why);
  } else {
    for (int which : {0, 1}) {
      const std::string& text = w.strings[static_cast<size_t>(which)];
      size_t want = static_cast<size_t>(std::count(w.match.begin(), w.match.end(), which));
      progress("report: %s text", which == 0 ? "a watched" : "an unwatched");
      // The clock starts before the request, so the time includes the answer as well as the
      // rescan.
      int64_t t0 = nowNs();
      std::optional<std::string> ans = b.interp.ask(CMD_RECENT_REPORT, {path, text});
      size_t got = 0, probesIn = 0, bad = 0, blank = 0, header = 0;
      bool ended = false;
      if (ans && *ans == answers::REPORTED) {
        ended = b.printer.lines().until(nowNs() + 60 * kSec, [&](std::string_view l) {
          // The first four lines are skipped unchecked, and a blank one among them does not count
          // towards the two blanks that end the block.
          if (header < 4) {
            ++header;
            return false;
          }
          if (l == "\n") return ++blank == 2;
          int64_t n;
          std::string_view s;
          if (!parseMatchLine(l, path, n, s) || s != text) {
            ++bad;
          } else if (n <= probes) {
            // Probe lines lie in the file before the data and may match too, so they are counted
            // apart from the expected lines.
            ++probesIn;
          } else {
            int64_t idx = n - probes - 1;
            if (static_cast<size_t>(idx) >= w.lines() || w.match[static_cast<size_t>(idx)] != which)
              ++bad;
            else
              ++got;
          }
          return false;
        });
      }
      double secs = static_cast<double>(b.printer.lines().lastReadNs() - t0) / kSec;
      std::string result = "ok";
      if (!ans || *ans != answers::REPORTED)
        result = "FAILED: answer \"" + (ans ? *ans : "(none)") + "\"";
      else if (!ended)
        result = "FAILED: the block did not end";
      else if (bad > 0 || got != want)
        result = "FAILED: " + std::to_string(got) + " of " + std::to_string(want) + " lines, " +
                 std::to_string(bad) + " wrong";
      t.row({which == 0 ? "watched" : "not watched",
             fixed(static_cast<double>(w.data.size()) / 1e6, 0), std::to_string(got + probesIn),
             result == "ok" ? fixed(secs, 3) : "-", result});
      // Only a passed report reaches the figures, and the slower of the two texts sets the time.
      if (result == "ok") {
        b.fig.reportSeconds = std::max(b.fig.reportSeconds, secs);
        b.fig.reportMb = static_cast<double>(w.data.size()) / 1e6;
      }
    }
  }
  t.note(
      "The file's lines were appended (64 KiB writes) and reported just before, so its whole "
      "length lies within the last 60 seconds.");
  unwatchFile(b, path);
  b.tables.push_back(t);
}
