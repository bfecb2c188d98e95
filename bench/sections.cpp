/*
 * Measures a log-watching system, here called "ours", against a tail | grep pipeline and plain
 * programs such as grep and cat. The sections share one Bench: they take options from b.opt,
 * append a printable table to b.tables and leave key numbers in b.fig. A typical measurement
 * creates an empty file, starts a watcher on it, appends probe lines until one is reported, then
 * lets a Writer thread append the data while the calling thread reads the output and a Tally
 * checks it. goalsSection only compares what b.fig holds with targets, so it has to run after the
 * sections whose figures it judges; referenceSection likewise picks up grep figures left by
 * throughputSection.
 */
#include "sections.h"
#include "helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "clock.h"
#include "pipeline.h"
#include "procstat.h"
#include "workload.h"

namespace bench {

// Takes printf arguments and ends the line itself, so callers leave the newline out of fmt.
void progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// ---- files ----------------------------------------------------------------

bool createEmpty(const std::string& path) {
  // Removing the old file first gives the path a new inode, so a process that still holds the
  // previous file open does not see what is written to the new one.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) return false;
  close(fd);
  return true;
}

// Loops because write may take only part of the buffer: with n = 100 and a first write of 60, p
// moves on by 60 and 40 bytes remain. With n = 0 it succeeds without a call.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    // A return of 0 counts as failure too, since retrying it could loop forever; only an
    // interrupted call is repeated.
    if (w <= 0) {
      if (w == -1 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Without O_CREAT a missing file is an error rather than a new file nobody watches. O_APPEND
// places each write at the current end.
bool appendText(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd == -1) return false;
  bool ok = writeAll(fd, text.data(), text.size());
  close(fd);
  return ok;
}

// ---- statistics -----------------------------------------------------------

double median(std::vector<double> v) {
  // The value -1 stands for "no measurement"; the sections test for a positive number before they
  // print or judge it.
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: {1, 2, 3, 4} gives v[2] = 3,
  // with no averaging.
  return v[v.size() / 2];
}

// Nearest-rank percentile with p between 0 and 1, taken from the samples themselves without
// interpolation. For 200 samples and p = 0.99 the index is 0.99 * 199 + 0.5 = 197.51, cut to 197.
// The vector is passed by value because it gets sorted.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Adds up the CPU time of the processes in the group at this moment. The difference of two calls
// covers the same processes only if the group did not change in between, so runOurs takes both
// readings while its file is watched.
int64_t groupCpuNs(pid_t pgid) {
  int64_t sum = 0;
  for (pid_t p : groupMembers(pgid)) sum += sampleProc(p).cpuNs;
  return sum;
}

// ---- the system -------------------------------------------------------------

bool expect(Bench& b, uint8_t code, std::initializer_list<std::string_view> args,
            const char* want, std::string& why) {
  // No answer at all and a wrong answer both end in the failure branch; why is written only there,
  // so a success leaves an earlier text in place.
  std::optional<std::string> a = b.interp.ask(code, args);
  if (a && *a == want) return true;
  // The text ends in a closing quote, so the loop below looks at the character before it and
  // removes the answer's trailing newlines from inside the quotes.
  why = "request " + std::to_string(code) + " answered \"" + (a ? *a : "(nothing)") + "\"";
  while (!why.empty() && why[why.size() - 2] == '\n') why.erase(why.size() - 2, 1);
  return false;
}

// Registers the file first, because the strings are added to a file already known. It stops at the
// first refusal and may leave the file registered with some of its strings; callers such as
// runOurs then clean up with unwatchFile.
bool watchFile(Bench& b, const std::string& path, const std::vector<std::string>& strings,
               std::string& why) {
  if (!expect(b, CMD_ADD_FILE, {path}, ANS_FILE_ADDED, why)) return false;
  for (const auto& s : strings)
    if (!expect(b, CMD_ADD_STRING, {path, s}, ANS_STRING_ADDED, why)) return false;
  return true;
}

// Also used after a failed setup, when the file may not be registered, so the answer is ignored
// and why is dropped. The request is answered before the unlink, so the path still exists while it
// is handled.
void unwatchFile(Bench& b, const std::string& path) {
  std::string why;
  expect(b, CMD_REMOVE_FILE, {path}, ANS_FILE_REMOVED, why);
  unlink(path.c_str());
}

// Appends probe lines holding s until the watcher of path reports the last
// one: from then on every appended line is scanned.  probes: lines
// appended.
bool probeOurs(Bench& b, const std::string& path, const std::string& s, int64_t& probes,
               std::string& why) {
  // One deadline bounds the whole probing; the waits inside the loop are short slices of it.
  int64_t deadline = nowNs() + 10 * kSec;
  probes = 0;
  while (nowNs() < deadline) {
    // Each round appends a new probe, as lines written before the watcher was ready may not be
    // reported. On return probes equals the number of lines in the file, which callers need to
    // turn reported line numbers into data indexes.
    if (!appendText(path, probeLine(s, static_cast<size_t>(++probes)))) {
      why = "cannot append to " + path;
      return false;
    }
    bool seen = b.printer.lines().until(std::min(nowNs() + 20 * kMs, deadline), [&](std::string_view l) {
      int64_t n;
      std::string_view got;
      return parseMatchLine(l, path, n, got) && n == probes && got == s;
    });
    if (seen) return true;
  }
  why = "the watcher of " + path + " never reported a probe line";
  return false;
}

// The same probing for many files side by side, sharing one printer stream. On success probes
// holds, for each file, the number of probe lines appended, and this is the offset for the lines
// that follow.
bool probeAllOurs(Bench& b, const std::vector<std::string>& files, const std::string& s,
                  int64_t timeoutNs, std::map<std::string, int64_t>& probes) {
  std::map<std::string, bool> ready;
  int64_t deadline = nowNs() + timeoutNs;
  while (ready.size() < files.size() && nowNs() < deadline) {
    // A file that is ready gets no further probes, so its count in probes stays equal to the line
    // number that was reported.
    for (const auto& f : files)
      if (!ready.count(f)) appendText(f, probeLine(s, static_cast<size_t>(++probes[f])));
    // Sorts the reports by the path in front of the first ": ". The wait ends early once the last
    // file is ready, otherwise after 50 ms to give the remaining files another probe.
    b.printer.lines().until(nowNs() + 50 * kMs, [&](std::string_view l) {
      size_t colon = l.find(": ");
      if (colon == std::string_view::npos) return false;
      std::string f(l.substr(0, colon));
      int64_t n;
      std::string_view got;
      // probes.count comes first so that a report for a file outside this set does not create an
      // entry through operator[]. Comparing with the newest number skips late reports of earlier
      // probes.
      if (probes.count(f) && parseMatchLine(l, f, n, got) && n == probes[f]) ready[f] = true;
      return ready.size() == files.size();
    });
  }
  return ready.size() == files.size();
}

// The same for a pipeline, whose output is the line itself.
bool probePipe(LineReader& r, const std::string& path, const std::string& s, std::string& why) {
  int64_t deadline = nowNs() + 10 * kSec;
  // The number n makes each probe line different, so comparing whole lines is enough to tell the
  // newest probe from a late earlier one.
  for (size_t n = 1; nowNs() < deadline; ++n) {
    std::string line = probeLine(s, n);
    if (!appendText(path, line)) {
      why = "cannot append to " + path;
      return false;
    }
    if (r.until(std::min(nowNs() + 20 * kMs, deadline), [&](std::string_view l) { return l == line; }))
      return true;
  }
  why = "tail | grep never showed a probe line";
  return false;
}

// ---- throughput -----------------------------------------------------------

struct Run {
  // The order of the fields matters: runOurs and runPipe build a failed Run from a positional
  // list, ok first, then why and the numbers.
  bool ok = false;
  std::string why;
  double seconds = 0;       // first write to the arrival of the last expected line
  double cpuSeconds = 0;    // of the watching processes, over the same time
  double writeSeconds = 0;  // the writer's own time, from its first write to its last
  size_t got = 0;           // expected lines received
};

// Checks the lines of one run as they come: each expected once, nothing else.
class Tally {
 public:
  // Keeps a reference to the workload, which must outlive the tally, and one counter per data line
  // to notice repeats.
  explicit Tally(const Workload& w) : w_(w), seen_(w.lines(), 0) {}
  // Takes the data line idx reported for string s; false (with why) when
  // it was not to be reported or came before.
  bool take(int64_t idx, std::string_view s) {
    if (idx < 0 || static_cast<size_t>(idx) >= w_.lines()) return fail("a line number beyond the data");
    int32_t m = w_.match[static_cast<size_t>(idx)];
    // A negative match marks a data line that holds no watched string; otherwise it is the index
    // of the one string the line must be reported for.
    if (m < 0 || w_.strings[static_cast<size_t>(m)] != s) return fail("a line reported that does not match");
    // Reads the old count and raises it in one step. Only first arrivals reach got_, so comparing
    // it with the number of matching lines in complete() is exact.
    if (seen_[static_cast<size_t>(idx)]++) return fail("a line reported twice");
    ++got_;
    return true;
  }
  // Keeps the first reason, as later ones may only follow from it, and returns false so that
  // callers can write "return tally.fail(...)".
  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  bool complete() const { return got_ == w_.matching; }
  size_t got() const { return got_; }
  const std::string& why() const { return why_; }

 private:
  const Workload& w_;
  std::vector<uint8_t> seen_;
  size_t got_ = 0;
  std::string why_;
};

// An absolute time that grows with the data: a million lines get 60 s plus 1000000 * 50000 ns = 50
// s, so 110 s from the call.
int64_t runDeadline(const Workload& w) {
  return nowNs() + 60 * kSec + static_cast<int64_t>(w.lines()) * 50000;  // 20000 lines/s at worst
}

// Reads until the tally is complete, then a moment more for stray lines.
template <typename Parse>
void collect(LineReader& r, Tally& t, const Workload& w, Run& run, int64_t& last, Parse parse) {
  // Returning true stops the reading, which happens both on a bad line and on the last expected
  // one. done therefore says only that no timeout occurred; the tally's reason tells the two cases
  // apart.
  bool done = r.until(runDeadline(w), [&](std::string_view l) {
    if (!parse(l)) return true;
    return t.complete();
  });
  // Taken before the wait for stray lines, since a further read could move it and the run's time
  // must end with the last expected line.
  last = r.lastReadNs();
  // Stray lines are looked for only after a complete run. Any line that comes within 100 ms turns
  // the success into a failure.
  if (done && t.why().empty()) {
    r.until(nowNs() + 100 * kMs, [&](std::string_view) {
      t.fail("a line beyond the expected ones");
      return true;
    });
  }
  run.got = t.got();
  if (!t.why().empty())
    run.why = t.why();
  else if (!t.complete())
    run.why = "timed out with " + std::to_string(t.got()) + " of " + std::to_string(w.matching);
  else
    run.ok = true;
}

// One timed run of the watching system. Setup and probing come before the clock and the CPU
// reading start, so they do not count; the reading thread collects while a second thread writes.
Run runOurs(Bench& b, const Workload& w, Mode m, const std::string& path) {
  Run run;
  int64_t probes = 0;
  // Each step needs the one before it, and the first failure skips the rest. unwatchFile is called
  // for a partial setup too.
  if (!createEmpty(path) || !watchFile(b, path, w.strings, run.why) ||
      !probeOurs(b, path, w.strings[0], probes, run.why)) {
    unwatchFile(b, path);
    return run;
  }
  Tally tally(w);
  Writer writer;
  // The first CPU reading comes after the probes, so the cost of starting to watch is left out of
  // the run.
  int64_t cpu0 = groupCpuNs(b.overseer.pid());
  // Writing in its own thread lets the output be drained at the same time. Reading only after the
  // write would let the printer's pipe fill up and would hide when the lines really arrived.
  std::thread t([&] { writer.run(path, w.data, m); });
  int64_t last = 0;
  collect(b.printer.lines(), tally, w, run, last, [&](std::string_view l) {
    int64_t n;
    std::string_view s;
    if (!parseMatchLine(l, path, n, s)) return tally.fail("a line that is no match line of the file");
    return tally.take(n - probes - 1, s);
  });
  // The join must precede any use of writer.ok, start and end, which the other thread sets.
  t.join();
  run.cpuSeconds = static_cast<double>(groupCpuNs(b.overseer.pid()) - cpu0) / kSec;
  // Replaces whatever collect found, because missing lines are then only a consequence of the
  // failed write. The times set below are still filled in, but summarize leaves failed runs out.
  if (!writer.ok) run = Run{false, "the writer failed", 0, 0, 0, 0};
  run.seconds = static_cast<double>(last - writer.start) / kSec;
  run.writeSeconds = static_cast<double>(writer.end - writer.start) / kSec;
  unwatchFile(b, path);
  return run;
}

// The counterpart of runOurs for tail | grep, with the same order of steps. The pipeline prints
// bare lines without path or number, so the index is read from the line's own text.
Run runPipe(const Workload& w, Mode m, const std::string& path) {
  Run run;
  Pipeline p;
  if (!createEmpty(path) || !p.start(path, w.strings)) {
    run.why = "cannot start tail | grep";
    return run;
  }
  LineReader r(p.out());
  if (!probePipe(r, path, w.strings[0], run.why)) return run;
  Tally tally(w);
  Writer writer;
  // Only the two processes of this pipeline are sampled, again after the probing.
  int64_t cpu0 = sampleProc(p.tail()).cpuNs + sampleProc(p.grep()).cpuNs;
  std::thread t([&] { writer.run(path, w.data, m); });
  int64_t last = 0;
  collect(r, tally, w, run, last, [&](std::string_view l) {
    // The line itself: its first field is its index in the data.
    if (l.size() != kLineBytes) return tally.fail("a line that is not a data line");
    int64_t idx = std::strtoll(std::string(l.substr(0, 10)).c_str(), nullptr, 10);
    // Compares the whole line with the data and not just its index, so a cut or mixed-up line is
    // noticed even if its number is valid.
    if (idx < 0 || static_cast<size_t>(idx) >= w.lines() || w.line(static_cast<size_t>(idx)) != l)
      return tally.fail("a line that is not a data line");
    int32_t s = w.match[static_cast<size_t>(idx)];
    // For a line without a match the string is empty, and take rejects it by the negative match
    // before looking at the string.
    return tally.take(idx, s >= 0 ? std::string_view(w.strings[static_cast<size_t>(s)]) : "");
  });
  t.join();
  run.cpuSeconds =
      static_cast<double>(sampleProc(p.tail()).cpuNs + sampleProc(p.grep()).cpuNs - cpu0) / kSec;
  if (!writer.ok) run = Run{false, "the writer failed", 0, 0, 0, 0};
  run.seconds = static_cast<double>(last - writer.start) / kSec;
  run.writeSeconds = static_cast<double>(writer.end - writer.start) / kSec;
  unlink(path.c_str());
  return run;
}

// The times stay at -1 unless the set of runs succeeded.
struct Summary {
  bool ok = true;
  std::string why;
  double seconds = -1, cpu = -1;
};

// One failed run voids the whole set: the reason of the first failure is kept and no median is
// given, so a table cannot show a figure drawn only from the runs that went well.
Summary summarize(const std::vector<Run>& runs) {
  Summary s;
  std::vector<double> secs, cpu;
  for (const Run& r : runs) {
    if (!r.ok) {
      s.ok = false;
      if (s.why.empty()) s.why = r.why;
      continue;
    }
    secs.push_back(r.seconds);
    cpu.push_back(r.cpuSeconds);
  }
  if (!s.ok) return s;
  s.seconds = median(secs);
  s.cpu = median(cpu);
  return s;
}

// Gives grep's speed on a file that is already complete, in MB/s, or -1 when a step fails. The
// strings go into a pattern file, one per line, as -f expects.
double grepFileMbps(const Workload& w, const std::string& dir, size_t k) {
  std::string data = dir + "/finished-" + std::to_string(k) + ".log";
  std::string pats = dir + "/strings-" + std::to_string(k) + ".txt";
  int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1 || !writeAll(fd, w.data.data(), w.data.size())) return -1;
  close(fd);
  std::string list;
  for (const auto& s : w.strings) list += s + "\n";
  fd = open(pats.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1 || !writeAll(fd, list.data(), list.size())) return -1;
  close(fd);
  std::vector<double> secs;
  for (int i = 0; i < 3; ++i) {
    int64_t t0 = nowNs();
    // Its count to a file: grep stops at the first match when its output
    // is /dev/null.
    int rc = runProgram({"grep", "-F", "-c", "-f", pats, data}, dir + "/grep.out");
    // grep returns 0 only when it found a match, so this also rejects a run that found nothing.
    if (rc != 0) return -1;
    secs.push_back(static_cast<double>(nowNs() - t0) / kSec);
  }
  unlink(data.c_str());
  unlink(pats.c_str());
  // Bytes to megabytes, then divided by the middle time: 100000000 bytes with a median of 0.05 s
  // give 100 / 0.05 = 2000 MB/s.
  return static_cast<double>(w.data.size()) / 1e6 / median(secs);
}

}  // namespace bench

using namespace bench;


Bench::~Bench() {
  // The shutdown command is a single byte without arguments and can be sent only over a live
  // connection.
  if (started_ && interp.connected()) interp.send(std::string(1, static_cast<char>(CMD_SHUTDOWN)));
  overseer.stop();
}

// Sections call this before they measure. Calls after a successful start return at once, so the
// sections share one overseer, one connection and one printer window. The connection comes last
// because it needs the running overseer.
bool Bench::system(std::string& why) {
  if (started_) return true;
  started_ = true;
  // The result is not looked at, since the directory may exist already.
  mkdir(dir.c_str(), 0755);
  // The printer window first: watchers start watching once it reads.
  if (!printer.open()) {
    why = std::string("cannot open the printer FIFO: ") + std::strerror(errno);
    return false;
  }
  if (!overseer.start(opt.binDir, dir + "/overseer.err")) {
    why = "cannot start " + opt.binDir + "/overseer";
    return false;
  }
  if (!interp.connect(5000)) {
    why = "the overseer did not take a connection";
    return false;
  }
  return true;
}

// For each K and each write mode, repeats three measurements and reports their medians: the writer
// with nothing watching, our system, and the pipeline. All of them use the same generated data.
void throughputSection(Bench& b) {
  Table t("Throughput (" + b.where + "): " + std::to_string(b.opt.lines) + " lines of " + std::to_string(kLineBytes) +
          " bytes, " + fixed(b.opt.share * 100, 1) + "% matching, median of " +
          std::to_string(b.opt.repeat));
  t.header({"K", "writes", "ours MB/s", "ours lines/s", "tail|grep MB/s", "tail|grep lines/s",
            "ratio", "ours CPU s", "tail|grep CPU s", "writer alone MB/s", "ours / writer alone",
            "result"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  // The vectors in b.fig are read by index together with ks, so the loop below has to push one
  // value per K into each of them, even for a failed run.
  b.fig.ks = b.opt.ks;
  for (size_t k : b.opt.ks) {
    progress("throughput: K=%zu: making %zu lines", k, b.opt.lines);
    // Adding k to the seed gives each K its own data, while the same options produce the same data
    // again.
    Workload w = makeWorkload(b.opt.lines, k, b.opt.share, b.opt.seed + k);
    double mb = static_cast<double>(w.data.size()) / 1e6;
    for (Mode m : {Mode::Block, Mode::Line}) {
      std::vector<Run> ours, pipe;
      std::vector<double> alone;
      // The three measurements take turns within a repetition instead of running in three blocks,
      // so a slow change in the machine's speed touches them alike.
      for (int i = 0; i < b.opt.repeat; ++i) {
        progress("throughput: K=%zu, %s writes, run %d: the writer alone", k, modeName(m), i + 1);
        std::string lone = b.dir + "/alone.log";
        Writer wr;
        if (createEmpty(lone)) wr.run(lone, w.data, m);
        if (wr.ok) alone.push_back(static_cast<double>(wr.end - wr.start) / kSec);
        unlink(lone.c_str());
        progress("throughput: K=%zu, %s writes, run %d: ours", k, modeName(m), i + 1);
        ours.push_back(runOurs(b, w, m, b.dir + "/watched.log"));
        progress("  %.3f s, the writer %.3f s", ours.back().seconds, ours.back().writeSeconds);
        progress("throughput: K=%zu, %s writes, run %d: tail | grep", k, modeName(m), i + 1);
        pipe.push_back(runPipe(w, m, b.dir + "/piped.log"));
        progress("  %.3f s, the writer %.3f s", pipe.back().seconds, pipe.back().writeSeconds);
      }
      Summary so = summarize(ours), sp = summarize(pipe);
      // Turns a time into a rate: 100 MB in 0.5 s gives 200. A failed set gives a dash, which also
      // avoids dividing by -1.
      auto rate = [&](const Summary& s, double units) {
        return s.ok ? fixed(units / s.seconds, 0) : std::string("-");
      };
      std::string result = "ok";
      if (!so.ok) result = "FAILED (ours): " + so.why;
      if (!sp.ok) result += std::string(so.ok ? "" : "; ") + "FAILED (tail|grep): " + sp.why;
      // When only the pipeline failed, the line above has appended its message directly to "ok",
      // so the text is set afresh here.
      if (so.ok && !sp.ok) result = "FAILED (tail|grep): " + sp.why;
      // ratio gets the pipeline's time first because these are times and not rates: 2 s against
      // our 0.5 s means we are 4 times as fast. The writer's share works the same way: 0.4 s alone
      // against 0.5 s watched is 80%.
      t.row({std::to_string(k), modeName(m), rate(so, mb), rate(so, static_cast<double>(w.lines())),
             rate(sp, mb), rate(sp, static_cast<double>(w.lines())),
             so.ok && sp.ok ? ratio(sp.seconds, so.seconds) : "-", so.ok ? fixed(so.cpu, 2) : "-",
             sp.ok ? fixed(sp.cpu, 2) : "-", alone.empty() ? "-" : fixed(mb / median(alone), 0),
             so.ok && !alone.empty() ? fixed(100.0 * median(alone) / so.seconds, 0) + "%" : "-", result});
      // A -1 keeps the place of a failed K, so the later values stay beside the right entry of ks.
      double v = so.ok ? mb / so.seconds : -1;
      double lone = alone.empty() ? -1 : mb / median(alone);
      if (m == Mode::Block) {
        b.fig.oursBlock.push_back(v);
        b.fig.pipeBlock.push_back(sp.ok ? mb / sp.seconds : -1);
        b.fig.writerBlock.push_back(lone);
      } else {
        b.fig.oursLine.push_back(v);
        b.fig.writerLines.push_back(lone);
      }
    }
    // Optional, and if left out the vector stays empty; goalsSection and referenceSection check
    // its length before using it.
    if (b.grepFile) {
      progress("throughput: K=%zu: grep -F -c -f on the finished file", k);
      b.fig.grepFile.push_back(grepFileMbps(w, b.dir, k));
    }
  }
  t.note("Time: from the first write to the arrival of the last expected line (the data's last "
         "line matches). Every expected line must arrive once and nothing else, or the run fails.");
  t.note("CPU: of the overseer and its watchers, or of tail and grep, over the same time.");
  t.note("Writer alone: the same writes to a file of the same filesystem with nothing watching, "
         "one run beside each pair of runs (the median counts).");
  b.tables.push_back(t);
}

// Measures how fast the machine can write, read and search the data with no watcher involved. It
// also repeats the grep figures per K that throughputSection left in b.fig.
void referenceSection(Bench& b) {
  Table t("Physical references (" + std::to_string(b.opt.lines) + " lines, nothing watching)");
  t.header({"reference", "MB/s", "lines/s"});
  // Uses the first K and the same seed rule as throughputSection, so both work on the same data
  // for that K; without any K it falls back to 1.
  Workload w = makeWorkload(b.opt.lines, b.opt.ks.empty() ? 1 : b.opt.ks.front(), b.opt.share,
                            b.opt.seed + (b.opt.ks.empty() ? 1 : b.opt.ks.front()));
  mkdir(b.dir.c_str(), 0755);
  std::string path = b.dir + "/alone.log";
  double mb = static_cast<double>(w.data.size()) / 1e6;
  double lines = static_cast<double>(w.lines());
  auto row = [&](const std::string& name, double secs) {
    t.row({name, secs > 0 ? fixed(mb / secs, 0) : "-", secs > 0 ? fixed(lines / secs, 0) : "-"});
  };
  // The last round leaves its complete file in place, and the cat and grep runs below read it. The
  // file must not be removed before they are done.
  for (Mode m : {Mode::Block, Mode::Line}) {
    std::vector<double> secs;
    for (int i = 0; i < 3; ++i) {
      createEmpty(path);
      Writer wr;
      wr.run(path, w.data, m);
      if (wr.ok) secs.push_back(static_cast<double>(wr.end - wr.start) / kSec);
    }
    double s = median(secs);
    row(std::string("writer alone, ") + modeName(m) + " writes", s);
    // A single figure for line-by-line writes, against which goalsSection compares every K.
    if (m == Mode::Line && s > 0) b.fig.writerLine = mb / s;
  }
  std::vector<double> secs;
  for (int i = 0; i < 3; ++i) {
    int64_t t0 = nowNs();
    if (runProgram({"cat", path}) == 0) secs.push_back(static_cast<double>(nowNs() - t0) / kSec);
  }
  row("cat FILE > /dev/null", median(secs));
  secs.clear();
  for (int i = 0; i < 3; ++i) {
    int64_t t0 = nowNs();
    // The string searched for must occur in the data, as grep's exit status is 0 only on a match
    // and other runs are not counted.
    if (runProgram({"grep", "-F", "-c", "-e", w.strings[0], path}, b.dir + "/grep.out") == 0)
      secs.push_back(static_cast<double>(nowNs() - t0) / kSec);
  }
  row("grep -F -c -e S1 FILE", median(secs));
  unlink(path.c_str());
  // Each grepFile entry belongs to the K at the same index. The MB/s figure becomes lines by way
  // of bytes: with 100-byte lines, 1000 MB/s are 10000000 lines/s.
  for (size_t i = 0; i < b.fig.grepFile.size(); ++i)
    t.row({"grep -F -c -f (K=" + std::to_string(b.fig.ks[i]) + ") FILE",
           b.fig.grepFile[i] > 0 ? fixed(b.fig.grepFile[i], 0) : "-",
           b.fig.grepFile[i] > 0 ? fixed(b.fig.grepFile[i] * 1e6 / kLineBytes, 0) : "-"});
  if (b.fig.grepFile.empty()) t.note("grep -F -c -f per K is measured with the throughput section.");
  b.tables.push_back(t);
}

namespace {

// A 100-byte line holding s, unique by n.
std::string latencyLine(std::string_view s, size_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "lat %08zu ", n);
  std::string l = head;
  l.append(s);
  l += ' ';
  // Pads with x to the full length less the newline. resize would also cut, so s has to fit after
  // the 13 characters of the head; if it were cut, the line would no longer match.
  l.resize(kLineBytes - 1, 'x');
  l += '\n';
  return l;
}

struct Latency {
  std::vector<double> us;
  // Counts lines that did not arrive within their second. A single one makes the result a failure
  // and keeps the percentiles out of b.fig.
  size_t lost = 0;
  std::string why;
};

// Writes one line every period to fd, waiting for each to arrive;
// await(line, i, deadline, arrived) reads until it has, true then.
template <typename Await>
Latency measureLatencyOn(int fd, const std::string& s, int seconds, int rate, Await await) {
  Latency r;
  // 10 seconds at 100 lines/s make 1000 lines, one every 10 ms. rate must be above zero because
  // the next line divides by it.
  size_t n = static_cast<size_t>(seconds) * static_cast<size_t>(rate);
  int64_t period = kSec / rate;
  int64_t start = nowNs() + 10 * kMs;
  for (size_t i = 0; i < n; ++i) {
    // Each line has a fixed time counted from start, so a slow arrival does not shift the schedule
    // of the lines after it.
    sleepUntilNs(start + static_cast<int64_t>(i) * period);
    std::string line = latencyLine(s, i);
    // Read after the line has been built, so that only the write and the way to the reader are
    // timed.
    int64_t t0 = nowNs();
    if (!writeAll(fd, line.data(), line.size())) {
      r.why = "cannot append";
      break;
    }
    int64_t arrived = 0;
    // Only one line is under way at a time. If it does not arrive within one second it is counted
    // as lost and the loop goes on with the next.
    if (await(line, i, t0 + kSec, arrived))
      r.us.push_back(static_cast<double>(arrived - t0) / 1000.0);
    else
      ++r.lost;
  }
  return r;
}

// Appends one line every period to path, waiting for each to arrive;
// await(line, i, deadline, arrived) reads until it has, true then.
template <typename Await>
Latency measureLatency(const std::string& path, const std::string& s, int seconds, int rate,
                       Await await) {
  Latency r;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd == -1) {
    r.why = "cannot open " + path;
    return r;
  }
  r = measureLatencyOn(fd, s, seconds, rate, await);
  close(fd);
  return r;
}
void latencyRow(Table& t, const char* who, const Latency& l) {
  // Without samples there is nothing to take percentiles or a maximum of; max_element on an empty
  // vector must not be dereferenced.
  if (l.us.empty()) {
    t.row({who, "0", "-", "-", "-", std::to_string(l.lost), l.why.empty() ? "FAILED" : l.why});
    return;
  }
  t.row({who, std::to_string(l.us.size()), fixed(percentile(l.us, 0.5), 0),
         fixed(percentile(l.us, 0.99), 0), fixed(*std::max_element(l.us.begin(), l.us.end()), 0),
         std::to_string(l.lost), l.lost == 0 ? "ok" : "FAILED: lines lost"});
}

}  // namespace

// Times single lines through three paths in turn: our system, tail | grep, and a bare pipe through
// cat, which shows how much of the time belongs to the harness itself.
void latencySection(Bench& b) {
  Table t("Latency: single matching lines, " + std::to_string(b.opt.latencyRate) + "/s for " +
          std::to_string(b.opt.latencySeconds) + " s, append to viewer");
  t.header({"system", "samples", "p50 µs", "p99 µs", "max µs", "lost", "result"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  std::vector<std::string> strings = makeStrings(10, b.opt.seed);
  const std::string& s = strings[0];
  {
    progress("latency: ours");
    std::string path = b.dir + "/latency.log";
    int64_t probes = 0;
    Latency l;
    // The setup steps write their reason into l.why, so if one fails the row shows it in place of
    // a result.
    if (createEmpty(path) && watchFile(b, path, strings, l.why) &&
        probeOurs(b, path, s, probes, l.why)) {
      LineReader& r = b.printer.lines();
      l = measureLatency(path, s, b.opt.latencySeconds, b.opt.latencyRate,
                         [&](const std::string&, size_t i, int64_t deadline, int64_t& at) {
                           int64_t want = probes + static_cast<int64_t>(i) + 1;
                           bool ok = r.until(deadline, [&](std::string_view line) {
                             int64_t n;
                             std::string_view got;
                             return parseMatchLine(line, path, n, got) && n == want;
                           });
                           at = r.lastReadNs();
                           return ok;
                         });
    }
    latencyRow(t, "ours", l);
    // Figures are kept only if no line was lost; otherwise goalsSection finds no positive value
    // and says "not measured".
    if (!l.us.empty() && l.lost == 0) {
      b.fig.latP50 = percentile(l.us, 0.5);
      b.fig.latP99 = percentile(l.us, 0.99);
    }
    unwatchFile(b, path);
  }
  {
    progress("latency: tail | grep");
    std::string path = b.dir + "/latency-piped.log";
    Latency l;
    Pipeline p;
    if (createEmpty(path) && p.start(path, strings)) {
      LineReader r(p.out());
      // The pipeline shows whole lines, so the arrival test compares the text; the number in each
      // latency line makes it unique.
      if (probePipe(r, path, s, l.why))
        l = measureLatency(path, s, b.opt.latencySeconds, b.opt.latencyRate,
                           [&](const std::string& line, size_t, int64_t deadline, int64_t& at) {
                             bool ok = r.until(deadline, [&](std::string_view got) { return got == line; });
                             at = r.lastReadNs();
                             return ok;
                           });
    } else {
      l.why = "cannot start tail | grep";
    }
    latencyRow(t, "tail|grep", l);
    if (!l.us.empty() && l.lost == 0) {
      b.fig.latPipeP50 = percentile(l.us, 0.5);
      b.fig.latPipeP99 = percentile(l.us, 0.99);
    }
    unlink(path.c_str());
  }
  {
    // The floor of this harness: the same lines written into a pipe
    // through cat, read from cat's output.
    progress("latency: a pipe through cat");
    Latency l;
    int in[2], out[2];
    // With O_CLOEXEC cat does not inherit the harness's ends of the pipes. If it held a copy of
    // in[1], it would never see the end of its input.
    if (pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0) {
      pid_t cat = spawn({"cat"}, in[0], out[1], 0);
      // The parent gives up cat's two ends, so that cat alone holds them.
      close(in[0]);
      close(out[1]);
      if (cat > 0) {
        // A read with nothing to fetch then returns at once instead of blocking past the deadline
        // of a sample.
        fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
        LineReader r(out[0]);
        l = measureLatencyOn(in[1], s, b.opt.latencySeconds, b.opt.latencyRate,
                             [&](const std::string& line, size_t, int64_t deadline, int64_t& at) {
                               bool ok = r.until(deadline, [&](std::string_view got) { return got == line; });
                               at = r.lastReadNs();
                               return ok;
                             });
      } else {
        l.why = "cannot start cat";
      }
      // Closing the write end gives cat its end of input and lets it exit. This must come before
      // waitpid, which would otherwise wait forever.
      close(in[1]);
      close(out[0]);
      if (cat > 0) {
        int st;
        waitpid(cat, &st, 0);
      }
    } else {
      l.why = "no pipe";
    }
    latencyRow(t, "pipe through cat (floor)", l);
    if (!l.us.empty() && l.lost == 0) {
      b.fig.latCatP50 = percentile(l.us, 0.5);
      b.fig.latCatP99 = percentile(l.us, 0.99);
    }
  }
  t.note("10 watched strings; each line holds one of them. The time runs from just before the "
         "write to the return of the viewer's read that brought the line.");
  b.tables.push_back(t);
}

namespace {

struct IdleRow {
  std::string name;
  pid_t pid;
  // Both are differences over the idle time, not totals since the process started.
  int64_t cpuNs, wakeups;
};

// CPU time and wake-ups of each process over the idle time.
std::vector<IdleRow> idleOf(const std::vector<pid_t>& pids, int seconds) {
  // The samples share their index with pids. A process that cannot be read before or after the
  // pause gets no row, as a difference needs both readings.
  std::vector<ProcSample> before;
  for (pid_t p : pids) before.push_back(sampleProc(p));
  sleepNs(int64_t{seconds} * kSec);
  std::vector<IdleRow> rows;
  for (size_t i = 0; i < pids.size(); ++i) {
    ProcSample after = sampleProc(pids[i]);
    if (!before[i].ok || !after.ok) continue;
    rows.push_back({procName(pids[i]), pids[i], after.cpuNs - before[i].cpuNs,
                    after.wakeups - before[i].wakeups});
  }
  return rows;
}

}  // namespace

// Looks at what the processes cost while nothing happens. Both systems first handle a burst of
// data, so the figures show a watcher at rest after work and not one that has never been used.
void idleSection(Bench& b) {
  Table t("Idle: " + std::to_string(b.opt.idleSeconds) +
          " s with nothing appended, interpreter and printer connected");
  t.header({"system", "process", "CPU µs", "wake-ups"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  // A fixed, small workload that does not depend on the number of lines chosen for the throughput
  // runs.
  Workload w = makeWorkload(20000, 10, b.opt.share, b.opt.seed + 77);
  {
    progress("idle: ours");
    std::string path = b.dir + "/idle.log";
    int64_t probes = 0;
    bool ready = createEmpty(path) && watchFile(b, path, w.strings, why) &&
                 probeOurs(b, path, w.strings[0], probes, why);
    if (ready) {
      // A burst first, so that the watcher rests after work.
      Tally tally(w);
      Run run;
      Writer writer;
      std::thread th([&] { writer.run(path, w.data, Mode::Block); });
      int64_t last;
      collect(b.printer.lines(), tally, w, run, last, [&](std::string_view l) {
        int64_t n;
        std::string_view s;
        return parseMatchLine(l, path, n, s) && tally.take(n - probes - 1, s);
      });
      th.join();
      // Leaves time for work that trails behind the last reported line, so it does not fall into
      // the idle measurement.
      sleepNs(500 * kMs);
      // Tells goalsSection that the idle figures are valid. Zero is the wanted result here, so the
      // numbers themselves cannot show whether anything was measured.
      b.fig.idleChecked = run.ok;
      for (const IdleRow& r : idleOf(groupMembers(b.overseer.pid()), b.opt.idleSeconds)) {
        t.row({"ours", r.name + " (" + std::to_string(r.pid) + ")", fixed(r.cpuNs / 1000.0, 0),
               std::to_string(r.wakeups)});
        // Sums over the processes of the overseer's group, as the goal is set for the system as a
        // whole.
        b.fig.idleCpuNs += r.cpuNs;
        b.fig.idleWakeups += r.wakeups;
      }
      if (!run.ok) t.note("ours: the burst before the idle time failed: " + run.why);
    } else {
      t.note("ours: not run: " + why);
    }
    unwatchFile(b, path);
  }
  {
    progress("idle: tail | grep");
    std::string path = b.dir + "/idle-piped.log";
    Pipeline p;
    if (createEmpty(path) && p.start(path, w.strings)) {
      LineReader r(p.out());
      if (probePipe(r, path, w.strings[0], why)) {
        Tally tally(w);
        Run run;
        Writer writer;
        std::thread th([&] { writer.run(path, w.data, Mode::Block); });
        int64_t last;
        collect(r, tally, w, run, last, [&](std::string_view l) {
          int64_t idx = std::strtoll(std::string(l.substr(0, 10)).c_str(), nullptr, 10);
          // The range is checked before the lookup; an index outside the data is treated like a
          // line without a match and ends the collection.
          int32_t s = idx >= 0 && static_cast<size_t>(idx) < w.lines() ? w.match[static_cast<size_t>(idx)] : -1;
          return s >= 0 && tally.take(idx, w.strings[static_cast<size_t>(s)]);
        });
        th.join();
        sleepNs(500 * kMs);
        for (const IdleRow& row : idleOf({p.tail(), p.grep()}, b.opt.idleSeconds))
          t.row({"tail|grep", row.name + " (" + std::to_string(row.pid) + ")",
                 fixed(row.cpuNs / 1000.0, 0), std::to_string(row.wakeups)});
      }
    }
    unlink(path.c_str());
  }
  t.note("One watched file with 10 strings, after a burst of 20000 lines. CPU from "
         "/proc/PID/schedstat; wake-ups: voluntary + involuntary context switches from "
         "/proc/PID/status.");
  b.tables.push_back(t);
}

namespace {

// Lines of a burst: a filler line, and the matching last one.
std::string burstOf(size_t bytes, const std::string& s) {
  std::string filler = "scale filler line with nothing watched in it";
  filler.resize(kLineBytes - 1, '.');
  filler += '\n';
  // Rounds up to whole lines, the matching one last. With 100-byte lines, 524288 bytes give 5242
  // filler lines and the last line, 524300 bytes in all.
  std::string b;
  while (b.size() + kLineBytes < bytes) b += filler;
  std::string last = "scale last line " + s + " ";
  last.resize(kLineBytes - 1, '.');
  return b + last + '\n';
}

struct Rtt {
  std::vector<double> registry, handover;  // µs
};

}  // namespace

// Grows the number of watched files step by step and measures memory and request times at each
// size, first for our system and then for one pipeline per file. Files and pipelines are only
// added between the steps, so the sizes are expected in ascending order.
void scaleSection(Bench& b) {
  int limit = inotifyInstanceLimit();
  int used = inotifyInstancesInUse();
  Table t("Scale: watched files");
  t.header({"files", "ours PSS/file kB", "tail|grep PSS/file kB", "overseer PSS kB",
            "registry request p50 µs", "hand-over request p50 µs", "hand-over p99 µs"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  // Each watcher (and each tail) holds one inotify instance.
  int room = limit - used - 16;
  // Sizes that do not fit the free inotify instances are dropped: with a limit of 128 and 10 in
  // use, 128 - 10 - 16 = 102 remain, so 100 files are measured and 1000 are not.
  std::vector<size_t> ws;
  for (size_t w : b.opt.scale)
    if (static_cast<int>(w) <= room) ws.push_back(w);
  t.note("inotify: max_user_instances " + std::to_string(limit) + ", " + std::to_string(used) +
         " in use by this user before the section (16 kept free): files up to " +
         std::to_string(ws.empty() ? 0 : ws.back()) + ".");
  const std::string s = "scaleMark7";
  const size_t burst = 512 * 1024;
  std::vector<std::string> files;
  // Keyed by the number of files, so the pipeline half can fill its column in the row that our
  // half began, and the rows come out in ascending order.
  std::map<size_t, std::vector<std::string>> rowsOurs;
  // Ours: files added up to each W; each new one probed and given a burst.
  bool ok = true;
  for (size_t target : ws) {
    if (!ok) break;
    progress("scale: ours, %zu files", target);
    // Only files new in this step are probed and given a burst; the earlier ones had theirs and
    // stay watched, so they still count in the memory.
    std::vector<std::string> added;
    while (files.size() < target) {
      char name[64];
      std::snprintf(name, sizeof name, "/scale-%04zu.log", files.size() + 1);
      std::string path = b.dir + name;
      if (!createEmpty(path) || !watchFile(b, path, {s}, why)) {
        ok = false;
        break;
      }
      files.push_back(path);
      added.push_back(path);
    }
    if (!ok) break;
    // Probe the new ones, all at once.
    std::map<std::string, int64_t> probes;  // path: last probe appended
    if (!probeAllOurs(b, added, s, 30 * kSec, probes)) {
      why = "a watcher never reported its probe";
      ok = false;
      break;
    }
    // The burst, and its last line's report from every new file.
    std::string bytes = burstOf(burst, s);
    // The number of lines places the burst's last line: after 3 probes and 5243 burst lines, its
    // report must carry line number 5246.
    size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    for (const auto& f : added) appendText(f, bytes);
    std::map<std::string, bool> done;
    b.printer.lines().until(nowNs() + 60 * kSec, [&](std::string_view l) {
      size_t colon = l.find(": ");
      if (colon == std::string_view::npos) return false;
      std::string f(l.substr(0, colon));
      int64_t n;
      std::string_view got;
      if (probes.count(f) && parseMatchLine(l, f, n, got) &&
          n == probes[f] + static_cast<int64_t>(lines))
        done[f] = true;
      return done.size() == added.size();
    });
    if (done.size() < added.size()) {
      why = "a watcher never reported its burst";
      ok = false;
      break;
    }
    // Lets the watchers finish what follows their last report before the memory is read.
    sleepNs(200 * kMs);
    std::vector<pid_t> members = groupMembers(b.overseer.pid());
    // Sums the group without the overseer, which has a column of its own. Negative readings count
    // as 0 so that they cannot lower the sum.
    int64_t pss = 0;
    for (pid_t p : members)
      if (p != b.overseer.pid()) pss += std::max<int64_t>(0, pssKb(p));
    // The round trip of two kinds of request.
    Rtt rtt;
    // Asks for the oldest file, which the registry search described in the table's note reaches
    // last. The file is already watched, so the request changes nothing.
    for (int i = 0; i < 200; ++i) {
      int64_t t0 = nowNs();
      if (!expect(b, CMD_ADD_FILE, {files.front()}, ANS_FILE_ALREADY, why)) break;
      rtt.registry.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
    }
    // Each round adds a string and removes it again, so the file's strings are the same
    // afterwards. Both trips count, and t1 ends one and starts the other: 100 rounds give 200
    // samples.
    for (int i = 0; i < 100; ++i) {
      int64_t t0 = nowNs();
      if (!expect(b, CMD_ADD_STRING, {files.back(), "rtt"}, ANS_STRING_ADDED, why)) break;
      int64_t t1 = nowNs();
      if (!expect(b, CMD_REMOVE_STRING, {files.back(), "rtt"}, ANS_STRING_REMOVED, why)) break;
      rtt.handover.push_back(static_cast<double>(t1 - t0) / 1000.0);
      rtt.handover.push_back(static_cast<double>(nowNs() - t1) / 1000.0);
    }
    double perFile = static_cast<double>(pss) / static_cast<double>(target);
    if (target == 100) b.fig.pssAt100 = perFile;
    double reg = percentile(rtt.registry, 0.5), ho = percentile(rtt.handover, 0.5);
    // Keeps the figures of the largest size for which both kinds of request were measured, and of
    // these the slower median.
    if (target >= b.fig.rttFiles && reg > 0 && ho > 0) {
      b.fig.rttFiles = target;
      b.fig.rttP50 = std::max(reg, ho);
    }
    rowsOurs[target] = {std::to_string(target), fixed(perFile, 0), "",
                        std::to_string(pssKb(b.overseer.pid())), reg > 0 ? fixed(reg, 0) : "-",
                        ho > 0 ? fixed(ho, 0) : "-",
                        ho > 0 ? fixed(percentile(rtt.handover, 0.99), 0) : "-"};
  }
  if (!ok) t.note("ours: stopped: " + why);
  // Must happen before the pipelines start: each watcher holds an inotify instance and each tail
  // needs one too, while the sizes were chosen for one set at a time.
  progress("scale: removing %zu watched files", files.size());
  for (const auto& f : files) unwatchFile(b, f);

  // The pipelines, likewise.
  std::vector<std::unique_ptr<Pipeline>> pipes;
  // readers, piped and pipes share their indexes, so all three grow together and only after a
  // pipeline has started.
  std::vector<std::unique_ptr<LineReader>> readers;
  std::vector<std::string> piped;
  for (size_t target : ws) {
    progress("scale: tail | grep, %zu files", target);
    // The first pipeline added in this step; probing and bursts begin here and leave the earlier
    // ones alone.
    size_t from = pipes.size();
    bool started = true;
    while (pipes.size() < target) {
      char name[64];
      std::snprintf(name, sizeof name, "/piped-%04zu.log", pipes.size() + 1);
      std::string path = b.dir + name;
      auto p = std::make_unique<Pipeline>();
      if (!createEmpty(path) || !p->start(path, {s})) {
        started = false;
        break;
      }
      // The reader has to be made before the next line moves p away, because it takes the
      // descriptor from it.
      readers.push_back(std::make_unique<LineReader>(p->out()));
      pipes.push_back(std::move(p));
      piped.push_back(path);
    }
    if (!started) {
      t.note("tail|grep: cannot start more than " + std::to_string(pipes.size()));
      break;
    }
    bool probed = true;
    for (size_t i = from; i < pipes.size() && probed; ++i) probed = probePipe(*readers[i], piped[i], s, why);
    if (!probed) {
      t.note("tail|grep: " + why);
      break;
    }
    std::string bytes = burstOf(burst, s);
    std::string lastLine = bytes.substr(bytes.size() - kLineBytes);
    // The bursts go to all new files before any result is awaited. The filler lines do not match,
    // so the last line is the one grep lets through.
    for (size_t i = from; i < pipes.size(); ++i) appendText(piped[i], bytes);
    for (size_t i = from; i < pipes.size(); ++i)
      readers[i]->until(nowNs() + 30 * kSec, [&](std::string_view l) { return l == lastLine; });
    sleepNs(200 * kMs);
    int64_t pss = 0;
    for (const auto& p : pipes) pss += std::max<int64_t>(0, pssKb(p->tail())) + std::max<int64_t>(0, pssKb(p->grep()));
    auto& row = rowsOurs[target];
    // The row is empty if our half stopped before this size; dashes then stand in for its columns.
    if (row.empty()) row = {std::to_string(target), "-", "", "-", "-", "-", "-"};
    row[2] = fixed(static_cast<double>(pss) / static_cast<double>(target), 0);
  }
  pipes.clear();
  for (const auto& f : piped) unlink(f.c_str());
  for (auto& [w, row] : rowsOurs) {
    if (row[2].empty()) row[2] = "-";
    t.row(row);
  }
  t.note("Each file: one watched string, probed, then a burst of 512 KiB whose last line matches, "
         "reported before the memory is read. PSS: the sum over the watchers (over tail and grep) "
         "divided by the files. Registry request: adding a file already watched (the registry "
         "searched from its newest entry to the oldest); hand-over request: adding or removing a "
         "string of the newest file.");
  b.tables.push_back(t);
}

// Fills a file with data, then times the report of recent matches for one watched string and for
// one that is not watched. Every line of the report is checked against the generated data.
void reportSection(Bench& b) {
  Table t("Recent-occurrence report: the report child's rescan of a busy file");
  t.header({"requested text", "MB rescanned", "match lines", "request to block end, s", "result"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  // Megabytes are counted as 1000000 bytes: 200 MB at 100 bytes a line are 2000000 lines.
  size_t lines = b.opt.reportMb * 1000000 / kLineBytes;
  progress("report: making %zu lines", lines);
  Workload w = makeWorkload(lines, 10, b.opt.share, b.opt.seed + 99);
  // Only the first string is watched; the second is reported unwatched.
  Workload watched = w;
  // Other matches are set to -1 in the copy, so the tally takes a report of them as an error. The
  // expected count must be made anew, or complete() would wait for lines that are not watched.
  for (auto& m : watched.match)
    if (m != 0) m = -1;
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
  Tally tally(watched);
  Run run;
  Writer writer;
  std::thread th([&] { writer.run(path, w.data, Mode::Block); });
  int64_t last;
  collect(b.printer.lines(), tally, watched, run, last, [&](std::string_view l) {
    int64_t n;
    std::string_view s;
    return parseMatchLine(l, path, n, s) && tally.take(n - probes - 1, s);
  });
  th.join();
  if (!run.ok) {
    t.note("the append before the report failed: " + run.why);
  } else {
    for (int which : {0, 1}) {
      const std::string& text = w.strings[static_cast<size_t>(which)];
      // Counted in the full workload w and not in watched, where the lines of the second string
      // are no longer marked.
      size_t want = static_cast<size_t>(std::count(w.match.begin(), w.match.end(), which));
      progress("report: %s text", which == 0 ? "a watched" : "an unwatched");
      int64_t t0 = nowNs();
      std::optional<std::string> ans = b.interp.ask(CMD_RECENT_REPORT, {path, text});
      size_t got = 0, probesIn = 0, bad = 0, blank = 0, header = 0;
      bool ended = false;
      if (ans && *ans == ANS_REPORTED) {
        ended = b.printer.lines().until(nowNs() + 60 * kSec, [&](std::string_view l) {
          // The first four lines of the block are passed over unread, whatever they hold. After
          // them the second blank line marks the end of the block.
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
            // Probe lines hold the first string, so they belong in its report, but they are not
            // part of w.match. They are counted apart, to appear in the table without upsetting
            // the comparison of got with want.
            ++probesIn;
          } else {
            // n is above probes here, so the index cannot be negative and only the upper bound
            // needs a check.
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
      if (!ans || *ans != ANS_REPORTED)
        result = "FAILED: answer \"" + (ans ? *ans : "(none)") + "\"";
      else if (!ended)
        result = "FAILED: the block did not end";
      else if (bad > 0 || got != want)
        result = "FAILED: " + std::to_string(got) + " of " + std::to_string(want) + " lines, " +
                 std::to_string(bad) + " wrong";
      t.row({which == 0 ? "watched" : "not watched", fixed(static_cast<double>(w.data.size()) / 1e6, 0),
             std::to_string(got + probesIn), result == "ok" ? fixed(secs, 3) : "-", result});
      if (result == "ok") {
        // Keeps the slower of the two reports, and that is the one the goal is judged by.
        b.fig.reportSeconds = std::max(b.fig.reportSeconds, secs);
        b.fig.reportMb = static_cast<double>(w.data.size()) / 1e6;
      }
    }
  }
  t.note("The file's lines were appended (64 KiB writes) and reported just before, so its whole "
         "length lies within the last 60 seconds.");
  unwatchFile(b, path);
  b.tables.push_back(t);
}

// Turns the figures into verdicts without measuring anything. A missing figure is told apart from
// a missed target, so sections that were not run do not count as failures.
void goalsSection(Bench& b) {
  Table t("Goals");
  t.header({"goal", "target", "reached", "verdict"});
  const Figures& f = b.fig;
  // met is ignored when nothing was measured. The arguments are evaluated all the same, so callers
  // pass m && ... to keep -1 placeholders out of the comparison.
  auto verdict = [](bool measured, bool met) { return !measured ? "not measured" : met ? "met" : "MISSED"; };
  // Each loop stops at the shorter of the vectors, so a section that was not run gives no rows
  // here. K = 1000 has a target of its own: plain grep on the finished file instead of the
  // pipeline.
  for (size_t i = 0; i < f.ks.size() && i < f.oursBlock.size(); ++i) {
    size_t k = f.ks[i];
    if (k == 1000) {
      double g = i < f.grepFile.size() ? f.grepFile[i] : -1;
      bool m = f.oursBlock[i] > 0 && g > 0;
      t.row({"throughput, 64 KiB writes, K=1000", "≥ grep -F -f on the file (" + (g > 0 ? fixed(g, 0) : "?") + " MB/s)",
             f.oursBlock[i] > 0 ? fixed(f.oursBlock[i], 0) + " MB/s" : "-", verdict(m, m && f.oursBlock[i] >= g)});
    } else {
      bool m = f.oursBlock[i] > 0 && f.pipeBlock[i] > 0;
      t.row({"throughput, 64 KiB writes, K=" + std::to_string(k), "≥ 1.5x tail|grep",
             m ? ratio(f.oursBlock[i], f.pipeBlock[i]) : "-",
             verdict(m, m && f.oursBlock[i] >= 1.5 * f.pipeBlock[i])});
    }
  }
  // writerLine comes from referenceSection and is the same for each K; without that section the
  // rows say "not measured".
  for (size_t i = 0; i < f.ks.size() && i < f.oursLine.size(); ++i) {
    bool m = f.oursLine[i] > 0 && f.writerLine > 0;
    t.row({"one write per line, K=" + std::to_string(f.ks[i]), "≥ 90% of the writer alone",
           m ? fixed(100.0 * f.oursLine[i] / f.writerLine, 0) + "%" : "-",
           verdict(m, m && f.oursLine[i] >= 0.9 * f.writerLine)});
  }
  auto writerShare = [&](const std::vector<double>& ours, const std::vector<double>& lone, const char* where) {
    for (size_t i = 0; i < f.ks.size() && i < ours.size() && i < lone.size(); ++i) {
      bool m = ours[i] > 0 && lone[i] > 0;
      t.row({std::string("throughput, 64 KiB writes, ") + where + ", K=" + std::to_string(f.ks[i]),
             "≥ 90% of the writer alone", m ? fixed(100.0 * ours[i] / lone[i], 0) + "%" : "-",
             verdict(m, m && ours[i] >= 0.9 * lone[i])});
    }
  };
  writerShare(f.oursBlock, f.writerBlock, "tmpfs");
  writerShare(f.diskOurs, f.diskWriter, "ext4");
  for (size_t i = 0; i < f.ks.size() && i < f.diskOurs.size() && i < f.diskPipe.size(); ++i) {
    // The comparison with the pipeline on this filesystem is made only from K = 10 upwards.
    if (f.ks[i] < 10) continue;
    bool m = f.diskOurs[i] > 0 && f.diskPipe[i] > 0;
    t.row({"throughput, 64 KiB writes, ext4, K=" + std::to_string(f.ks[i]), "≥ 1.5x tail|grep",
           m ? ratio(f.diskOurs[i], f.diskPipe[i]) : "-", verdict(m, m && f.diskOurs[i] >= 1.5 * f.diskPipe[i])});
  }
  // The floor is shown for comparison and does not enter the verdict. With ours at 40 µs and the
  // pipeline at 100 µs the row says 0.40 of it, and the goal is met because 40 is at most 50.
  auto lat = [&](const char* name, double ours, double pipe, double floor) {
    bool m = ours > 0 && pipe > 0;
    t.row({name, "≤ half of tail|grep (" + (pipe > 0 ? fixed(pipe, 0) : std::string("?")) + " µs); floor " +
                     (floor > 0 ? fixed(floor, 0) : std::string("?")) + " µs",
           m ? fixed(ours, 0) + " µs (" + fixed(ours / pipe, 2) + " of it)" : "-", verdict(m, m && ours <= pipe / 2)});
  };
  lat("latency p50", f.latP50, f.latPipeP50, f.latCatP50);
  lat("latency p99", f.latP99, f.latPipeP99, f.latCatP99);
  {
    bool m = f.bigReadySeconds > 0 && f.bigWcSeconds > 0;
    t.row({"add-file of " + fixed(f.bigMb, 0) + " MB, until ready", "≤ wc -l (" + (m ? fixed(f.bigWcSeconds, 3) : std::string("?")) + " s)",
           m ? fixed(f.bigReadySeconds, 3) + " s" : "-", verdict(m, m && f.bigReadySeconds <= f.bigWcSeconds)});
  }
  {
    // All three figures are needed, as the target is to stay below both pipeline arrangements.
    bool m = f.manyOursNsPerLine > 0 && f.manyPipesNsPerLine > 0 && f.manyOneNsPerLine > 0;
    t.row({"CPU per line, " + std::to_string(f.manyFiles) + " files, " + std::to_string(f.manyActive) + " written",
           "< tail|grep per file (" + fixed(f.manyPipesNsPerLine, 2) + " µs) and one tail|grep (" +
               fixed(f.manyOneNsPerLine, 2) + " µs)",
           f.manyOursNsPerLine > 0 ? fixed(f.manyOursNsPerLine, 2) + " µs" : "-",
           verdict(m, m && f.manyOursNsPerLine < f.manyPipesNsPerLine && f.manyOursNsPerLine < f.manyOneNsPerLine)});
    t.row({"PSS per watched file, " + std::to_string(f.manyFiles) + " files", "< 257 kB",
           f.manyOursPssPerFile > 0 ? fixed(f.manyOursPssPerFile, 0) + " kB" : "-",
           verdict(f.manyOursPssPerFile > 0, f.manyOursPssPerFile < 257)});
  }
  // idleChecked decides whether this counts as measured; testing for a value above zero, as other
  // rows do, would turn the ideal result into "not measured".
  t.row({"idle", "0 CPU, 0 wake-ups",
         f.idleChecked ? fixed(f.idleCpuNs / 1000.0, 0) + " µs, " + std::to_string(f.idleWakeups) + " wake-ups" : "-",
         verdict(f.idleChecked, f.idleCpuNs == 0 && f.idleWakeups == 0)});
  t.row({"PSS per watched file, 100 files", "≤ ~300 kB", f.pssAt100 > 0 ? fixed(f.pssAt100, 0) + " kB" : "-",
         verdict(f.pssAt100 > 0, f.pssAt100 <= 300)});
  t.row({"overseer round trip p50, " + std::to_string(f.rttFiles) + " files", "< 200 µs (1000 files)",
         f.rttP50 > 0 ? fixed(f.rttP50, 0) + " µs" : "-", verdict(f.rttP50 > 0, f.rttP50 < 200)});
  t.row({"report child, " + fixed(f.reportMb, 0) + " MB of the last 60 s", "< 0.2 s",
         f.reportSeconds > 0 ? fixed(f.reportSeconds, 3) + " s" : "-",
         verdict(f.reportSeconds > 0, f.reportSeconds < 0.2)});
  b.tables.push_back(t);
}
