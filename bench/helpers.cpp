// What the sections share: progress on standard error, files, statistics,
// and the requests that watch and probe a file.
#include "helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "answers.h"
#include "pipeline.h"
#include "procstat.h"

namespace bench {

// Gives the sections their common tools and brings up the system they measure. Bench::system opens
// the printer, starts the overseer and connects to it; requests then go through expect, which
// compares each answer with the wanted text. The probe functions append numbered lines until one
// comes back, which shows that a follower has caught up with the file. They and the sections read
// match lines from the same printer reader.
void progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// ---- files ----------------------------------------------------------------

bool createEmpty(const std::string& path) {
  // Unlinking first gives the path a new file; a process that still has the old one open keeps the
  // old one.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) return false;
  close(fd);
  return true;
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is retried; any other error, or a write of 0 bytes, gives false with part of the data
// possibly written.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) {
      if (w == -1 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Without O_CREAT, a missing file is a failure and is not made anew.
bool appendText(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd == -1) return false;
  bool ok = writeAll(fd, text.data(), text.size());
  close(fd);
  return ok;
}

// ---- statistics -----------------------------------------------------------

double median(std::vector<double> v) {
  // -1 stands for no samples. With an even count the upper middle value is taken: 1, 2, 3, 4 gives
  // 3.
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank without interpolating: for 100 samples and p = 0.99, 0.99 * 99 +
  // 0.5 = 98.51, so index 98, the second largest.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int64_t groupCpuNs(pid_t pgid) {
  int64_t sum = 0;
  for (pid_t p : groupMembers(pgid)) sum += sampleProc(p).cpuNs;
  return sum;
}

// ---- the system -------------------------------------------------------------

bool expect(Bench& b, uint8_t code, std::initializer_list<std::string_view> args,
            const std::string& want, std::string& why) {
  std::optional<std::string> a = b.interp.ask(code, args);
  if (a && *a == want) return true;
  why = "request " + std::to_string(code) + " answered \"" + (a ? *a : "(nothing)") + "\"";
  while (!why.empty() && why[why.size() - 2] == '\n') why.erase(why.size() - 2, 1);
  return false;
}

// The file goes first because the string requests name it. A refused string ends the loop, leaving
// the file and the earlier strings added.
bool watchFile(Bench& b, const std::string& path, const std::vector<std::string>& strings,
               std::string& why) {
  if (!expect(b, CMD_ADD_FILE, {path}, answers::FILE_ADDED, why)) return false;
  for (const auto& s : strings)
    if (!expect(b, CMD_ADD_STRING, {path, s}, answers::STRING_ADDED, why)) return false;
  return true;
}

void unwatchFile(Bench& b, const std::string& path) {
  std::string why;
  expect(b, CMD_REMOVE_FILE, {path}, answers::FILE_REMOVED, why);
  unlink(path.c_str());
}

// Adds to lines without resetting it. A file of 300 bytes grows to 10000; one of 12000 is already
// past the lead, so it grows to 10000 + 2097152 = 2107152.
int64_t padToLead(const std::string& path, int64_t& lines) {
  struct stat st;
  if (stat(path.c_str(), &st) == -1) return -1;
  int64_t target = kLeadBytes;
  if (st.st_size > target)
    target += (st.st_size - kLeadBytes + kLeadRound - 1) / kLeadRound * kLeadRound;
  std::string text;
  for (int64_t left = target - st.st_size; left > 0;) {
    // The last line may be shorter than kLineBytes, so that the size comes out exact.
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(kLineBytes));
    std::string line(static_cast<size_t>(n), 'x');
    if (n > 5) line.replace(0, 5, "lead ");
    line.back() = '\n';
    text += line;
    left -= n;
    ++lines;
  }
  if (!text.empty() && !appendText(path, text)) return -1;
  return target;
}

// Appends probe lines holding s until the watcher of path reports the last
// one: from then on every appended line is scanned.  probes: lines
// appended.
bool probeOurs(Bench& b, const std::string& path, const std::string& s, int64_t& probes,
               std::string& why) {
  int64_t deadline = nowNs() + 10 * kSec;
  probes = 0;
  while (nowNs() < deadline) {
    if (!appendText(path, probeLine(s, static_cast<size_t>(++probes)))) {
      why = "cannot append to " + path;
      return false;
    }
    bool seen =
        b.printer.lines().until(std::min(nowNs() + 20 * kMs, deadline), [&](std::string_view l) {
          int64_t n;
          std::string_view got;
          return parseMatchLine(l, path, n, got) && n == probes && got == s;
        });
    if (seen) return true;
  }
  why = "the watcher of " + path + " never reported a probe line";
  return false;
}

// Numbering continues from the counts in probes, which must equal the lines each file already
// holds. Files reported ready get no more lines. The paths must be distinct, since the size of
// ready is compared with that of files; an empty list succeeds at once.
bool probeAllOurs(Bench& b, const std::vector<std::string>& files, const std::string& s,
                  int64_t timeoutNs, std::map<std::string, int64_t>& probes) {
  std::map<std::string, bool> ready;
  int64_t deadline = nowNs() + timeoutNs;
  while (ready.size() < files.size() && nowNs() < deadline) {
    for (const auto& f : files)
      if (!ready.count(f)) appendText(f, probeLine(s, static_cast<size_t>(++probes[f])));
    b.printer.lines().until(nowNs() + 50 * kMs, [&](std::string_view l) {
      // The path is taken up to the first ": ", so a watched path must not contain that sequence.
      size_t colon = l.find(": ");
      if (colon == std::string_view::npos) return false;
      std::string f(l.substr(0, colon));
      int64_t n;
      std::string_view got;
      if (probes.count(f) && parseMatchLine(l, f, n, got) && n == probes[f]) ready[f] = true;
      return ready.size() == files.size();
    });
  }
  return ready.size() == files.size();
}

// The same for a pipeline, whose output is the line itself.
bool probePipe(LineReader& r, const std::string& path, const std::string& s, std::string& why) {
  // A pipeline reports no line numbers, so the whole text is compared; the changing n tells the
  // latest probe from earlier ones.
  int64_t deadline = nowNs() + 10 * kSec;
  for (size_t n = 1; nowNs() < deadline; ++n) {
    std::string line = probeLine(s, n);
    if (!appendText(path, line)) {
      why = "cannot append to " + path;
      return false;
    }
    if (r.until(std::min(nowNs() + 20 * kMs, deadline),
                [&](std::string_view l) { return l == line; }))
      return true;
  }
  why = "tail | grep never showed a probe line";
  return false;
}

}  // namespace bench

using namespace bench;

Bench::~Bench() {
  // The shutdown request is sent without waiting for an answer; stop follows in any case.
  if (started_ && interp.connected()) interp.send(std::string(1, static_cast<char>(CMD_SHUTDOWN)));
  overseer.stop();
}

bool Bench::system(std::string& why) {
  if (started_) return true;
  started_ = true;
  // The result is ignored, as the directory may exist already. It has to be there before the
  // overseer starts, whose error file lies in it.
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
