// The printer section: match lines through the real printer window as
// fast as they go, without actions and with --exec (an action that takes
// a second, so that the jobs stay busy and the queue full, and one that
// ends at once), in an instance directory of its own (VIGILOG_DIR), so
// that the benchmark's own printer stand-in never meets it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "fixed_path.h"
#include "helpers.h"
#include "system.h"

using namespace bench;

namespace {

const std::string kDir = "/tmp/vigilog-bench-printer";

// One run: lines written to the printer's FIFO as fast as it takes them;
// the time until its window showed the last.  -1 on a failure (why).
double windowSeconds(const Bench& b, const std::vector<std::string>& options,
                     const std::string& lines, std::string& why) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) == -1) {
    why = "pipe";
    return -1;
  }
  std::vector<std::string> argv = {"/usr/bin/env", "VIGILOG_DIR=" + kDir,
                                   b.opt.binDir + "/printer"};
  argv.insert(argv.end(), options.begin(), options.end());
  testsys::Session s(argv, b.opt.binDir, testsys::Stdio{-1, out[1], -1});
  close(out[1]);
  std::string fifo = kDir + "/mon_pipe_printer";
  int fd = -1;
  testsys::waitFor(
      [&] {
        fd = openOrCreateFifo(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd != -1;
      },
      testsys::Millis(5000));
  if (fd == -1) {
    close(out[0]);
    why = "no printer read " + fifo;
    return -1;
  }
  fcntl(fd, F_SETFL, 0);  // blocking: the writer goes at the printer's pace
  int64_t start = nowNs();
  bool wrote = true;
  std::thread writer([&] {
    // Whole lines, at most PIPE_BUF bytes a write, as the watchers write.
    for (size_t off = 0; off < lines.size() && wrote;) {
      size_t end = std::min(lines.size(), off + 4096);
      if (end < lines.size()) end = lines.rfind('\n', end - 1) + 1;
      wrote = writeAll(fd, lines.data() + off, end - off);
      off = end;
    }
    close(fd);
  });
  size_t seen = 0;
  char buf[65536];
  int64_t deadline = start + 120 * kSec;
  while (seen < lines.size() && nowNs() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen += static_cast<size_t>(n);
  }
  int64_t end = nowNs();
  writer.join();
  s.killGroup(SIGTERM);
  int st;
  s.wait(&st, testsys::Millis(10000));
  close(out[0]);
  if (!wrote || seen != lines.size()) {
    why = "the window showed " + std::to_string(seen) + " of " + std::to_string(lines.size()) +
          " bytes";
    return -1;
  }
  return static_cast<double>(end - start) / 1e9;
}

}  // namespace

void printerSection(Bench& b) {
  size_t count = std::max<size_t>(b.opt.lines / 10, 1000);
  Table t("The printer window: " + std::to_string(count) +
          " match lines through it as fast as it takes them, median of " +
          std::to_string(b.opt.repeat));
  t.header({"printer", "lines/s", "against no --exec"});
  mkdir(kDir.c_str(), 0700);
  std::string lines;
  for (size_t n = 1; n <= count; ++n)
    lines += "/var/log/app.log: " + std::to_string(100000 + n) + " [erro]\n";
  struct Config {
    const char* name;
    std::vector<std::string> options;
  } const configs[] = {
      {"no --exec", {}},
      {"--exec 'sleep 1' (the queue full)", {"--exec", "sleep 1"}},
      {"--exec true", {"--exec", "true"}},
  };
  double alone = -1;
  for (const auto& c : configs) {
    progress("printer: %s", c.name);
    std::vector<double> secs;
    std::string why;
    for (int r = 0; r < b.opt.repeat; ++r) {
      double s = windowSeconds(b, c.options, lines, why);
      if (s < 0) break;
      secs.push_back(s);
    }
    if (secs.size() != static_cast<size_t>(b.opt.repeat)) {
      t.row({c.name, "FAILED: " + why, ""});
      continue;
    }
    double rate = static_cast<double>(count) / median(secs);
    if (alone < 0) alone = rate;
    t.row({c.name, fixed(rate, 0), ratio(rate, alone)});
  }
  t.note(
      "The real printer in an instance directory of its own, its output on a pipe read by the "
      "benchmark; writes of whole lines, up to 4 KiB each. With --exec every line is a match "
      "record; the default --jobs 4 and a queue of 256: the rest are dropped and said on "
      "standard error, never lost from the window.");
  b.tables.push_back(t);
}
