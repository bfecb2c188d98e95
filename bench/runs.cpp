/*
 * Times a workload being appended to a file while something follows that file: the system itself,
 * tail | grep, swatchdog or sec, or a bare reader that looks for nothing. The matching runs share
 * their steps: create the file, probe until the watcher answers, pad the file, sample CPU time,
 * then write the data on a second thread while the calling thread collects and checks the output.
 * Elapsed time runs from the writer's start to the last arrival, which the bare reader's child
 * reports through a pipe. Failures come back in the Run, and summarize reduces repeated runs to
 * medians.
 */
#include "runs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "pipeline.h"
#include "procstat.h"

namespace bench {

Run appendWatched(Bench& b, const std::string& path, const std::string& data, Mode m,
                  const Workload& expected, int64_t probes, Writer& writer, int64_t& last) {
  Run run;
  Tally tally(expected);
  // The writer has its own thread so that output is drained while data is still being appended.
  std::thread t([&] { writer.run(path, data, m); });
  collect(b.printer.lines(), tally, expected, run, last, [&](std::string_view l) {
    int64_t n;
    std::string_view s;
    if (!parseMatchLine(l, path, n, s))
      return tally.fail("a line that is no match line of the file");
    return tally.take(n - probes - 1, s);
  });
  // The caller reads writer's fields after this returns, so the thread must have ended by then.
  t.join();
  return run;
}

// Needs at least one string in w, as the first one serves as the probe. Each return path unwatches
// the file, also after a failed start.
Run runOurs(Bench& b, const Workload& w, Mode m, const std::string& path) {
  Run run;
  int64_t probes = 0;
  if (!createEmpty(path) || !watchFile(b, path, w.strings, run.why) ||
      !probeOurs(b, path, w.strings[0], probes, run.why)) {
    unwatchFile(b, path);
    return run;
  }
  if (padToLead(path, probes) == -1) {
    run.why = "cannot append to " + path;
    unwatchFile(b, path);
    return run;
  }
  Writer writer;
  // The count is cumulative, so it is sampled after probing and padding to keep their cost out of
  // the difference.
  int64_t cpu0 = groupCpuNs(b.overseer.pid());
  int64_t last = 0;
  // This assignment replaces the entire Run, so the CPU time and the durations can only be filled
  // in afterwards.
  run = appendWatched(b, path, w.data, m, w, probes, writer, last);
  run.cpuSeconds = static_cast<double>(groupCpuNs(b.overseer.pid()) - cpu0) / kSec;
  // A failed write overrides whatever collect concluded; the durations set next do not make the
  // run ok again.
  if (!writer.ok) run = Run{false, "the writer failed", 0, 0, 0, 0};
  run.seconds = static_cast<double>(last - writer.start) / kSec;
  run.writeSeconds = static_cast<double>(writer.end - writer.start) / kSec;
  unwatchFile(b, path);
  return run;
}

Run runPipe(const Workload& w, Mode m, const std::string& path) {
  Run run;
  // Its destructor stops both processes, so the early returns need no cleanup of their own for
  // them.
  Pipeline p;
  if (!createEmpty(path) || !p.start(path, w.strings)) {
    run.why = "cannot start tail | grep";
    return run;
  }
  LineReader r(p.out());
  int64_t lead = 0;
  if (!probePipe(r, path, w.strings[0], run.why)) return run;
  if (padToLead(path, lead) == -1) {
    run.why = "cannot append to " + path;
    return run;
  }
  Tally tally(w);
  Writer writer;
  int64_t cpu0 = sampleProc(p.tail()).cpuNs + sampleProc(p.grep()).cpuNs;
  std::thread t([&] { writer.run(path, w.data, m); });
  int64_t last = 0;
  collect(r, tally, w, run, last, [&](std::string_view l) {
    // The line itself: its first field is its index in the data.
    if (l.size() != kLineBytes) return tally.fail("a line that is not a data line");
    // The field is copied because strtoll needs a terminated string. Base 10 is given so that
    // leading zeros do not select octal.
    int64_t idx = std::strtoll(std::string(l.substr(0, 10)).c_str(), nullptr, 10);
    // The range check must come first, as line() is asked for that index; comparing the whole line
    // then catches a damaged line whose index still parses.
    if (idx < 0 || static_cast<size_t>(idx) >= w.lines() || w.line(static_cast<size_t>(idx)) != l)
      return tally.fail("a line that is not a data line");
    // match gives the position in strings of the string the line holds, and is negative for a line
    // with none.
    int32_t s = w.match[static_cast<size_t>(idx)];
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

const char* peerName(PeerProgram p) { return p == PeerProgram::Swatchdog ? "swatchdog" : "sec"; }

bool peerInstalled(PeerProgram p) {
  // command -v is a shell builtin, hence sh -c. A shell that cannot be run gives -1, which also
  // counts as not installed.
  return runProgram({"sh", "-c", std::string("command -v ") + peerName(p)}) == 0;
}

namespace {

// The line as the peer shows it, without what it adds: swatchdog's echo
// puts the terminal's reset (ESC [0m) after each line, so before the next.
std::string_view peerLine(std::string_view l) {
  // Four bytes; the loop strips several in a row, as resets pile up when more than one precedes a
  // line.
  constexpr std::string_view kReset = "\x1b[0m";
  while (l.substr(0, kReset.size()) == kReset) l.remove_prefix(kReset.size());
  return l;
}

// What the peer writes besides the lines: its greeting (swatchdog), blank
// lines, and the probe lines still on their way.
bool peerNoise(std::string_view l) {
  return l == "\n" || l.substr(0, 4) == "*** " || l.substr(0, 6) == "probe ";
}

// Appends probe lines until the peer shows one; the later ones may still
// come, and count as noise.
bool probePeer(LineReader& r, const std::string& path, const std::string& s, std::string& why) {
  int64_t deadline = nowNs() + 20 * kSec;
  // One probe is not enough: a tail started at the end of the file skips what was written before
  // it opened it. So a new probe goes out after each wait of up to 200 ms, for 20 s in all.
  for (size_t n = 1; nowNs() < deadline; ++n) {
    if (!appendText(path, probeLine(s, n))) {
      why = "cannot append to " + path;
      return false;
    }
    if (r.until(std::min(nowNs() + 200 * kMs, deadline),
                [&](std::string_view l) { return peerLine(l).substr(0, 6) == "probe "; }))
      return true;
  }
  why = "the peer never showed a probe line";
  return false;
}

// Returns the path of the file written, or an empty string on failure. Strings a and b become the
// expression a|b; they go in unescaped, so characters special to a regular expression keep that
// meaning.
std::string writeConfig(PeerProgram p, const Workload& w, const std::string& path) {
  std::string alternation;
  for (const auto& s : w.strings) alternation += (alternation.empty() ? "" : "|") + s;
  std::string conf = path + "." + peerName(p) + ".conf";
  std::string text = p == PeerProgram::Swatchdog
                         ? "watchfor /" + alternation + "/\n  echo\n"
                         : "type=Single\nptype=RegExp\npattern=" + alternation +
                               "\ndesc=match\naction=write - $0\n";
  int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd != -1 && writeAll(fd, text.data(), text.size());
  if (fd != -1) close(fd);
  return ok ? conf : "";
}

}  // namespace

Run runPeerProgram(PeerProgram p, const Workload& w, Mode m, const std::string& path) {
  Run run;
  std::string conf = writeConfig(p, w, path);
  int out[2];
  if (conf.empty() || !createEmpty(path) || pipe2(out, O_CLOEXEC) == -1) {
    run.why = std::string("cannot start ") + peerName(p);
    return run;
  }
  // Expects a path with a slash: /tmp/x/a.log gives /tmp/x.
  std::string dir = path.substr(0, path.rfind('/'));
  std::vector<std::string> argv =
      p == PeerProgram::Swatchdog
          ? std::vector<std::string>{"swatchdog", "--config-file=" + conf, "--script-dir=" + dir,
                                     "--tail-file=" + path, "--tail-args=-n0 -F"}
          : std::vector<std::string>{"sec", "-conf=" + conf, "-input=" + path, "-tail"};
  pid_t pid = spawn(argv, -1, out[1], 0);
  // With the parent's copy of the write end closed, the pipe reports end of file once the peer's
  // group has gone.
  close(out[1]);
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  LineReader r(out[0]);
  int64_t lead = 0;
  if (pid > 0 && probePeer(r, path, w.strings[0], run.why) && padToLead(path, lead) != -1) {
    Tally tally(w);
    Writer writer;
    int64_t cpu0 = groupCpuNs(pid);
    std::thread t([&] { writer.run(path, w.data, m); });
    int64_t last = 0;
    collect(r, tally, w, run, last, [&](std::string_view raw) {
      std::string_view l = peerLine(raw);
      // Noise is accepted without reaching the tally, so late probes are not taken for wrong data
      // lines.
      if (peerNoise(l)) return true;
      if (l.size() != kLineBytes) return tally.fail("a line that is not a data line");
      int64_t idx = std::strtoll(std::string(l.substr(0, 10)).c_str(), nullptr, 10);
      if (idx < 0 || static_cast<size_t>(idx) >= w.lines() || w.line(static_cast<size_t>(idx)) != l)
        return tally.fail("a line that is not a data line");
      int32_t s = w.match[static_cast<size_t>(idx)];
      return tally.take(idx, s >= 0 ? std::string_view(w.strings[static_cast<size_t>(s)]) : "");
    });
    t.join();
    run.cpuSeconds = static_cast<double>(groupCpuNs(pid) - cpu0) / kSec;
    if (!writer.ok) run = Run{false, "the writer failed", 0, 0, 0, 0};
    run.seconds = static_cast<double>(last - writer.start) / kSec;
    run.writeSeconds = static_cast<double>(writer.end - writer.start) / kSec;
  } else if (pid <= 0) {
    run.why = std::string("cannot start ") + peerName(p);
  } else if (run.why.empty()) {
    // probePeer sets why whenever it fails, so an empty one here means that the padding failed.
    run.why = "cannot append to " + path;
  }
  if (pid > 0) {
    // Its group: the peer and the tail it runs (ours to reap: the
    // benchmark is their subreaper).
    kill(-pid, SIGKILL);
    while (waitpid(-pid, nullptr, 0) > 0) {
    }
  }
  close(out[0]);
  unlink(path.c_str());
  unlink(conf.c_str());
  return run;
}

// One failed run fails the summary, with the first reason found; no median is then taken of the
// runs that remain.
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

namespace {

constexpr size_t kBareBlock = size_t{256} * 1024;  // the watcher's read block
constexpr int64_t kBarePeriodNs = 1000000;         // the watcher's timer period in a burst
constexpr int64_t kBareGiveUpNs = 120 * kSec;      // longer than any run takes

// The bare reader's own loop, in the child: only system calls.  Tells
// ready once it holds the file, then the time it read the last byte.
[[noreturn]] void bareReader(const char* path, int64_t total, char* block, int tell) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) _exit(1);
  char ready = 'r';
  if (write(tell, &ready, 1) != 1) _exit(1);
  // total covers the file from its first byte, the lead included, so reading starts at 0.
  int64_t pos = 0;
  int64_t due = nowNs();
  // A writer that stops short leaves it waiting: it gives up in time.
  int64_t giveUp = due + kBareGiveUpNs;
  while (pos < total) {
    if (nowNs() > giveUp) _exit(1);
    struct stat st;
    if (fstat(fd, &st) == -1) _exit(1);
    while (pos < st.st_size) {
      ssize_t n = pread(fd, block,
                        static_cast<size_t>(std::min<int64_t>(kBareBlock, st.st_size - pos)), pos);
      // fstat promised more bytes, so an end of file here means that the file shrank.
      if (n <= 0) _exit(1);
      pos += n;
    }
    if (pos >= total) break;
    due += kBarePeriodNs;
    // due advances in fixed steps, so a late reader catches up without sleeping. If a read begun
    // at due 0 ends at 2.5 ms, the steps to 1 and 2 ms pass at once and the next sleep lasts until
    // 3 ms.
    sleepUntilNs(std::max(due, nowNs()));
  }
  int64_t end = nowNs();
  if (write(tell, &end, sizeof end) != static_cast<ssize_t>(sizeof end)) _exit(1);
  // Held until killed, so that its CPU time can still be read.
  for (;;) pause();
}

}  // namespace

Run runBare(const Workload& w, Mode m, const std::string& path) {
  Run run;
  int tell[2];
  // The block is mapped before the fork: the child allocates nothing.
  void* block =
      mmap(nullptr, kBareBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // lead stays -1 if the mapping or the file's creation fails, so one test below covers those and
  // the padding. The pipe is made last and so is never left open by that return.
  int64_t leadLines = 0, lead = -1;
  if (block != MAP_FAILED && createEmpty(path)) lead = padToLead(path, leadLines);
  if (block == MAP_FAILED || lead == -1 || pipe2(tell, O_CLOEXEC) == -1) {
    run.why = "cannot start the bare reader";
    if (block != MAP_FAILED) munmap(block, kBareBlock);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0)
    bareReader(path.c_str(), lead + static_cast<int64_t>(w.data.size()), static_cast<char*>(block),
               tell[1]);
  // Without this close, a child that exits early would leave the reads below waiting forever
  // instead of returning 0.
  close(tell[1]);
  char ready = 0;
  int64_t end = 0;
  // The ready byte holds back the CPU sample and the writer until the child has the file open.
  if (pid > 0 && read(tell[0], &ready, 1) == 1) {
    int64_t cpu0 = sampleProc(pid).cpuNs;
    Writer writer;
    std::thread t([&] { writer.run(path, w.data, m); });
    bool ended = read(tell[0], &end, sizeof end) == static_cast<ssize_t>(sizeof end);
    run.cpuSeconds = static_cast<double>(sampleProc(pid).cpuNs - cpu0) / kSec;
    t.join();
    run.ok = ended && writer.ok;
    run.why = run.ok ? "" : "the bare reader or the writer failed";
    // end was taken in the child and start in this process, so both must come from one clock
    // shared by all processes.
    run.seconds = static_cast<double>(end - writer.start) / kSec;
    run.writeSeconds = static_cast<double>(writer.end - writer.start) / kSec;
  } else {
    run.why = "cannot start the bare reader";
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(tell[0]);
  munmap(block, kBareBlock);
  unlink(path.c_str());
  return run;
}

}  // namespace bench
