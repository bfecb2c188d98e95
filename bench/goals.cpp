// The goals section: every goal against the figures the other sections
// measured in this run.
#include "helpers.h"

using namespace bench;

// Judges figures and measures nothing itself: it reads b.fig, which the other sections must have
// filled before, and adds one table with a row per goal. A figure counts as measured when it is
// above 0, except for the idle one, which has its own flag. The throughput figures are parallel
// vectors in which index i belongs to the i-th K. Small lambdas build the rows that recur, once
// for tmpfs and again for the disk filesystems.
void goalsSection(Bench& b) {
  Table t("Goals");
  t.header({"goal", "target", "reached", "verdict"});
  const Figures& f = b.fig;
  // Callers pass "m && comparison" as met, so a missing figure gives "not measured" and cannot
  // show up as MISSED.
  auto verdict = [](bool measured, bool met) {
    return !measured ? "not measured" : met ? "met" : "MISSED";
  };
  // Both bounds are needed: the disk section may fill ks from its own run while the tmpfs vectors
  // stay empty.
  for (size_t i = 0; i < f.ks.size() && i < f.oursBlock.size(); ++i) {
    size_t k = f.ks[i];
    // With 1000 strings the yardstick is grep over the finished file; for the other Ks it is the
    // live tail | grep pipeline.
    if (k == 1000) {
      double g = i < f.grepFile.size() ? f.grepFile[i] : -1;
      bool m = f.oursBlock[i] > 0 && g > 0;
      t.row({"throughput, 64 KiB writes, K=1000",
             "≥ grep -F -f on the file (" + (g > 0 ? fixed(g, 0) : "?") + " MB/s)",
             f.oursBlock[i] > 0 ? fixed(f.oursBlock[i], 0) + " MB/s" : "-",
             verdict(m, m && f.oursBlock[i] >= g)});
    } else {
      // At 200 MB/s for the pipeline, ours has to reach 300 MB/s.
      bool m = f.oursBlock[i] > 0 && f.pipeBlock[i] > 0;
      t.row({"throughput, 64 KiB writes, K=" + std::to_string(k), "≥ 1.5x tail|grep",
             m ? ratio(f.oursBlock[i], f.pipeBlock[i]) : "-",
             verdict(m, m && f.oursBlock[i] >= 1.5 * f.pipeBlock[i])});
    }
  }
  // Compares with the single figure writerLine for every K, whereas lineShare below uses a writer
  // figure for each K.
  for (size_t i = 0; i < f.ks.size() && i < f.oursLine.size(); ++i) {
    bool m = f.oursLine[i] > 0 && f.writerLine > 0;
    t.row({"one write per line, K=" + std::to_string(f.ks[i]), "≥ 90% of the writer alone",
           m ? fixed(100.0 * f.oursLine[i] / f.writerLine, 0) + "%" : "-",
           verdict(m, m && f.oursLine[i] >= 0.9 * f.writerLine)});
  }
  // The bare reader's share is the floor beside it.
  auto writerShare = [&](const std::vector<double>& ours, const std::vector<double>& lone,
                         const std::vector<double>& bare, const char* where) {
    // The bare reader's vector may be shorter or empty: it only adds a remark to the target and
    // has no part in the verdict. The K labels come from f.ks, for a disk's vectors too, so both
    // runs must use the same Ks in the same order.
    for (size_t i = 0; i < f.ks.size() && i < ours.size() && i < lone.size(); ++i) {
      bool m = ours[i] > 0 && lone[i] > 0;
      std::string floor = i < bare.size() && bare[i] > 0 && lone[i] > 0
                              ? " (bare reader: " + fixed(100.0 * bare[i] / lone[i], 0) + "%)"
                              : "";
      t.row({std::string("throughput, 64 KiB writes, ") + where + ", K=" + std::to_string(f.ks[i]),
             "≥ 90% of the writer alone" + floor,
             m ? fixed(100.0 * ours[i] / lone[i], 0) + "%" : "-",
             verdict(m, m && ours[i] >= 0.9 * lone[i])});
    }
  };
  writerShare(f.oursBlock, f.writerBlock, f.bareBlock, "tmpfs");
  // One write per line against the writer alone of the same run.
  auto lineShare = [&](const std::vector<size_t>& ks, const std::vector<double>& ours,
                       const std::vector<double>& lone, const std::string& where) {
    // Takes ks as a parameter, so a disk's rows are labelled with the Ks of that disk's own run.
    for (size_t i = 0; i < ks.size() && i < ours.size() && i < lone.size(); ++i) {
      bool m = ours[i] > 0 && lone[i] > 0;
      t.row({"one write per line, " + where + ", K=" + std::to_string(ks[i]),
             "≥ 90% of the writer alone in the same run",
             m ? fixed(100.0 * ours[i] / lone[i], 0) + "%" : "-",
             verdict(m, m && ours[i] >= 0.9 * lone[i])});
    }
  };
  lineShare(f.ks, f.oursLine, f.writerLines, "tmpfs");
  for (const DiskFigures& d : f.disks) {
    writerShare(d.ours, d.writer, d.bare, d.name.c_str());
    if (d.name == "ext4") lineShare(d.ks, d.oursLine, d.writerLines, d.name);
    for (size_t i = 0; i < d.ks.size() && i < d.ours.size() && i < d.pipe.size(); ++i) {
      // The 1.5x goal is not applied on disks below 10 strings, so K=1 gets no row here.
      if (d.ks[i] < 10) continue;
      bool m = d.ours[i] > 0 && d.pipe[i] > 0;
      t.row({"throughput, 64 KiB writes, " + d.name + ", K=" + std::to_string(d.ks[i]),
             "≥ 1.5x tail|grep", m ? ratio(d.ours[i], d.pipe[i]) : "-",
             verdict(m, m && d.ours[i] >= 1.5 * d.pipe[i])});
    }
  }
  // With tail | grep at 200 µs, ours meets the goal at 100 µs or less. The floor is printed for
  // comparison only; when it is missing, a "?" appears and the verdict still stands.
  auto lat = [&](const char* name, double ours, double pipe, double floor) {
    bool m = ours > 0 && pipe > 0;
    t.row({name,
           "≤ half of tail|grep (" + (pipe > 0 ? fixed(pipe, 0) : std::string("?")) +
               " µs); floor " + (floor > 0 ? fixed(floor, 0) : std::string("?")) + " µs",
           m ? fixed(ours, 0) + " µs (" + fixed(ours / pipe, 2) + " of it)" : "-",
           verdict(m, m && ours <= pipe / 2)});
  };
  // The latency section stores these percentiles only when no line was lost, so a single lost line
  // keeps a figure from being set in that run.
  lat("latency p50", f.latP50, f.latPipeP50, f.latCatP50);
  lat("latency p99", f.latP99, f.latPipeP99, f.latCatP99);
  // Against the inotify floor: tail -n0 -F alone, in the same run.
  auto latTail = [&](const char* name, double ours, double tail) {
    bool m = ours > 0 && tail > 0;
    t.row({name, "≤ tail -n0 -F alone (" + (tail > 0 ? fixed(tail, 0) : std::string("?")) + " µs)",
           m ? fixed(ours, 0) + " µs (" + fixed(ours / tail, 2) + " of it)" : "-",
           verdict(m, m && ours <= tail)});
  };
  latTail("latency p50, against the inotify floor", f.latP50, f.latTailP50);
  latTail("latency p99, against the inotify floor", f.latP99, f.latTailP99);
  {
    bool m = f.bigReadySeconds > 0 && f.bigWcSeconds > 0;
    t.row({"add-file of " + fixed(f.bigMb, 0) + " MB, until ready",
           "≤ wc -l (" + (m ? fixed(f.bigWcSeconds, 3) : std::string("?")) + " s)",
           m ? fixed(f.bigReadySeconds, 3) + " s" : "-",
           verdict(m, m && f.bigReadySeconds <= f.bigWcSeconds)});
  }
  {
    // Ours must be strictly below both rivals, and all three figures are needed for a verdict. Our
    // own figure is still printed when a rival's is missing.
    bool m = f.manyOursNsPerLine > 0 && f.manyPipesNsPerLine > 0 && f.manyOneNsPerLine > 0;
    t.row({"CPU per line, " + std::to_string(f.manyFiles) + " files, " +
               std::to_string(f.manyActive) + " written",
           "< tail|grep per file (" + fixed(f.manyPipesNsPerLine, 2) + " µs) and one tail|grep (" +
               fixed(f.manyOneNsPerLine, 2) + " µs)",
           f.manyOursNsPerLine > 0 ? fixed(f.manyOursNsPerLine, 2) + " µs" : "-",
           verdict(m, m && f.manyOursNsPerLine < f.manyPipesNsPerLine &&
                          f.manyOursNsPerLine < f.manyOneNsPerLine)});
    t.row({"PSS per watched file, " + std::to_string(f.manyFiles) + " files", "< 257 kB",
           f.manyOursPssPerFile > 0 ? fixed(f.manyOursPssPerFile, 0) + " kB" : "-",
           verdict(f.manyOursPssPerFile > 0, f.manyOursPssPerFile < 257)});
  }
  // Zero is the result hoped for here, so a test for above 0 could not tell it from an idle check
  // that never ran; hence the flag. The verdict uses the exact nanoseconds: 300 ns prints as 0 µs
  // and is still MISSED.
  t.row({"idle", "0 CPU, 0 wake-ups",
         f.idleChecked ? fixed(f.idleCpuNs / 1000.0, 0) + " µs, " + std::to_string(f.idleWakeups) +
                             " wake-ups"
                       : "-",
         verdict(f.idleChecked, f.idleCpuNs == 0 && f.idleWakeups == 0)});
  t.row({"PSS per watched file, 100 files", "≤ ~300 kB",
         f.pssAt100 > 0 ? fixed(f.pssAt100, 0) + " kB" : "-",
         verdict(f.pssAt100 > 0, f.pssAt100 <= 300)});
  // The verdict looks at the time alone; the number of files really used is only in the row's
  // name.
  t.row({"overseer round trip p50, " + std::to_string(f.rttFiles) + " files",
         "< 200 µs (1000 files)", f.rttP50 > 0 ? fixed(f.rttP50, 0) + " µs" : "-",
         verdict(f.rttP50 > 0, f.rttP50 < 200)});
  t.row({"report child, " + fixed(f.reportMb, 0) + " MB of the last 60 s", "< 0.2 s",
         f.reportSeconds > 0 ? fixed(f.reportSeconds, 3) + " s" : "-",
         verdict(f.reportSeconds > 0, f.reportSeconds < 0.2)});
  b.tables.push_back(t);
}
