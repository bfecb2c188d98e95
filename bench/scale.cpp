// The scale section: watched files added up to each count, each probed
// and given a burst; then the memory per watched file and the round trip
// of the overseer's requests, against as many tail | grep pipelines.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "answers.h"
#include "helpers.h"
#include "pipeline.h"
#include "procstat.h"

using namespace bench;

namespace {

const std::string kScaleString = "scaleMark7";
constexpr size_t kBurstBytes = 512 * 1024;

// Beyond this many files added at once, each gets a shorter burst, so
// that the files fit in memory beside the watchers (10,000 of 512 KiB
// would be 5 GB of tmpfs).
constexpr size_t kFullBurstFiles = 1000;
constexpr size_t kShortBurstBytes = 64 * 1024;
size_t burstBytes(size_t files) { return files > kFullBurstFiles ? kShortBurstBytes : kBurstBytes; }
// The pipelines stop at this many: two processes each, and 20,000 more
// processes would crowd a shared machine's process table.
constexpr size_t kMostPipes = 1000;

// Lines of a burst: a filler line, and the matching last one.
std::string burstOf(size_t bytes, const std::string& s) {
  std::string filler = "scale filler line with nothing watched in it";
  filler.resize(kLineBytes - 1, '.');
  filler += '\n';
  std::string b;
  while (b.size() + kLineBytes < bytes) b += filler;
  std::string last = "scale last line " + s + " ";
  last.resize(kLineBytes - 1, '.');
  return b + last + '\n';
}

// Files go kFilesPerDir to a directory: every watcher watches its file's
// directory, and each entry made there wakes every watcher of it, so that
// 10,000 files in one directory would make the adding of each cost as
// much as the files already there.
constexpr size_t kFilesPerDir = 100;

std::string scaleFile(const Bench& b, const char* stem, size_t i) {
  char dir[64], name[64];
  std::snprintf(dir, sizeof dir, "/%s-%03zu", stem, (i - 1) / kFilesPerDir);
  std::snprintf(name, sizeof name, "/%s-%05zu.log", stem, i);
  mkdir((b.dir + dir).c_str(), 0755);
  return b.dir + dir + name;
}

struct Rtt {
  std::vector<double> registry, handover;  // µs
};

// One row per file count; column 2 (tail|grep) is filled in later.
using Rows = std::map<size_t, std::vector<std::string>>;

// Files watched up to target; added: the new ones; addUs: the add-file
// request's round trip of each (the watcher started in it).
bool addWatched(Bench& b, std::vector<std::string>& files, size_t target,
                std::vector<std::string>& added, std::vector<double>& addUs, std::string& why) {
  while (files.size() < target) {
    std::string path = scaleFile(b, "scale", files.size() + 1);
    if (!createEmpty(path)) return false;
    int64_t t0 = nowNs();
    if (!expect(b, CMD_ADD_FILE, {path}, answers::FILE_ADDED, why)) return false;
    addUs.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
    if (!expect(b, CMD_ADD_STRING, {path, kScaleString}, answers::STRING_ADDED, why)) return false;
    files.push_back(path);
    added.push_back(path);
  }
  return true;
}

// The status listing's time, from the request to its end of file: the
// median of three.
double statusMs(Bench& b, size_t files, std::string& why) {
  std::vector<double> ms;
  for (int i = 0; i < 3; ++i) {
    int64_t t0 = nowNs();
    std::optional<std::string> listing = b.interp.status(std::chrono::milliseconds(60000));
    if (!listing) {
      why = "no status listing";
      return -1;
    }
    ms.push_back(static_cast<double>(nowNs() - t0) / 1e6);
    // Each watched file is named in it.
    if (static_cast<size_t>(std::count(listing->begin(), listing->end(), '\n')) < files) {
      why = "a status listing shorter than the files watched";
      return -1;
    }
  }
  return median(ms);
}

// The new files probed, all at once, then given a burst each, until every
// burst's last line is reported.
bool probeAndBurst(Bench& b, const std::vector<std::string>& added, std::string& why) {
  std::map<std::string, int64_t> probes;  // path: last probe appended
  if (!probeAllOurs(b, added, kScaleString, 30 * kSec, probes)) {
    why = "a watcher never reported its probe";
    return false;
  }
  std::string bytes = burstOf(burstBytes(added.size()), kScaleString);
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
    return false;
  }
  return true;
}

// The round trip of two kinds of request: adding a file already watched
// (the registry searched), adding and removing a string (a hand-over).
Rtt roundTrips(Bench& b, const std::vector<std::string>& files, std::string& why) {
  Rtt rtt;
  for (int i = 0; i < 200; ++i) {
    int64_t t0 = nowNs();
    if (!expect(b, CMD_ADD_FILE, {files.front()}, answers::FILE_ALREADY, why)) break;
    rtt.registry.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  for (int i = 0; i < 100; ++i) {
    int64_t t0 = nowNs();
    if (!expect(b, CMD_ADD_STRING, {files.back(), "rtt"}, answers::STRING_ADDED, why)) break;
    int64_t t1 = nowNs();
    if (!expect(b, CMD_REMOVE_STRING, {files.back(), "rtt"}, answers::STRING_REMOVED, why)) break;
    rtt.handover.push_back(static_cast<double>(t1 - t0) / 1000.0);
    rtt.handover.push_back(static_cast<double>(nowNs() - t1) / 1000.0);
  }
  return rtt;
}

// The memory and round trips with target files watched: its row.
void measureOurs(Bench& b, const std::vector<std::string>& files, size_t target,
                 const std::vector<double>& addUs, Rows& rows, std::string& why) {
  sleepNs(200 * kMs);
  int64_t pss = 0;
  for (pid_t p : groupMembers(b.overseer.pid()))
    if (p != b.overseer.pid()) pss += std::max<int64_t>(0, pssKb(p));
  Rtt rtt = roundTrips(b, files, why);
  double perFile = static_cast<double>(pss) / static_cast<double>(target);
  if (target == 100) b.fig.pssAt100 = perFile;
  double reg = percentile(rtt.registry, 0.5), ho = percentile(rtt.handover, 0.5);
  // The goal is stated at 1000 files.
  if (target <= 1000 && target >= b.fig.rttFiles && reg > 0 && ho > 0) {
    b.fig.rttFiles = target;
    b.fig.rttP50 = std::max(reg, ho);
  }
  double listing = statusMs(b, target, why);
  rows[target] = {std::to_string(target),
                  fixed(perFile, 0),
                  "",
                  std::to_string(pssKb(b.overseer.pid())),
                  addUs.empty() ? "-" : fixed(percentile(addUs, 0.5), 0),
                  listing > 0 ? fixed(listing, 2) : "-",
                  listing > 0 ? fixed(listing * 1000.0 / static_cast<double>(target), 1) : "-",
                  reg > 0 ? fixed(reg, 0) : "-",
                  ho > 0 ? fixed(ho, 0) : "-",
                  ho > 0 ? fixed(percentile(rtt.handover, 0.99), 0) : "-"};
}

// Ours: files added up to each count; each new one probed and given a burst.
void scaleOurs(Bench& b, Table& t, const std::vector<size_t>& counts, Rows& rows) {
  std::vector<std::string> files;
  std::string why;
  bool ok = true;
  for (size_t target : counts) {
    progress("scale: ours, %zu files", target);
    std::vector<std::string> added;
    std::vector<double> addUs;
    ok = addWatched(b, files, target, added, addUs, why) && probeAndBurst(b, added, why);
    if (!ok) break;
    measureOurs(b, files, target, addUs, rows, why);
  }
  if (!ok) t.note("ours: stopped: " + why);
  progress("scale: removing %zu watched files", files.size());
  for (const auto& f : files) unwatchFile(b, f);
}

// The pipelines, likewise: started up to each count, probed, given the
// same burst; their memory goes to column 2 of the rows.
void scalePipes(Bench& b, Table& t, const std::vector<size_t>& counts, Rows& rows) {
  std::vector<std::unique_ptr<Pipeline>> pipes;
  std::vector<std::unique_ptr<LineReader>> readers;
  std::vector<std::string> piped;
  std::string why;
  for (size_t target : counts) {
    if (target > kMostPipes) {
      t.note("tail|grep: not run beyond " + std::to_string(kMostPipes) +
             " files (two processes each).");
      break;
    }
    progress("scale: tail | grep, %zu files", target);
    size_t from = pipes.size();
    while (pipes.size() < target) {
      std::string path = scaleFile(b, "piped", pipes.size() + 1);
      auto p = std::make_unique<Pipeline>();
      if (!createEmpty(path) || !p->start(path, {kScaleString})) break;
      readers.push_back(std::make_unique<LineReader>(p->out()));
      pipes.push_back(std::move(p));
      piped.push_back(path);
    }
    if (pipes.size() < target) {
      t.note("tail|grep: cannot start more than " + std::to_string(pipes.size()));
      break;
    }
    bool probed = true;
    for (size_t i = from; i < pipes.size() && probed; ++i)
      probed = probePipe(*readers[i], piped[i], kScaleString, why);
    if (!probed) {
      t.note("tail|grep: " + why);
      break;
    }
    std::string bytes = burstOf(kBurstBytes, kScaleString);
    std::string lastLine = bytes.substr(bytes.size() - kLineBytes);
    for (size_t i = from; i < pipes.size(); ++i) appendText(piped[i], bytes);
    for (size_t i = from; i < pipes.size(); ++i)
      readers[i]->until(nowNs() + 30 * kSec, [&](std::string_view l) { return l == lastLine; });
    sleepNs(200 * kMs);
    int64_t pss = 0;
    for (const auto& p : pipes)
      pss += std::max<int64_t>(0, pssKb(p->tail())) + std::max<int64_t>(0, pssKb(p->grep()));
    auto& row = rows[target];
    if (row.empty()) row = {std::to_string(target), "-", "", "-", "-", "-", "-", "-", "-", "-"};
    row[2] = fixed(static_cast<double>(pss) / static_cast<double>(target), 0);
  }
  pipes.clear();
  for (const auto& f : piped) unlink(f.c_str());
}

}  // namespace

// What 10,000 watchers need, raised for the section when the benchmark
// may (root): inotify instances (each watcher holds one; the kernel counts
// them per user at every level of user namespaces up to the first, so the
// first one's limit is the one that binds) and the overseer's descriptors
// (a pidfd per watcher).  Put back as they were by the destructor.
class RaisedLimits {
 public:
  RaisedLimits(pid_t overseer, size_t files) {
    int limit = inotifyInstanceLimit();
    int want = static_cast<int>(files) + 1024;
    if (limit > 0 && limit < want && writeLimit(std::to_string(want))) saved_ = limit;
    rlimit r;
    if (prlimit(overseer, RLIMIT_NOFILE, nullptr, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      prlimit(overseer, RLIMIT_NOFILE, &r, nullptr);
    }
  }
  ~RaisedLimits() {
    if (saved_ > 0) writeLimit(std::to_string(saved_));
  }
  RaisedLimits(const RaisedLimits&) = delete;
  RaisedLimits& operator=(const RaisedLimits&) = delete;
  int saved() const { return saved_; }

 private:
  static bool writeLimit(const std::string& v) {
    int fd = open("/proc/sys/fs/inotify/max_user_instances", O_WRONLY | O_CLOEXEC);
    bool ok = fd != -1 && writeAll(fd, v.data(), v.size());
    if (fd != -1) close(fd);
    return ok;
  }
  int saved_ = -1;
};

void scaleSection(Bench& b) {
  Table t("Scale: watched files");
  t.header({"files", "ours PSS/file kB", "tail|grep PSS/file kB", "overseer PSS kB",
            "add-file p50 µs", "status listing ms", "status listing µs/file",
            "registry request p50 µs", "hand-over request p50 µs", "hand-over p99 µs"});
  std::string why;
  if (!b.system(why)) {
    t.note("not run: " + why);
    b.tables.push_back(t);
    return;
  }
  size_t most = b.opt.scale.empty() ? 0 : *std::max_element(b.opt.scale.begin(), b.opt.scale.end());
  RaisedLimits raised(b.overseer.pid(), most);
  int limit = inotifyInstanceLimit();
  int used = inotifyInstancesInUse();
  if (raised.saved() > 0)
    t.note("inotify: max_user_instances raised from " + std::to_string(raised.saved()) + " to " +
           std::to_string(limit) + " for this section (root), and put back after it.");
  // Each watcher (and each tail) holds one inotify instance.
  int room = limit - used - 16;
  std::vector<size_t> counts;
  for (size_t w : b.opt.scale)
    if (static_cast<int>(w) <= room) counts.push_back(w);
  t.note("inotify: max_user_instances " + std::to_string(limit) + ", " + std::to_string(used) +
         " in use by this user before the section (16 kept free): files up to " +
         std::to_string(counts.empty() ? 0 : counts.back()) + ".");
  Rows rows;
  scaleOurs(b, t, counts, rows);
  scalePipes(b, t, counts, rows);
  for (auto& [w, row] : rows) {
    if (row[2].empty()) row[2] = "-";
    t.row(row);
  }
  t.note(
      "Files: 100 to a directory. Each file: one watched string, probed, then a burst of 512 KiB "
      "(64 KiB when more than "
      "1000 files are added at once) whose last line matches, reported before the memory is "
      "read. PSS: the sum over the watchers (over tail and grep) "
      "divided by the files. add-file: the request's round trip for each file added up to the "
      "row's count (the watcher's start in it). Status listing: from CMD_STATUS to the end of "
      "the listing, median of 3. Registry request: adding a file already watched (the "
      "registry searched from its newest entry to the oldest); hand-over request: adding or "
      "removing a string of the newest file.");
  b.tables.push_back(t);
}
