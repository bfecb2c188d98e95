// The sections on filesystems and sizes: throughput on a disk
// filesystem, the add-file of a big file, and many watched files.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "helpers.h"
#include "pipeline.h"
#include "procstat.h"

using namespace bench;

// Runs throughputSection a second time with b pointed at a fresh ext4 mount, then puts b back, so
// the same measuring code gives both the tmpfs and the disk figures. When the image can't be made
// or mounted, only a note is added and b's directory and figures stay as they were.
void diskSection(Bench& b) {
  // The image lives on the disk beside the programs; the mount is seen
  // only in this benchmark's mount namespace.
  std::string image = b.opt.binDir + "/bench-ext4.img";
  std::string mnt = "/tmp/vigilog-disk";
  std::string saved = b.dir;
  Table t("Throughput on ext4 (an image on a loop device)");
  mkdir(mnt.c_str(), 0755);
  progress("disk: making %s", image.c_str());
  unlink(image.c_str());
  // Each step needs the one before, and && stops at the first failure. truncate makes a sparse
  // file, so the 4G take up disk space only as blocks are written, and -F lets mkfs.ext4 work on a
  // plain file instead of a block device.
  bool ok = runProgram({"truncate", "-s", "4G", image}) == 0 &&
            runProgram({"mkfs.ext4", "-q", "-F", image}) == 0 &&
            runProgram({"mount", "-o", "loop", image, mnt}) == 0;
  if (!ok) {
    t.note("not run: cannot make or mount an ext4 image (mkfs.ext4, mount -o loop; root needed)");
    b.tables.push_back(t);
    unlink(image.c_str());
    return;
  }
  // Every figure the throughput section gives goes to the disk's, and
  // the tmpfs figures stay as they were.
  Figures keep = b.fig;
  b.dir = mnt + "/bench";
  b.where = "ext4 on a loop device";
  b.grepFile = false;
  mkdir(b.dir.c_str(), 0755);
  // Emptied so that what is copied out below can't hold tmpfs entries; those wait in keep.
  b.fig.ks.clear();
  b.fig.oursBlock.clear();
  b.fig.pipeBlock.clear();
  b.fig.writerBlock.clear();
  b.fig.oursLine.clear();
  b.fig.writerLines.clear();
  throughputSection(b);
  Figures disk = b.fig;
  // The whole struct goes back, so whatever else the disk run changed in b.fig is dropped. Only
  // the three block series are carried over, under their disk names.
  b.fig = keep;
  b.fig.diskOurs = disk.oursBlock;
  b.fig.diskPipe = disk.pipeBlock;
  b.fig.diskWriter = disk.writerBlock;
  // Taken from the disk run only when the earlier figures had none; otherwise the restored ones
  // stand.
  if (b.fig.ks.empty()) b.fig.ks = disk.ks;
  b.dir = saved;
  // Unlike dir, these two go back to fixed values and not to saved ones, so the section counts on
  // being entered with them.
  b.where = "tmpfs";
  b.grepFile = true;
  // A lazy unmount takes the mount out of the tree even while some process still has a file open
  // there; the filesystem itself goes when its last user does. The image can be unlinked at once
  // for the same reason: its blocks last as long as the loop device holds it.
  umount2(mnt.c_str(), MNT_DETACH);
  unlink(image.c_str());
}

// Times how long a new watcher takes to get ready on a file that is already big, beside wc -l on
// the same file, up to three times. Each run cuts its probes off again, and the medians go to
// b.fig.
void bigFileSection(Bench& b) {
  Table t("add-file of an existing " + std::to_string(b.opt.bigMb) + " MB file: until the watcher is ready");
  t.header({"run", "ours s", "wc -l s", "ours / wc -l", "result"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  std::string path = b.dir + "/big.log";
  progress("bigfile: making %zu MB", b.opt.bigMb);
  Workload w = makeWorkload(100000, 1, b.opt.share, b.opt.seed + 5);  // 10 MB, repeated
  const std::string& s = w.strings[0];
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Whole chunks only, so the file may come out smaller than asked: with 10 MB chunks, 1005 MB
  // gives 100 chunks, or 1000 MB. The figures below are therefore worked out from chunks and not
  // from the option.
  size_t chunks = b.opt.bigMb * 1000000 / w.data.size();
  bool made = fd != -1;
  for (size_t i = 0; i < chunks && made; ++i) made = writeAll(fd, w.data.data(), w.data.size());
  if (fd != -1) close(fd);
  if (!made) {
    t.note("not run: cannot write " + path);
    b.tables.push_back(t);
    return;
  }
  int64_t lines = static_cast<int64_t>(chunks * w.lines());
  double mb = static_cast<double>(chunks * w.data.size()) / 1e6;
  std::vector<double> ours, wc;
  for (int run = 1; run <= 3; ++run) {
    progress("bigfile: run %d: wc -l", run);
    int64_t t0 = nowNs();
    // wc reads the file through before ours in each run, so ours starts with whatever the page
    // cache kept of it. A failed wc ends the runs, but the rows so far stay.
    if (runProgram({"wc", "-l", path}, b.dir + "/wc.out") != 0) break;
    double wcs = static_cast<double>(nowNs() - t0) / kSec;
    wc.push_back(wcs);
    progress("bigfile: run %d: ours", run);
    // From the request to the report of the first line appended after
    // it: the watcher has counted the file's lines and watches its end.
    // Probes are appended every millisecond until one is reported; its
    // number must follow the file's own lines.
    std::string result = "ok";
    t0 = nowNs();
    double secs = -1;
    if (!watchFile(b, path, {s}, why)) {
      result = "FAILED: " + why;
    } else {
      // number means something only once seen is true: parseMatchLine may overwrite it on a line
      // that is then turned down. The accepted line is the last one parsed, because until returns
      // on it at once.
      int64_t probes = 0, at = 0, number = 0, watched = nowNs();
      bool seen = false;
      int64_t deadline = nowNs() + 60 * kSec;
      while (!seen && nowNs() < deadline) {
        appendText(path, probeLine(s, static_cast<size_t>(++probes)));
        seen = b.printer.lines().until(nowNs() + kMs, [&](std::string_view l) {
          std::string_view got;
          return parseMatchLine(l, path, number, got) && got == s;
        });
        // The time of the read that brought the report in, as LineReader::until stamped it, so
        // parsing is not counted.
        at = b.printer.lines().lastReadNs();
      }
      progress("  watched after %.3f s, ready after %.3f s, %lld probes", static_cast<double>(watched - t0) / kSec,
               static_cast<double>(at - t0) / kSec, static_cast<long long>(probes));
      // The probes are the lines right after the file's own. With 1000 lines and 7 probes, 1001 to
      // 1007 are accepted; 1000 or less would mean that the watcher miscounted or reported an old
      // line.
      if (!seen)
        result = "FAILED: no probe reported";
      else if (number <= lines || number > lines + probes)
        result = "FAILED: probe reported as line " + std::to_string(number) + " after " +
                 std::to_string(lines) + " lines";
      else
        secs = static_cast<double>(at - t0) / kSec;
      // Later probes may still come: the watcher goes, and they with it.
      expect(b, CMD_REMOVE_FILE, {path}, ANS_FILE_REMOVED, why);
      // Reports still on their way get time to arrive before the drain. One left over would match
      // the next run's path and string and stop its clock too early.
      sleepNs(50 * kMs);
      b.printer.drain();
      // The probes go too: the next run sees the same file.
      if (truncate(path.c_str(), static_cast<off_t>(chunks * w.data.size())) != 0) result = "FAILED: truncate";
    }
    // secs is still -1 unless a probe came back with a number in range, so failed runs show "-"
    // and stay out of the median.
    if (secs > 0) ours.push_back(secs);
    t.row({std::to_string(run), secs > 0 ? fixed(secs, 3) : "-", fixed(wcs, 3),
           secs > 0 ? ratio(wcs, secs) : "-", result});
  }
  unlink(path.c_str());
  if (!ours.empty() && !wc.empty()) {
    b.fig.bigReadySeconds = median(ours);
    b.fig.bigWcSeconds = median(wc);
    b.fig.bigMb = mb;
  }
  t.note(fixed(mb, 0) + " MB, " + std::to_string(lines) + " lines, on " + b.where +
         ". Ours: from the add-file request (then one add-string) to the report of the first line "
         "appended after it (probes every millisecond), so the overseer's start of the watcher is "
         "in it. The ratio is wc -l's time over ours (above 1: ours is faster).");
  b.tables.push_back(t);
}

namespace {

// A line of file f, unique by n, that holds s when n is a multiple of 10.
std::string manyLine(size_t f, size_t n, const std::string& s) {
  char head[48];
  std::snprintf(head, sizeof head, "many %04zu %08zu ", f, n);
  std::string l = head;
  if (n % 10 == 0) l += s + ' ';
  // Pads, or cuts, to a fixed length, so with the newline each line is exactly kLineBytes long,
  // which the pipeline check relies on. For f 3 and n 10 the line starts "many 0003 00000010
  // manyMark42 " and goes on with z.
  l.resize(kLineBytes - 1, 'z');
  return l + '\n';
}

// The active files' lines at 100 per second each, for seconds.
struct ManyWriter {
  size_t lines = 0;
  bool ok = true;
  // Runs on its own thread while the caller reads the output. lines and ok are plain fields, so
  // the caller may read them only after the join.
  void run(const std::vector<std::string>& paths, const std::string& s, int seconds) {
    std::vector<int> fds;
    // O_APPEND puts the lines after the probes already in the file. A failed open stays in the
    // list as -1, so f still matches its path, and turns ok false at the first write.
    for (const auto& p : paths) fds.push_back(open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    int64_t start = nowNs();
    for (size_t n = 1; n <= static_cast<size_t>(seconds) * 100; ++n) {
      // Each round is due at a time counted from start, not from the round before: round 100 is
      // due at 1 s however late round 99 was. Delays don't add up, and late rounds catch up.
      sleepUntilNs(start + static_cast<int64_t>(n) * 10 * kMs);
      for (size_t f = 0; f < fds.size(); ++f) {
        std::string l = manyLine(f, n, s);
        // ok stays false after the first failure, and && then skips the writes that follow, to
        // every file. lines goes on counting, so a failed run shows in ok and not in lines.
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

}  // namespace

// Puts three systems through the same load: our watchers, a tail | grep per file, and one tail -F
// into one grep. Each gets its own new files and is probed before the clock starts, so start-up is
// not in the CPU figure. Only rows that end "ok" reach b.fig.
void manySection(Bench& b) {
  // Sixteen instances are left spare. With a limit of 128 and 20 in use, room is 92, so at most 92
  // files are watched and 9 written to. A negative room has to become 0 before the cast, which
  // would turn it into a huge size_t.
  int room = inotifyInstanceLimit() - inotifyInstancesInUse() - 16;
  size_t files = std::min<size_t>(b.opt.manyFiles, room > 0 ? static_cast<size_t>(room) : 0);
  size_t active = std::max<size_t>(1, files / 10);
  int secs = b.opt.manySeconds;
  Table t("Many files: " + std::to_string(files) + " watched, " + std::to_string(active) +
          " of them written to at 100 lines/s each for " + std::to_string(secs) + " s");
  t.header({"system", "CPU s", "lines", "CPU µs per line", "PSS kB", "PSS per file kB", "result"});
  std::string why;
  // With too few files b.system is not called and why stays empty, which is how the note picks its
  // text.
  if (files < 10 || !b.system(why)) {
    t.note("not run: " + (why.empty() ? std::string("no inotify instances to spare") : why));
    b.tables.push_back(t);
    return;
  }
  const std::string s = "manyMark42";
  size_t expected = active * static_cast<size_t>(secs) * 10;  // every tenth line holds s
  auto addRow = [&](const char* who, int64_t cpuNs, size_t lines, int64_t pss, const std::string& result) {
    double per = lines > 0 ? static_cast<double>(cpuNs) / 1000.0 / static_cast<double>(lines) : -1;
    t.row({who, fixed(static_cast<double>(cpuNs) / kSec, 3), std::to_string(lines), fixed(per, 2),
           std::to_string(pss), fixed(static_cast<double>(pss) / static_cast<double>(files), 0), result});
    return per;
  };
  // Ours.
  {
    progress("many: ours, adding %zu files", files);
    std::vector<std::string> paths;
    bool ok = true;
    for (size_t i = 1; i <= files && ok; ++i) {
      // The path is stored before the steps that can fail, so the removal at the end covers a
      // half-added file too.
      paths.push_back(fileName(b.dir, "many", i));
      ok = createEmpty(paths.back()) && watchFile(b, paths.back(), {s}, why);
    }
    // The loop above may have stopped early with fewer paths than active; the min keeps the end
    // iterator inside the vector.
    std::vector<std::string> act(paths.begin(), paths.begin() + static_cast<long>(std::min(active, paths.size())));
    std::map<std::string, int64_t> probes;
    if (ok) {
      // Every watcher probed: all watch their file's end.
      progress("many: ours, probing");
      ok = probeAllOurs(b, paths, s, 60 * kSec, probes);
      if (!ok) why = "a watcher never reported its probe";
    }
    if (ok) {
      // Late probe reports must be gone before counting starts, since each would count as bad.
      sleepNs(200 * kMs);
      b.printer.drain();
      progress("many: ours, writing");
      int64_t cpu0 = groupCpuNs(b.overseer.pid());
      ManyWriter mw;
      std::thread th([&] { mw.run(act, s, secs); });
      // Each expected report once: file index and line number.
      std::map<std::string, size_t> index;
      for (size_t i = 0; i < act.size(); ++i) index[act[i]] = i;
      // Indexed by the writer's own n, which starts at 1, hence the extra slot.
      std::vector<std::vector<uint8_t>> seen(act.size(), std::vector<uint8_t>(static_cast<size_t>(secs) * 100 + 1));
      size_t got = 0, bad = 0;
      b.printer.lines().until(nowNs() + static_cast<int64_t>(secs) * kSec + 30 * kSec, [&](std::string_view l) {
        size_t colon = l.find(": ");
        // Without a colon f is empty, matches no active file, and the line counts as bad.
        std::string f(l.substr(0, colon == std::string_view::npos ? 0 : colon));
        int64_t n;
        std::string_view g;
        auto at = index.find(f);
        if (at == index.end() || !parseMatchLine(l, f, n, g) || g != s) {
          ++bad;
          return false;
        }
        int64_t k = n - probes[f];
        // The range tests come first and keep the index inside seen. The increment yields the old
        // count: 0 the first time, nonzero for a repeat, which is then bad.
        if (k < 1 || k > secs * 100 || k % 10 != 0 || seen[at->second][static_cast<size_t>(k)]++)
          ++bad;
        else
          ++got;
        return got == expected;
      });
      th.join();
      // Work the watchers still do after the last report gets into the CPU figure.
      sleepNs(100 * kMs);
      int64_t cpu = groupCpuNs(b.overseer.pid()) - cpu0;
      int64_t pss = 0;
      // The overseer is in the CPU figure but not in the memory one, which covers the watchers
      // alone. A negative pssKb counts as 0 so that it can't lower the sum.
      for (pid_t p : groupMembers(b.overseer.pid()))
        if (p != b.overseer.pid()) pss += std::max<int64_t>(0, pssKb(p));
      std::string result = "ok";
      if (!mw.ok || bad > 0 || got != expected)
        result = "FAILED: " + std::to_string(got) + " of " + std::to_string(expected) + " reports, " +
                 std::to_string(bad) + " wrong";
      double per = addRow("ours", cpu, mw.lines, pss, result);
      if (result == "ok") {
        b.fig.manyOursNsPerLine = per;
        b.fig.manyOursPssPerFile = static_cast<double>(pss) / static_cast<double>(files);
        b.fig.manyFiles = files;
        b.fig.manyActive = active;
      }
    } else {
      t.note("ours: not run: " + why);
    }
    progress("many: ours, removing the files");
    for (const auto& f : paths) unwatchFile(b, f);
  }
  // The pipelines: one per file, then one tail of all into one grep.
  for (int one = 0; one < 2; ++one) {
    progress("many: %s", one ? "one tail -F of all into one grep" : "a tail | grep per file");
    std::vector<std::string> paths;
    for (size_t i = 1; i <= files; ++i) {
      paths.push_back(fileName(b.dir, "piped", i));
      createEmpty(paths.back());
    }
    std::vector<std::unique_ptr<Pipeline>> pipes;
    bool ok = true;
    if (one) {
      pipes.push_back(std::make_unique<Pipeline>());
      ok = pipes.back()->start(paths, {s});
    } else {
      for (size_t i = 0; i < files && ok; ++i) {
        pipes.push_back(std::make_unique<Pipeline>());
        ok = pipes.back()->start(paths[i], {s});
      }
    }
    // readers[i] reads pipes[i], and with one pipeline there is only index 0.
    std::vector<std::unique_ptr<LineReader>> readers;
    for (const auto& p : pipes) readers.push_back(std::make_unique<LineReader>(p->out()));
    // Probed: the first and last file for the one tail, each file's own.
    for (size_t i = 0; i < pipes.size() && ok; ++i) {
      if (one) {
        ok = probePipe(*readers[0], paths.front(), s, why) && probePipe(*readers[0], paths.back(), s, why);
      } else {
        ok = probePipe(*readers[i], paths[i], s, why);
      }
    }
    const char* who = one ? "one tail -F | grep" : "tail | grep per file";
    if (!ok) {
      t.note(std::string(who) + ": not run: " + (why.empty() ? "cannot start" : why));
    } else {
      sleepNs(200 * kMs);
      // No min is needed here: paths holds all the files, and active is a tenth of them.
      std::vector<std::string> act(paths.begin(), paths.begin() + static_cast<long>(active));
      // Sums CPU time since each process started, so the cost of the writing is the difference of
      // two calls. Both must come while the pipelines still run.
      auto cpuAll = [&] {
        int64_t c = 0;
        for (const auto& p : pipes) c += sampleProc(p->tail()).cpuNs + sampleProc(p->grep()).cpuNs;
        return c;
      };
      int64_t cpu0 = cpuAll();
      ManyWriter mw;
      size_t got = 0, bad = 0;
      std::thread th([&] { mw.run(act, s, secs); });
      // The one grep's output is read as it comes; a pipeline per file
      // holds its tenth of the lines in its pipe until after.
      int64_t deadline = nowNs() + static_cast<int64_t>(secs) * kSec + 30 * kSec;
      // These lines carry no path or line number to check, so each is judged by its length, its
      // start and the string in it.
      auto take = [&](std::string_view l) {
        if (l.size() == kLineBytes && l.substr(0, 5) == "many " && l.find(s) != std::string_view::npos)
          ++got;
        else
          ++bad;
      };
      if (one) {
        readers[0]->until(deadline, [&](std::string_view l) {
          take(l);
          return got == expected;
        });
        th.join();
      } else {
        // Reading only now assumes that a file's matches fit in its pipe: secs * 10 lines of
        // kLineBytes. Beyond that grep would block until the reading starts.
        th.join();
        for (size_t i = 0; i < active; ++i) {
          // got runs on over all the files, so each reader's goal is the total so far plus its own
          // share. With 10 seconds the first stops at 100 and the second at 200.
          size_t want = got + static_cast<size_t>(secs) * 10;
          readers[i]->until(deadline, [&](std::string_view l) {
            take(l);
            return got == want;
          });
        }
      }
      int64_t cpu = cpuAll() - cpu0;
      int64_t pss = 0;
      for (const auto& p : pipes) pss += std::max<int64_t>(0, pssKb(p->tail())) + std::max<int64_t>(0, pssKb(p->grep()));
      std::string result = "ok";
      if (!mw.ok || bad > 0 || got != expected)
        result = "FAILED: " + std::to_string(got) + " of " + std::to_string(expected) + " lines, " +
                 std::to_string(bad) + " wrong";
      double per = addRow(who, cpu, mw.lines, pss, result);
      if (result == "ok") (one ? b.fig.manyOneNsPerLine : b.fig.manyPipesNsPerLine) = per;
    }
    // The pipelines go first, so that no tail -F is left following names that vanish.
    pipes.clear();
    for (const auto& f : paths) unlink(f.c_str());
  }
  t.note("Every tenth line holds the watched string; each must be reported once. CPU: of every "
         "watcher and the overseer (or every tail and grep) over the writing, from "
         "/proc/PID/schedstat; PSS: smaps_rollup after it, summed. Files limited by "
         "max_user_instances less what is in use.");
  b.tables.push_back(t);
}
