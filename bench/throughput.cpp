// The throughput section: the same data appended to a file watched by
// the system and to one followed by tail | grep, with the writer alone on
// the same filesystem beside each pair; and the physical references
// (the writer, cat and grep with nothing watching).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"
#include "pipeline.h"
#include "runs.h"

using namespace bench;

namespace {

// Writes the data and the strings to two files in dir, times three grep runs over them and returns
// millions of bytes per second from the median: 200,000,000 bytes in 0.5 s give 400. A file that
// cannot be written, or a grep that exits with anything but 0, gives -1.
double grepFileMbps(const Workload& w, const std::string& dir, size_t k) {
  std::string data = dir + "/finished-" + std::to_string(k) + ".log";
  std::string pats = dir + "/strings-" + std::to_string(k) + ".txt";
  int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1 || !writeAll(fd, w.data.data(), w.data.size())) return -1;
  close(fd);
  std::string list;
  // grep -f takes one pattern per line, so each string ends in a newline; an empty line in the
  // list would match every line of the data.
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
    // grep exits with 1 when no line matches, so the data must hold at least one match for a run
    // to count.
    if (rc != 0) return -1;
    secs.push_back(static_cast<double>(nowNs() - t0) / kSec);
  }
  unlink(data.c_str());
  unlink(pats.c_str());
  return static_cast<double>(w.data.size()) / 1e6 / median(secs);
}

// The writer alone: the data appended to a file of the same filesystem
// with nothing watching; its seconds, or -1.
double writerAlone(Bench& b, const Workload& w, Mode m) {
  std::string lone = b.dir + "/alone.log";
  Writer wr;
  int64_t lines = 0;
  // The lead goes in before Writer::run, so its bytes stay outside the span from wr.start to
  // wr.end that is returned.
  if (createEmpty(lone) && padToLead(lone, lines) != -1) wr.run(lone, w.data, m);
  unlink(lone.c_str());
  return wr.ok ? static_cast<double>(wr.end - wr.start) / kSec : -1;
}

// The runs of one K and one write mode, alternating.
struct Runs {
  // One Run per round, failed ones included, since summarize has to see a failure to report it.
  std::vector<Run> ours, pipe, bare;
  // Holds successful runs only, so it can be shorter than the other three, or empty.
  std::vector<double> alone;  // seconds of the writer alone
};

Runs alternate(Bench& b, const Workload& w, size_t k, Mode m) {
  Runs r;
  for (int i = 0; i < b.opt.repeat; ++i) {
    progress("throughput: K=%zu, %s writes, run %d: the writer alone", k, modeName(m), i + 1);
    double lone = writerAlone(b, w, m);
    // A lone writer that failed returned -1; it is dropped here, so it neither bends the median
    // nor fails the row.
    if (lone > 0) r.alone.push_back(lone);
    progress("throughput: K=%zu, %s writes, run %d: the bare reader", k, modeName(m), i + 1);
    r.bare.push_back(runBare(w, m, b.dir + "/bare.log"));
    progress("  %.3f s, the writer %.3f s", r.bare.back().seconds, r.bare.back().writeSeconds);
    progress("throughput: K=%zu, %s writes, run %d: ours", k, modeName(m), i + 1);
    r.ours.push_back(runOurs(b, w, m, b.dir + "/watched.log"));
    progress("  %.3f s, the writer %.3f s", r.ours.back().seconds, r.ours.back().writeSeconds);
    progress("throughput: K=%zu, %s writes, run %d: tail | grep", k, modeName(m), i + 1);
    r.pipe.push_back(runPipe(w, m, b.dir + "/piped.log"));
    progress("  %.3f s, the writer %.3f s", r.pipe.back().seconds, r.pipe.back().writeSeconds);
  }
  return r;
}

// The row of one K and mode, and its figures for the goals.
void addRow(Bench& b, Table& t, const Workload& w, size_t k, Mode m, const Runs& r) {
  double mb = static_cast<double>(w.data.size()) / 1e6;
  // summarize gives medians only when all runs passed, so a single failed run turns that side's
  // cells into dashes.
  Summary so = summarize(r.ours), sp = summarize(r.pipe);
  auto rate = [&](const Summary& s, double units) {
    return s.ok ? fixed(units / s.seconds, 0) : std::string("-");
  };
  std::string result = "ok";
  if (!so.ok) result = "FAILED (ours): " + so.why;
  // With ours ok and the pipe failed, this appends to the initial "ok"; the next line then
  // replaces the whole text. With both failed, the two reasons stay, joined by a semicolon.
  if (!sp.ok) result += std::string(so.ok ? "" : "; ") + "FAILED (tail|grep): " + sp.why;
  if (so.ok && !sp.ok) result = "FAILED (tail|grep): " + sp.why;
  double alone = r.alone.empty() ? -1 : median(r.alone);
  Summary sb = summarize(r.bare);
  // Both times are for the same data, so their quotient is also the share of the lone writer's
  // speed: 2 s alone against 2.5 s watched gives 80%.
  auto share = [&](const Summary& s) {
    return s.ok && alone > 0 ? fixed(100.0 * alone / s.seconds, 0) + "%" : std::string("-");
  };
  // The cells must keep the order of the header in throughputSection. The ratio divides the pipe's
  // time by ours, so 4 s against 2 s is a factor of 2 in our favour. A failed bare reader shows
  // only as a dash in its own column, not in the result.
  t.row({std::to_string(k), modeName(m), rate(so, mb), rate(so, static_cast<double>(w.lines())),
         rate(sp, mb), rate(sp, static_cast<double>(w.lines())),
         so.ok && sp.ok ? ratio(sp.seconds, so.seconds) : "-", so.ok ? fixed(so.cpu, 2) : "-",
         sp.ok ? fixed(sp.cpu, 2) : "-", alone > 0 ? fixed(mb / alone, 0) : "-", share(so),
         share(sb), result});
  // A failed side is stored as -1 and not skipped: entry i of each figure vector must belong to
  // entry i of fig.ks, which needs one call per K and mode.
  double v = so.ok ? mb / so.seconds : -1;
  double lone = alone > 0 ? mb / alone : -1;
  if (m == Mode::Block) {
    b.fig.oursBlock.push_back(v);
    b.fig.pipeBlock.push_back(sp.ok ? mb / sp.seconds : -1);
    b.fig.writerBlock.push_back(lone);
    b.fig.bareBlock.push_back(sb.ok ? mb / sb.seconds : -1);
  } else {
    b.fig.oursLine.push_back(v);
    b.fig.writerLines.push_back(lone);
  }
}

// The peers at K = 1 and 10 on tmpfs, alternating, each run beside one of
// ours; the rows give ours against each.
void peerRows(Bench& b, Table& t, const Workload& w, size_t k, Mode m) {
  std::vector<Run> ours;
  // Indexed like programs and installed; the entry of a peer that is not installed stays empty.
  std::vector<std::vector<Run>> peers(2);
  const PeerProgram programs[] = {PeerProgram::Swatchdog, PeerProgram::Sec};
  bool installed[2] = {peerInstalled(programs[0]), peerInstalled(programs[1])};
  for (int i = 0; i < b.opt.repeat; ++i) {
    progress("peers: K=%zu, %s writes, run %d: ours", k, modeName(m), i + 1);
    ours.push_back(runOurs(b, w, m, b.dir + "/watched.log"));
    for (size_t p = 0; p < 2; ++p) {
      if (!installed[p]) continue;
      progress("peers: K=%zu, %s writes, run %d: %s", k, modeName(m), i + 1, peerName(programs[p]));
      peers[p].push_back(runPeerProgram(programs[p], w, m, b.dir + "/peer.log"));
      progress("  %.3f s, the writer %.3f s", peers[p].back().seconds,
               peers[p].back().writeSeconds);
    }
  }
  double mb = static_cast<double>(w.data.size()) / 1e6;
  Summary so = summarize(ours);
  for (size_t p = 0; p < 2; ++p) {
    std::string name = peerName(programs[p]);
    // An absent peer has no runs to summarize, so its row is made here, with as many cells as the
    // header and the reason in the last.
    if (!installed[p]) {
      t.row({std::to_string(k), modeName(m), name, "-", "-", "-", "-", "-", "-",
             "not run: " + name + " is not installed (tools/setup-deps bench)"});
      continue;
    }
    Summary sp = summarize(peers[p]);
    std::string result = "ok";
    if (!so.ok) result = "FAILED (ours): " + so.why;
    // When both sides failed, the peer's reason replaces ours; the dashes in our columns still
    // show that ours failed too.
    if (!sp.ok) result = "FAILED (" + name + "): " + sp.why;
    t.row({std::to_string(k), modeName(m), name, sp.ok ? fixed(mb / sp.seconds, 0) : "-",
           sp.ok ? fixed(static_cast<double>(w.lines()) / sp.seconds, 0) : "-",
           sp.ok ? fixed(sp.cpu, 2) : "-", so.ok ? fixed(mb / so.seconds, 0) : "-",
           so.ok ? fixed(so.cpu, 2) : "-", so.ok && sp.ok ? ratio(sp.seconds, so.seconds) : "-",
           result});
  }
}

}  // namespace

// Starts the system, then for each K makes one workload and passes it through both write modes,
// the peers and grep, so that all figures of a K rest on the same data. Rows go to the tables, and
// rates to b.fig.
void throughputSection(Bench& b) {
  Table t("Throughput (" + b.where + "): " + std::to_string(b.opt.lines) + " lines of " +
          std::to_string(kLineBytes) + " bytes, " + fixed(b.opt.share * 100, 1) +
          "% matching, median of " + std::to_string(b.opt.repeat));
  t.header({"K", "writes", "ours MB/s", "ours lines/s", "tail|grep MB/s", "tail|grep lines/s",
            "ratio", "ours CPU s", "tail|grep CPU s", "writer alone MB/s", "ours / writer alone",
            "bare reader / writer alone", "result"});
  std::string why;
  // Without the system the table carries only the reason, and no figures are added.
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  // Set before the loop that appends the rates; referenceSection later pairs grepFile[i] with
  // ks[i].
  b.fig.ks = b.opt.ks;
  // The peers on tmpfs only: their speed is their own, not the disk's.
  bool withPeers = b.grepFile;
  Table peers("Throughput, the peers (" + b.where + "): " + std::to_string(b.opt.lines) +
              " lines of " + std::to_string(kLineBytes) + " bytes, " + fixed(b.opt.share * 100, 1) +
              "% matching, median of " + std::to_string(b.opt.repeat));
  peers.header({"K", "writes", "peer", "peer MB/s", "peer lines/s", "peer CPU s", "ours MB/s",
                "ours CPU s", "ours / peer", "result"});
  for (size_t k : b.opt.ks) {
    progress("throughput: K=%zu: making %zu lines", k, b.opt.lines);
    // The seed depends on K: seed 1 with K = 10 gives 11. referenceSection uses the same sum for
    // its first K.
    Workload w = makeWorkload(b.opt.lines, k, b.opt.share, b.opt.seed + k);
    for (Mode m : {Mode::Block, Mode::Line}) addRow(b, t, w, k, m, alternate(b, w, k, m));
    if (withPeers && (k == 1 || k == 10))
      for (Mode m : {Mode::Block, Mode::Line}) peerRows(b, peers, w, k, m);
    if (b.grepFile) {
      progress("throughput: K=%zu: grep -F -c -f on the finished file", k);
      // Pushed even when it is -1, which keeps the entries in step with fig.ks.
      b.fig.grepFile.push_back(grepFileMbps(w, b.dir, k));
    }
  }
  t.note(
      "Time: from the first write to the arrival of the last expected line (the data's last "
      "line matches). Every expected line must arrive once and nothing else, or the run fails.");
  t.note("CPU: of the overseer and its watchers, or of tail and grep, over the same time.");
  t.note(
      "Writer alone: the same writes to a file of the same filesystem with nothing watching, "
      "one run beside each pair of runs (the median counts).");
  t.note("Every run's file holds the same " + std::to_string(kLeadBytes) +
         " bytes before its first timed write (probe lines and lines of filler for ours and "
         "tail|grep, filler alone for the writer alone and the bare reader), so that all write "
         "at the same offsets: 64 KiB writes that do not start at a multiple of 64 KiB cost a "
         "disk filesystem's writer up to two thirds of its speed, watched or not.");
  t.note(
      "Bare reader: the same writes, with a process that only reads the file behind the "
      "writer at the watcher's pace (a size measure every millisecond, 256 KiB reads up to "
      "it) and neither searches nor writes: the cost of reading close behind a writer at all. "
      "Its time runs to its read of the last byte.");
  // push_back copies the table, so every row and note must be in it by now.
  b.tables.push_back(t);
  // Tested before the note is added, because a note alone makes a table count as not empty. With
  // neither 1 nor 10 among the K values there are no rows, and the table is left out.
  if (withPeers && !peers.empty()) {
    peers.note(
        "The same workload and checks (every expected line once, nothing else), through "
        "swatchdog (swatch: `watchfor /S1|S2|.../` with `echo`, its own tail -n0 -F) and sec "
        "(one Single rule of the same regular expression, `write -`), each run beside one of "
        "ours; the ratio is the peer's time over ours (above 1: ours is faster).");
    b.tables.push_back(peers);
  }
}

// Needs no overseer: it times the writer, then cat and grep on the file that the last writer run
// left at path. The per-K grep rows come from b.fig, so throughputSection has to run first for
// them to appear.
void referenceSection(Bench& b) {
  Table t("Physical references (" + std::to_string(b.opt.lines) + " lines, nothing watching)");
  t.header({"reference", "MB/s", "lines/s"});
  Workload w = makeWorkload(b.opt.lines, b.opt.ks.empty() ? 1 : b.opt.ks.front(), b.opt.share,
                            b.opt.seed + (b.opt.ks.empty() ? 1 : b.opt.ks.front()));
  // b.system is not called here, so the directory is made on the spot; if it exists already, mkdir
  // fails and nothing changes.
  mkdir(b.dir.c_str(), 0755);
  std::string path = b.dir + "/alone.log";
  double mb = static_cast<double>(w.data.size()) / 1e6;
  double lines = static_cast<double>(w.lines());
  auto row = [&](const std::string& name, double secs) {
    t.row({name, secs > 0 ? fixed(mb / secs, 0) : "-", secs > 0 ? fixed(lines / secs, 0) : "-"});
  };
  for (Mode m : {Mode::Block, Mode::Line}) {
    std::vector<double> secs;
    for (int i = 0; i < 3; ++i) {
      // Made anew for each run. Unlike writerAlone, no lead is written before the timed data.
      createEmpty(path);
      Writer wr;
      wr.run(path, w.data, m);
      if (wr.ok) secs.push_back(static_cast<double>(wr.end - wr.start) / kSec);
    }
    double s = median(secs);
    row(std::string("writer alone, ") + modeName(m) + " writes", s);
    if (m == Mode::Line && s > 0) b.fig.writerLine = mb / s;
  }
  std::vector<double> secs;
  for (int i = 0; i < 3; ++i) {
    int64_t t0 = nowNs();
    if (runProgram({"cat", path}) == 0) secs.push_back(static_cast<double>(nowNs() - t0) / kSec);
  }
  row("cat FILE > /dev/null", median(secs));
  // The vector is reused, so cat's times must go before grep's are collected.
  secs.clear();
  for (int i = 0; i < 3; ++i) {
    int64_t t0 = nowNs();
    // Searches for the first string only, whatever K is. The count goes to a file, as in
    // grepFileMbps, so that grep reads to the end.
    if (runProgram({"grep", "-F", "-c", "-e", w.strings[0], path}, b.dir + "/grep.out") == 0)
      secs.push_back(static_cast<double>(nowNs() - t0) / kSec);
  }
  row("grep -F -c -e S1 FILE", median(secs));
  unlink(path.c_str());
  // Only the rate was kept, so lines per second are worked back from it: 400 MB/s would be
  // 4,000,000 lines/s if lines had 100 bytes.
  for (size_t i = 0; i < b.fig.grepFile.size(); ++i)
    t.row({"grep -F -c -f (K=" + std::to_string(b.fig.ks[i]) + ") FILE",
           b.fig.grepFile[i] > 0 ? fixed(b.fig.grepFile[i], 0) : "-",
           b.fig.grepFile[i] > 0 ? fixed(b.fig.grepFile[i] * 1e6 / kLineBytes, 0) : "-"});
  if (b.fig.grepFile.empty())
    t.note("grep -F -c -f per K is measured with the throughput section.");
  b.tables.push_back(t);
}
