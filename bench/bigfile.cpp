// The bigfile section: add-file of a big existing file, until the watcher
// reports the first line appended after it, against wc -l on the file.
#include <fcntl.h>
#include <unistd.h>

#include "answers.h"
#include "helpers.h"
#include "pipeline.h"

using namespace bench;

void bigFileSection(Bench& b) {
  Table t("add-file of an existing " + std::to_string(b.opt.bigMb) +
          " MB file: until the watcher is ready");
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
      int64_t probes = 0, at = 0, number = 0, watched = nowNs();
      bool seen = false;
      int64_t deadline = nowNs() + 60 * kSec;
      while (!seen && nowNs() < deadline) {
        appendText(path, probeLine(s, static_cast<size_t>(++probes)));
        seen = b.printer.lines().until(nowNs() + kMs, [&](std::string_view l) {
          std::string_view got;
          return parseMatchLine(l, path, number, got) && got == s;
        });
        at = b.printer.lines().lastReadNs();
      }
      progress("  watched after %.3f s, ready after %.3f s, %lld probes",
               static_cast<double>(watched - t0) / kSec, static_cast<double>(at - t0) / kSec,
               static_cast<long long>(probes));
      if (!seen)
        result = "FAILED: no probe reported";
      else if (number <= lines || number > lines + probes)
        result = "FAILED: probe reported as line " + std::to_string(number) + " after " +
                 std::to_string(lines) + " lines";
      else
        secs = static_cast<double>(at - t0) / kSec;
      // Later probes may still come: the watcher goes, and they with it.
      expect(b, CMD_REMOVE_FILE, {path}, answers::FILE_REMOVED, why);
      sleepNs(50 * kMs);
      b.printer.drain();
      // The probes go too: the next run sees the same file.
      if (truncate(path.c_str(), static_cast<off_t>(chunks * w.data.size())) != 0)
        result = "FAILED: truncate";
    }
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
