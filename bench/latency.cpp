// The latency section: single matching lines at a steady pace, from the
// write to the viewer's read, for the system, for tail | grep, and for a
// pipe through cat (the floor of this harness).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "helpers.h"
#include "pipeline.h"

using namespace bench;

namespace {

// Waits on r for the line as it was written; it arrived with the read
// that brought it.
auto lineFrom(LineReader& r) {
  return [&r](const std::string& line, size_t, int64_t deadline, int64_t& at) {
    bool ok = r.until(deadline, [&](std::string_view got) { return got == line; });
    at = r.lastReadNs();
    return ok;
  };
}

// A 100-byte line holding s, unique by n.
std::string latencyLine(std::string_view s, size_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "lat %08zu ", n);
  std::string l = head;
  l.append(s);
  l += ' ';
  l.resize(kLineBytes - 1, 'x');
  l += '\n';
  return l;
}

struct Latency {
  std::vector<double> us;
  size_t lost = 0;
  std::string why;
};

// At `at`, writes line i to fd and waits for it with await(line, i,
// deadline, arrived), adding its time or its loss to r; false when it
// cannot be written (said in r).
template <typename Await>
bool measureLine(int fd, Await& await, Latency& r, const std::string& s, size_t i, int64_t at) {
  sleepUntilNs(at);
  std::string line = latencyLine(s, i);
  int64_t t0 = nowNs();
  if (!writeAll(fd, line.data(), line.size())) {
    r.why = "cannot append";
    return false;
  }
  int64_t arrived = 0;
  if (await(line, i, t0 + kSec, arrived))
    r.us.push_back(static_cast<double>(arrived - t0) / 1000.0);
  else
    ++r.lost;
  return true;
}

// Writes one line every period to fd, waiting for each to arrive;
// await(line, i, deadline, arrived) reads until it has, true then.
template <typename Await>
Latency measureLatencyOn(int fd, const std::string& s, int seconds, int rate, Await await) {
  Latency r;
  size_t n = static_cast<size_t>(seconds) * static_cast<size_t>(rate);
  int64_t period = kSec / rate;
  int64_t start = nowNs() + 10 * kMs;
  for (size_t i = 0; i < n; ++i)
    if (!measureLine(fd, await, r, s, i, start + static_cast<int64_t>(i) * period)) break;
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

// Two readers measured in turn, line by line: one line to fdA, waited for
// with awaitA, then, half a period later, one to fdB with awaitB, so that
// the load of the machine falls on both alike.
template <typename AwaitA, typename AwaitB>
void measureLatencyInTurn(int fdA, AwaitA awaitA, Latency& a, int fdB, AwaitB awaitB, Latency& b,
                          const std::string& s, int seconds, int rate) {
  size_t n = static_cast<size_t>(seconds) * static_cast<size_t>(rate);
  int64_t period = kSec / rate;
  int64_t start = nowNs() + 10 * kMs;
  auto one = [&](int fd, auto& await, Latency& r, size_t i, int64_t at) {
    if (r.why.empty()) measureLine(fd, await, r, s, i, at);
  };
  for (size_t i = 0; i < n; ++i) {
    int64_t at = start + static_cast<int64_t>(i) * period;
    one(fdA, awaitA, a, i, at);
    one(fdB, awaitB, b, i, at + period / 2);
  }
}

void latencyRow(Table& t, const char* who, const Latency& l) {
  if (l.us.empty()) {
    t.row({who, "0", "-", "-", "-", std::to_string(l.lost), l.why.empty() ? "FAILED" : l.why});
    return;
  }
  t.row({who, std::to_string(l.us.size()), fixed(percentile(l.us, 0.5), 0),
         fixed(percentile(l.us, 0.99), 0), fixed(*std::max_element(l.us.begin(), l.us.end()), 0),
         std::to_string(l.lost), l.lost == 0 ? "ok" : "FAILED: lines lost"});
}

}  // namespace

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
    // Ours and the inotify floor (one process between the file and the
    // viewer, woken by the file's events, that searches nothing), a line
    // to each in turn.
    progress("latency: ours and tail -n0 -F alone, in turn");
    std::string path = b.dir + "/latency.log";
    std::string tailPath = b.dir + "/latency-tail.log";
    int64_t probes = 0;
    Latency l, lt;
    int out[2] = {-1, -1};
    pid_t tail = -1;
    int fd = -1, tfd = -1;
    if (createEmpty(path) && watchFile(b, path, strings, l.why) &&
        probeOurs(b, path, s, probes, l.why)) {
      if (createEmpty(tailPath) && pipe2(out, O_CLOEXEC) == 0) {
        tail = spawn({"tail", "-n0", "-F", tailPath}, -1, out[1], 0);
        close(out[1]);
        if (tail > 0) fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
      }
      if (tail <= 0) lt.why = "cannot start tail";
    }
    LineReader tr(out[0]);
    if (tail > 0 && probePipe(tr, tailPath, s, lt.why)) {
      fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      tfd = open(tailPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd == -1 || tfd == -1) l.why = lt.why = "cannot open the files";
    }
    if (fd != -1 && tfd != -1) {
      LineReader& r = b.printer.lines();
      measureLatencyInTurn(
          fd,
          [&](const std::string&, size_t i, int64_t deadline, int64_t& at) {
            int64_t want = probes + static_cast<int64_t>(i) + 1;
            bool ok = r.until(deadline, [&](std::string_view line) {
              int64_t n;
              std::string_view got;
              return parseMatchLine(line, path, n, got) && n == want;
            });
            at = r.lastReadNs();
            return ok;
          },
          l, tfd, lineFrom(tr), lt, s, b.opt.latencySeconds, b.opt.latencyRate);
    }
    // Measured only in turn: when one side could not start, neither ran.
    if (l.us.empty() && l.why.empty() && !lt.why.empty()) l.why = "not run: " + lt.why;
    if (fd != -1) close(fd);
    if (tfd != -1) close(tfd);
    if (tail > 0) {
      kill(tail, SIGKILL);
      int st;
      waitpid(tail, &st, 0);
    }
    if (out[0] != -1) close(out[0]);
    latencyRow(t, "ours", l);
    if (!l.us.empty() && l.lost == 0) {
      b.fig.latP50 = percentile(l.us, 0.5);
      b.fig.latP99 = percentile(l.us, 0.99);
    }
    unwatchFile(b, path);
    latencyRow(t, "tail -n0 -F alone (floor)", lt);
    if (!lt.us.empty() && lt.lost == 0) {
      b.fig.latTailP50 = percentile(lt.us, 0.5);
      b.fig.latTailP99 = percentile(lt.us, 0.99);
    }
    unlink(tailPath.c_str());
  }
  {
    progress("latency: tail | grep");
    std::string path = b.dir + "/latency-piped.log";
    Latency l;
    Pipeline p;
    if (createEmpty(path) && p.start(path, strings)) {
      LineReader r(p.out());
      if (probePipe(r, path, s, l.why))
        l = measureLatency(path, s, b.opt.latencySeconds, b.opt.latencyRate, lineFrom(r));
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
    if (pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0) {
      pid_t cat = spawn({"cat"}, in[0], out[1], 0);
      close(in[0]);
      close(out[1]);
      if (cat > 0) {
        fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
        LineReader r(out[0]);
        l = measureLatencyOn(in[1], s, b.opt.latencySeconds, b.opt.latencyRate, lineFrom(r));
      } else {
        l.why = "cannot start cat";
      }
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
  t.note(
      "10 watched strings; each line holds one of them. The time runs from just before the "
      "write to the return of the viewer's read that brought the line. tail -n0 -F alone: the "
      "floor of any inotify-driven reader, one process between the file and the viewer and no "
      "search, measured in turn with ours, a line to each (half a period apart); the pipe "
      "through cat: the floor of this harness.");
  b.tables.push_back(t);
}
