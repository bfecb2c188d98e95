// The many section: many watched files, a tenth of them written to at a
// steady pace, against a tail | grep per file and one tail -F of all the
// files into one grep: CPU per appended line and memory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "helpers.h"
#include "pipeline.h"
#include "procstat.h"

using namespace bench;

namespace {

// A line of file f, unique by n, that holds s when n is a multiple of 10.
std::string manyLine(size_t f, size_t n, const std::string& s) {
  char head[48];
  std::snprintf(head, sizeof head, "many %04zu %08zu ", f, n);
  std::string l = head;
  if (n % 10 == 0) l += s + ' ';
  l.resize(kLineBytes - 1, 'z');
  return l + '\n';
}

// The active files' lines at 100 per second each, for seconds.
struct ManyWriter {
  size_t lines = 0;
  bool ok = true;
  void run(const std::vector<std::string>& paths, const std::string& s, int seconds) {
    std::vector<int> fds;
    for (const auto& p : paths) fds.push_back(open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    int64_t start = nowNs();
    for (size_t n = 1; n <= static_cast<size_t>(seconds) * 100; ++n) {
      sleepUntilNs(start + static_cast<int64_t>(n) * 10 * kMs);
      for (size_t f = 0; f < fds.size(); ++f) {
        std::string l = manyLine(f, n, s);
        ok = ok && fds[f] != -1 && writeAll(fds[f], l.data(), l.size());
        ++lines;
      }
    }
    for (int fd : fds)
      if (fd != -1) close(fd);
  }
};

std::string fileName(const std::string& dir, const char* stem, size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "/%s-%04zu.log", stem, i);
  return dir + name;
}

// What one system did over the writing: its row.
struct ManyResult {
  int64_t cpuNs = 0;
  size_t lines = 0;
  int64_t pss = 0;
  std::string result;
};

// The section's shape: files watched, active of them written to for
// seconds, every tenth line holding s.
struct ManyPlan {
  size_t files, active;
  int seconds;
  std::string s = "manyMark42";
  size_t expected() const { return active * static_cast<size_t>(seconds) * 10; }
};

// Reads the printer window until every expected report came once (file,
// line number), or the bound; got and bad: reports right and wrong.
void collectReports(Bench& b, const ManyPlan& plan, const std::vector<std::string>& act,
                    std::map<std::string, int64_t>& probes, size_t& got, size_t& bad) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < act.size(); ++i) index[act[i]] = i;
  int secs = plan.seconds;
  std::vector<std::vector<uint8_t>> seen(act.size(),
                                         std::vector<uint8_t>(static_cast<size_t>(secs) * 100 + 1));
  b.printer.lines().until(
      nowNs() + static_cast<int64_t>(secs) * kSec + 30 * kSec, [&](std::string_view l) {
        size_t colon = l.find(": ");
        std::string f(l.substr(0, colon == std::string_view::npos ? 0 : colon));
        int64_t n;
        std::string_view g;
        auto at = index.find(f);
        if (at == index.end() || !parseMatchLine(l, f, n, g) || g != plan.s) {
          ++bad;
          return false;
        }
        int64_t k = n - probes[f];
        if (k < 1 || k > secs * 100 || k % 10 != 0 || seen[at->second][static_cast<size_t>(k)]++)
          ++bad;
        else
          ++got;
        return got == plan.expected();
      });
}

// Ours: every file watched and probed, then the active ones written to.
// False (with why) when it could not be run.
bool manyOurs(Bench& b, const ManyPlan& plan, ManyResult& r, std::string& why) {
  progress("many: ours, adding %zu files", plan.files);
  std::vector<std::string> paths;
  bool ok = true;
  for (size_t i = 1; i <= plan.files && ok; ++i) {
    paths.push_back(fileName(b.dir, "many", i));
    ok = createEmpty(paths.back()) && watchFile(b, paths.back(), {plan.s}, why);
  }
  std::vector<std::string> act(
      paths.begin(), paths.begin() + static_cast<long>(std::min(plan.active, paths.size())));
  std::map<std::string, int64_t> probes;
  if (ok) {
    // Every watcher probed: all watch their file's end.
    progress("many: ours, probing");
    ok = probeAllOurs(b, paths, plan.s, 60 * kSec, probes);
    if (!ok) why = "a watcher never reported its probe";
  }
  if (ok) {
    sleepNs(200 * kMs);
    b.printer.drain();
    progress("many: ours, writing");
    int64_t cpu0 = groupCpuNs(b.overseer.pid());
    ManyWriter mw;
    std::thread th([&] { mw.run(act, plan.s, plan.seconds); });
    size_t got = 0, bad = 0;
    collectReports(b, plan, act, probes, got, bad);
    th.join();
    sleepNs(100 * kMs);
    r.cpuNs = groupCpuNs(b.overseer.pid()) - cpu0;
    r.lines = mw.lines;
    for (pid_t p : groupMembers(b.overseer.pid()))
      if (p != b.overseer.pid()) r.pss += std::max<int64_t>(0, pssKb(p));
    r.result = "ok";
    if (!mw.ok || bad > 0 || got != plan.expected())
      r.result = "FAILED: " + std::to_string(got) + " of " + std::to_string(plan.expected()) +
                 " reports, " + std::to_string(bad) + " wrong";
  }
  progress("many: ours, removing the files");
  for (const auto& f : paths) unwatchFile(b, f);
  return ok;
}

// The pipelines: one per file (one false), or one tail -F of all the
// files into one grep (one true).  False (with why) when they could not
// be run.
bool manyPipes(Bench& b, const ManyPlan& plan, bool one, ManyResult& r, std::string& why) {
  progress("many: %s", one ? "one tail -F of all into one grep" : "a tail | grep per file");
  std::vector<std::string> paths;
  for (size_t i = 1; i <= plan.files; ++i) {
    paths.push_back(fileName(b.dir, "piped", i));
    createEmpty(paths.back());
  }
  std::vector<std::unique_ptr<Pipeline>> pipes;
  bool ok = true;
  if (one) {
    pipes.push_back(std::make_unique<Pipeline>());
    ok = pipes.back()->start(paths, {plan.s});
  } else {
    for (size_t i = 0; i < plan.files && ok; ++i) {
      pipes.push_back(std::make_unique<Pipeline>());
      ok = pipes.back()->start(paths[i], {plan.s});
    }
  }
  std::vector<std::unique_ptr<LineReader>> readers;
  for (const auto& p : pipes) readers.push_back(std::make_unique<LineReader>(p->out()));
  // Probed: the first and last file for the one tail, each file's own.
  for (size_t i = 0; i < pipes.size() && ok; ++i) {
    if (one) {
      ok = probePipe(*readers[0], paths.front(), plan.s, why) &&
           probePipe(*readers[0], paths.back(), plan.s, why);
    } else {
      ok = probePipe(*readers[i], paths[i], plan.s, why);
    }
  }
  if (ok) {
    sleepNs(200 * kMs);
    std::vector<std::string> act(paths.begin(), paths.begin() + static_cast<long>(plan.active));
    auto cpuAll = [&] {
      int64_t c = 0;
      for (const auto& p : pipes) c += sampleProc(p->tail()).cpuNs + sampleProc(p->grep()).cpuNs;
      return c;
    };
    int64_t cpu0 = cpuAll();
    ManyWriter mw;
    size_t got = 0, bad = 0;
    std::thread th([&] { mw.run(act, plan.s, plan.seconds); });
    // The one grep's output is read as it comes; a pipeline per file
    // holds its tenth of the lines in its pipe until after.
    int64_t deadline = nowNs() + static_cast<int64_t>(plan.seconds) * kSec + 30 * kSec;
    auto take = [&](std::string_view l) {
      if (l.size() == kLineBytes && l.substr(0, 5) == "many " &&
          l.find(plan.s) != std::string_view::npos)
        ++got;
      else
        ++bad;
    };
    if (one) {
      readers[0]->until(deadline, [&](std::string_view l) {
        take(l);
        return got == plan.expected();
      });
      th.join();
    } else {
      th.join();
      for (size_t i = 0; i < plan.active; ++i) {
        size_t want = got + static_cast<size_t>(plan.seconds) * 10;
        readers[i]->until(deadline, [&](std::string_view l) {
          take(l);
          return got == want;
        });
      }
    }
    r.cpuNs = cpuAll() - cpu0;
    r.lines = mw.lines;
    for (const auto& p : pipes)
      r.pss += std::max<int64_t>(0, pssKb(p->tail())) + std::max<int64_t>(0, pssKb(p->grep()));
    r.result = "ok";
    if (!mw.ok || bad > 0 || got != plan.expected())
      r.result = "FAILED: " + std::to_string(got) + " of " + std::to_string(plan.expected()) +
                 " lines, " + std::to_string(bad) + " wrong";
  }
  pipes.clear();
  for (const auto& f : paths) unlink(f.c_str());
  return ok;
}

}  // namespace

void manySection(Bench& b) {
  int room = inotifyInstanceLimit() - inotifyInstancesInUse() - 16;
  size_t files = std::min<size_t>(b.opt.manyFiles, room > 0 ? static_cast<size_t>(room) : 0);
  ManyPlan plan{files, std::max<size_t>(1, files / 10), b.opt.manySeconds};
  Table t("Many files: " + std::to_string(files) + " watched, " + std::to_string(plan.active) +
          " of them written to at 100 lines/s each for " + std::to_string(plan.seconds) + " s");
  t.header({"system", "CPU s", "lines", "CPU µs per line", "PSS kB", "PSS per file kB", "result"});
  std::string why;
  if (files < 10 || !b.system(why)) {
    t.note("not run: " + (why.empty() ? std::string("no inotify instances to spare") : why));
    b.tables.push_back(t);
    return;
  }
  auto addRow = [&](const char* who, const ManyResult& r) {
    double per =
        r.lines > 0 ? static_cast<double>(r.cpuNs) / 1000.0 / static_cast<double>(r.lines) : -1;
    t.row({who, fixed(static_cast<double>(r.cpuNs) / kSec, 3), std::to_string(r.lines),
           fixed(per, 2), std::to_string(r.pss),
           fixed(static_cast<double>(r.pss) / static_cast<double>(files), 0), r.result});
    return r.result == "ok" ? per : -1;
  };
  ManyResult ours;
  if (manyOurs(b, plan, ours, why)) {
    double per = addRow("ours", ours);
    if (per > 0) {
      b.fig.manyOursNsPerLine = per;
      b.fig.manyOursPssPerFile = static_cast<double>(ours.pss) / static_cast<double>(files);
      b.fig.manyFiles = files;
      b.fig.manyActive = plan.active;
    }
  } else {
    t.note("ours: not run: " + why);
  }
  for (bool one : {false, true}) {
    const char* who = one ? "one tail -F | grep" : "tail | grep per file";
    ManyResult r;
    why.clear();
    if (!manyPipes(b, plan, one, r, why)) {
      t.note(std::string(who) + ": not run: " + (why.empty() ? "cannot start" : why));
      continue;
    }
    double per = addRow(who, r);
    if (per > 0) (one ? b.fig.manyOneNsPerLine : b.fig.manyPipesNsPerLine) = per;
  }
  t.note(
      "Every tenth line holds the watched string; each must be reported once. CPU: of every "
      "watcher and the overseer (or every tail and grep) over the writing, from "
      "/proc/PID/schedstat; PSS: smaps_rollup after it, summed. Files limited by "
      "max_user_instances less what is in use.");
  b.tables.push_back(t);
}
