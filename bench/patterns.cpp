// The patterns section: K regular expressions of a realistic mix (the
// filters of system logs for authentication failures, disk and kernel
// errors: alternations, classes, bounded repeats, anchors) watched on one
// file, against the writer alone and against
//   tail -n0 -F FILE | grep -E --line-buffered -e RE1 -e RE2 ...
// on the same lines, in one run: 100-byte lines, 1% matching, 64 KiB
// writes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "helpers.h"
#include "pipeline.h"
#include "procstat.h"
#include "protocol.h"
#include "runs.h"

using namespace bench;

namespace {

// The i-th expression of the mix, and a line it matches (no other does).
struct sExpr {
  std::string re, sample;
};
sExpr exprOf(size_t i) {
  char n[16];
  std::snprintf(n, sizeof n, "%05zu", i);
  std::string id = n;
  switch (i % 4) {
    case 0:
      return {"sshd\\[[0-9]+\\]: Failed (password|publickey) for (invalid user )?U" + id +
                  " from [0-9]{1,3}(\\.[0-9]{1,3}){3}",
              "sshd[812]: Failed password for invalid user U" + id + " from 10.1.2.3"};
    case 1:
      return {"^kernel: EXT4-fs error \\(device sd[a-z][0-9]{0,2}\\): D" + id,
              "kernel: EXT4-fs error (device sdb1): D" + id + " lost"};
    case 2:
      return {"(disk|volume) V" + id + " (9[0-9]|100)% full", "volume V" + id + " 97% full"};
    default:
      return {"kernel: (Out of memory|oom-kill): (Killed|killed) process [0-9]+ \\(K" + id + "\\)",
              "kernel: Out of memory: Killed process 4242 (K" + id + ")"};
  }
}

// The i-th literal of the literal rows, and a line it occurs in (no other
// does).
std::string literalOf(size_t i) {
  char n[48];
  std::snprintf(n, sizeof n, "disk D%05zu failed", i);
  return n;
}

// lines lines of 100 bytes; every 100th (and the last) holds a sample.
std::string makeLines(size_t lines, size_t k, size_t& matching, bool literals = false) {
  std::string data;
  data.reserve(lines * kLineBytes);
  Rng rng(7);
  matching = 0;
  for (size_t i = 0; i < lines; ++i) {
    std::string l;
    if (i % 100 == 99 || i + 1 == lines) {
      size_t e = rng.below(static_cast<uint32_t>(k));
      l = (literals ? "kernel: " + literalOf(e) : exprOf(e).sample) + " ";
      ++matching;
    } else {
      l = "app: request " + std::to_string(i) + " served in " + std::to_string(rng.below(900)) +
          " ms ";
    }
    while (l.size() < kLineBytes - 1) l += static_cast<char>('a' + rng.below(26));
    l.resize(kLineBytes - 1);
    data += l + "\n";
  }
  return data;
}

// A watched text: its flags (0: a literal as always) and text.
struct Watched {
  unsigned flags;
  std::string text;
};

// Watches every one of ws on path; false (why set) when one is refused.
bool watchAll(Bench& b, const std::string& path, const std::vector<Watched>& ws, std::string& why) {
  for (const Watched& w : ws) {
    bool ok = w.flags == 0 ? expect(b, CMD_ADD_STRING, {path, w.text}, answers::STRING_ADDED, why)
                           : expect(b, CMD_ADD_PATTERN,
                                    {std::string(1, static_cast<char>(w.flags)), path, w.text},
                                    answers::STRING_ADDED, why);
    if (!ok) return false;
  }
  return true;
}

std::vector<Watched> expressions(size_t k) {
  std::vector<Watched> ws;
  for (size_t i = 0; i < k; ++i) ws.push_back({PATTERN_REGEX, exprOf(i).re});
  return ws;
}

// Seconds from the writer's start to the last match seen, or -1.
double runOurs(Bench& b, const std::string& path, const std::string& data,
               const std::vector<Watched>& ws, size_t matching, std::string& why) {
  if (!createEmpty(path) || !expect(b, CMD_ADD_FILE, {path}, answers::FILE_ADDED, why) ||
      !expect(b, CMD_ADD_STRING, {path, "PROBEmark"}, answers::STRING_ADDED, why) ||
      !watchAll(b, path, ws, why))
    return -1;
  int64_t probes = 0;
  if (!probeOurs(b, path, "PROBEmark", probes, why)) return -1;
  Writer w;
  std::thread t([&] { w.run(path, data, Mode::Block); });
  size_t seen = 0;
  int64_t last = 0;
  b.printer.lines().until(nowNs() + 120 * kSec, [&](std::string_view l) {
    if (l.rfind(path + ": ", 0) == 0 && l.find("PROBEmark") == std::string_view::npos) {
      ++seen;
      last = nowNs();
    }
    return seen >= matching;
  });
  t.join();
  unwatchFile(b, path);
  if (seen < matching || !w.ok) {
    why = "ours: " + std::to_string(seen) + " of " + std::to_string(matching) + " matches";
    return -1;
  }
  return static_cast<double>(last - w.start) / kSec;
}

// The same through tail | grep -E.
double runPipe(const std::string& path, const std::string& data, size_t k, size_t matching,
               std::string& why) {
  if (!createEmpty(path)) return -1;
  int link[2], out[2];
  if (pipe2(link, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1) return -1;
  std::vector<std::string> grep = {"grep", "-E", "--line-buffered", "-e", "PROBEmark"};
  for (size_t i = 0; i < k; ++i) {
    grep.push_back("-e");
    grep.push_back(exprOf(i).re);
  }
  pid_t tail = spawn({"tail", "-n0", "-F", path}, -1, link[1], 0);
  pid_t gr = spawn(grep, link[0], out[1], tail);
  close(link[0]);
  close(link[1]);
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  LineReader r(out[0]);
  double secs = -1;
  if (tail != -1 && gr != -1 && probePipe(r, path, "PROBEmark", why)) {
    Writer w;
    std::thread t([&] { w.run(path, data, Mode::Block); });
    size_t seen = 0;
    int64_t last = 0;
    r.until(nowNs() + 300 * kSec, [&](std::string_view) {
      ++seen;
      last = nowNs();
      return seen >= matching;
    });
    t.join();
    if (seen >= matching && w.ok)
      secs = static_cast<double>(last - w.start) / kSec;
    else
      why = "tail|grep: " + std::to_string(seen) + " of " + std::to_string(matching);
  }
  if (tail != -1) kill(-tail, SIGKILL);
  close(out[0]);
  unlink(path.c_str());
  return secs;
}

// The watcher's PSS once it uses n expressions, and the seconds from the
// appearance of its file to the match line of its one line: the file is
// awaited (add-file --wait) while the n are added, so that the watcher,
// started when it appears, makes its matcher of them all once, at start.
void memoryRow(Bench& b, Table& t, size_t n) {
  std::string path = b.dir + "/patterns-many.log", why;
  progress("patterns: %zu expressions", n);
  unlink(path.c_str());
  double secs = -1;
  int64_t pss = -1;
  if (expect(b, CMD_ADD_FILE_WAIT, {path}, answers::FILE_AWAITED, why) &&
      watchAll(b, path, expressions(n), why)) {
    // The line appears with the file: written beside it, then renamed.
    std::string part = b.dir + "/patterns-many.part";
    std::string shown = " [/" + exprOf(n - 1).re + "/]";
    int64_t t0 = nowNs();
    bool seen = createEmpty(part) && appendText(part, exprOf(n - 1).sample + "\n") &&
                rename(part.c_str(), path.c_str()) == 0;
    if (seen) {
      seen = false;
      b.printer.lines().until(nowNs() + 1800 * kSec, [&](std::string_view l) {
        seen = l.rfind(path + ": ", 0) == 0 && l.find(shown) != std::string_view::npos;
        return seen;
      });
    }
    if (seen) {
      secs = static_cast<double>(nowNs() - t0) / kSec;
      for (pid_t p : groupMembers(b.overseer.pid()))
        if (p != b.overseer.pid() && procName(p) == "daemon") pss = pssKb(p);
    } else {
      why = "the match of the file's line was not shown";
    }
  }
  unwatchFile(b, path);
  unlink(path.c_str());
  t.row({std::to_string(n), pss > 0 ? std::to_string(pss) : "-", secs > 0 ? fixed(secs, 2) : "-"});
  if (!why.empty()) t.note(std::to_string(n) + ": " + why);
}

// K literals, the same with -i, on the same lines (each matching line
// holds one in lower case, as written).
void literalRows(Bench& b) {
  Table t("Patterns: K literals with and without -i on one file (" + b.where + ", 64 KiB writes)");
  t.header({"K", "writer alone MB/s", "literals MB/s", "-i literals MB/s", "-i cost"});
  std::string why;
  size_t lines = std::max<size_t>(b.opt.lines / 4, 1000);
  for (size_t k : b.opt.ks) {
    size_t matching = 0;
    std::string data = makeLines(lines, k, matching, true);
    double mb = static_cast<double>(data.size()) / 1e6;
    std::vector<Watched> plain, folded;
    for (size_t i = 0; i < k; ++i) {
      plain.push_back({0, literalOf(i)});
      folded.push_back({PATTERN_IGNORE_CASE, literalOf(i)});
    }
    std::vector<double> alone, lit, fold;
    for (int i = 0; i < b.opt.repeat; ++i) {
      progress("patterns: -i, K=%zu, run %d", k, i + 1);
      std::string lone = b.dir + "/alone.log";
      Writer w;
      if (createEmpty(lone)) w.run(lone, data, Mode::Block);
      unlink(lone.c_str());
      if (w.ok) alone.push_back(static_cast<double>(w.end - w.start) / kSec);
      double o = runOurs(b, b.dir + "/literals.log", data, plain, matching, why);
      if (o > 0) lit.push_back(o);
      o = runOurs(b, b.dir + "/folded.log", data, folded, matching, why);
      if (o > 0) fold.push_back(o);
    }
    auto rate = [&](const std::vector<double>& s) { return s.empty() ? -1 : mb / median(s); };
    double ra = rate(alone), rl = rate(lit), rf = rate(fold);
    auto show = [](double v, int d) { return v > 0 ? fixed(v, d) : std::string("-"); };
    t.row({std::to_string(k), show(ra, 0), show(rl, 0), show(rf, 0),
           rl > 0 && rf > 0 ? fixed(100 * (rl / rf - 1), 0) + "%" : "-"});
  }
  if (!why.empty()) t.note("last failure: " + why);
  t.note(std::to_string(lines) +
         " lines of 100 bytes, 1% holding one of the K literals (\"disk D00042 failed\"); "
         "-i cost: the literals' rate over the -i literals', less one (goal: at most 10%).");
  b.tables.push_back(t);
}

}  // namespace

void patternsSection(Bench& b) {
  Table t("Patterns: K regular expressions on one file (" + b.where + ", 64 KiB writes)");
  t.header({"K", "writer alone MB/s", "ours MB/s", "ours / writer", "bare reader / writer",
            "tail|grep -E MB/s", "ours / tail|grep -E"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  size_t lines = std::max<size_t>(b.opt.lines / 4, 1000);
  for (size_t k : b.opt.ks) {
    size_t matching = 0;
    std::string data = makeLines(lines, k, matching);
    double mb = static_cast<double>(data.size()) / 1e6;
    Workload lineData;
    lineData.data = data;
    std::vector<double> alone, ours, bare, pipe;
    for (int i = 0; i < b.opt.repeat; ++i) {
      progress("patterns: K=%zu, run %d", k, i + 1);
      std::string lone = b.dir + "/alone.log";
      Writer w;
      if (createEmpty(lone)) w.run(lone, data, Mode::Block);
      unlink(lone.c_str());
      if (w.ok) alone.push_back(static_cast<double>(w.end - w.start) / kSec);
      Run r = runBare(lineData, Mode::Block, b.dir + "/bare.log");
      if (r.ok) bare.push_back(r.seconds);
      double o = runOurs(b, b.dir + "/patterns.log", data, expressions(k), matching, why);
      if (o > 0) ours.push_back(o);
      double p = runPipe(b.dir + "/patterns-piped.log", data, k, matching, why);
      if (p > 0) pipe.push_back(p);
    }
    auto rate = [&](const std::vector<double>& s) { return s.empty() ? -1 : mb / median(s); };
    double ra = rate(alone), ro = rate(ours), rb = rate(bare), rp = rate(pipe);
    auto show = [](double v, int d) { return v > 0 ? fixed(v, d) : std::string("-"); };
    t.row({std::to_string(k), show(ra, 0), show(ro, 0),
           ra > 0 && ro > 0 ? fixed(100 * ro / ra, 0) + "%" : "-",
           ra > 0 && rb > 0 ? fixed(100 * rb / ra, 0) + "%" : "-", show(rp, 0),
           ro > 0 && rp > 0 ? fixed(ro / rp, 1) + "x" : "-"});
  }
  if (!why.empty()) t.note("last failure: " + why);
  t.note(std::to_string(lines) +
         " lines of 100 bytes, 1% matching one expression each (auth failures, EXT4 errors, "
         "full disks, OOM kills: alternations, classes, bounded repeats, anchors); MB/s: the "
         "data over the time from the writer's start to the last match shown; median of the "
         "runs. The same lines through tail -n0 -F | grep -E --line-buffered -e ... . Bare "
         "reader: a process that only reads the file behind the writer at the watcher's pace, "
         "the cost of reading close behind a writer at all.");
  b.tables.push_back(t);
  literalRows(b);
  Table m("Patterns: a watcher of many expressions (" + b.where + ")");
  m.header({"expressions", "watcher PSS kB", "start and making, s"});
  memoryRow(b, m, 1000);
  memoryRow(b, m, 10000);
  m.note(
      "The expressions of the mix above on one awaited file (add-file --wait), which "
      "then appears with one line of the last. PSS: the watcher's (smaps_rollup) once it "
      "has shown that line's match (bound: below 8 MB at 1000). Start and making: from the "
      "file's appearance to that match line: the watcher's start and one making of its "
      "matcher of them all.");
  b.tables.push_back(m);
}
