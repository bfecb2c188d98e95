// The idle section: CPU time and wake-ups of the system's processes and
// of tail | grep while nothing is appended, after a burst.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "helpers.h"
#include "pipeline.h"
#include "procstat.h"
#include "runs.h"

using namespace bench;

namespace {

// Samples each process before and after a quiet spell and reports the differences, first for the
// system, then for tail | grep. Both get the same workload and the same steps: probe until live,
// run a burst, let it settle, then measure. Only the system's sums go into b.fig, where the goals
// section reads them.
struct IdleRow {
  std::string name;
  pid_t pid;
  int64_t cpuNs, wakeups;
};

// CPU time and wake-ups of each process over the idle time.
std::vector<IdleRow> idleOf(const std::vector<pid_t>& pids, int seconds) {
  // All processes are sampled before one shared sleep, so their idle times overlap instead of
  // adding up.
  std::vector<ProcSample> before;
  for (pid_t p : pids) before.push_back(sampleProc(p));
  sleepNs(int64_t{seconds} * kSec);
  std::vector<IdleRow> rows;
  for (size_t i = 0; i < pids.size(); ++i) {
    ProcSample after = sampleProc(pids[i]);
    // A process that could not be sampled at both ends gets no row, as there is no difference to
    // take.
    if (!before[i].ok || !after.ok) continue;
    rows.push_back({procName(pids[i]), pids[i], after.cpuNs - before[i].cpuNs,
                    after.wakeups - before[i].wakeups});
  }
  return rows;
}

}  // namespace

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
  Workload w = makeWorkload(20000, 10, b.opt.share, b.opt.seed + 77);
  {
    progress("idle: ours");
    std::string path = b.dir + "/idle.log";
    int64_t probes = 0;
    // The order matters: probeOurs expects line numbers from 1, so the file has to be empty when
    // it is called.
    bool ready = createEmpty(path) && watchFile(b, path, w.strings, why) &&
                 probeOurs(b, path, w.strings[0], probes, why);
    if (ready) {
      // A burst first, so that the watcher rests after work.
      Writer writer;
      int64_t last;
      Run run = appendWatched(b, path, w.data, Mode::Block, w, probes, writer, last);
      // The pause keeps the last work of the burst out of the idle figures.
      sleepNs(500 * kMs);
      b.fig.idleChecked = run.ok;
      for (const IdleRow& r : idleOf(groupMembers(b.overseer.pid()), b.opt.idleSeconds)) {
        t.row({"ours", r.name + " (" + std::to_string(r.pid) + ")", fixed(r.cpuNs / 1000.0, 0),
               std::to_string(r.wakeups)});
        // Summed over the whole process group: one wake-up in a single process is enough to miss
        // the goal.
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
        // The burst is written on its own thread so that grep's output is read meanwhile; a full
        // pipe would stall grep.
        std::thread th([&] { writer.run(path, w.data, Mode::Block); });
        int64_t last;
        collect(r, tally, w, run, last, [&](std::string_view l) {
          // The first ten characters hold the line's index, so 0000000042 looks up match[42]. An
          // index out of range or a line without a string gives -1 and is refused.
          int64_t idx = std::strtoll(std::string(l.substr(0, 10)).c_str(), nullptr, 10);
          int32_t s = idx >= 0 && static_cast<size_t>(idx) < w.lines()
                          ? w.match[static_cast<size_t>(idx)]
                          : -1;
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
  t.note(
      "One watched file with 10 strings, after a burst of 20000 lines. CPU from "
      "/proc/PID/schedstat; wake-ups: voluntary + involuntary context switches from "
      "/proc/PID/status.");
  b.tables.push_back(t);
}
