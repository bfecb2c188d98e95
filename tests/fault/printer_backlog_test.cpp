// printer -n on a fallback file that holds a line of 1 GiB: no line feed at
// all, or one huge line among the last lines and an unfinished line after
// them.  The printer shows the lines with the huge one cut and marked,
// with little memory (its peak, VmHWM, is looked at once the backlog is
// shown), and follows on from where the file ended: nothing lost, nothing
// shown twice.
//
// The huge line is real bytes at its start and a hole after them (the
// file is sparse, so the test's /tmp, a tmpfs, holds only those bytes):
// what is shown of it is the real bytes, and the hole's NUL bytes are read
// like any others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "fault_support.h"
#include "fd.h"
#include "fixed_path.h"
#include "paths.h"

namespace fault {
namespace {

constexpr off_t kHuge = off_t{1} << 30;  // the huge line's bytes
constexpr size_t kCap = 4096;            // what the printer shows of a line at most
const std::string kMark = "\\[...]";     // and what follows a line it cut
constexpr long kPeakKb = 64 * 1024;      // the printer's memory at its peak, at most

// The printer's output, read from a pipe: its first bytes kept, all
// counted (so that a printer that shows the whole huge line costs the
// test no memory).
struct Output {
  int fd = -1;
  std::string kept;
  size_t total = 0;
  bool ended = false;  // end of file: the printer has gone

  // Reads until total reaches want, end of file, or timeout.
  void readUpTo(size_t want, Millis timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (total < want && !ended) {
      auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        ended = n == 0;
        if (n == 0) return;
        continue;
      }
      total += static_cast<size_t>(n);
      if (kept.size() < (1u << 16)) kept.append(buf, static_cast<size_t>(n));
    }
  }
};

// text for a message: a run of more than 8 of one byte as the byte and its
// count ("<x*4096>"), NUL and line feed as \0 and \n.
std::string runs(const std::string& text) {
  std::string r;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && text[j] == text[i]) ++j;
    std::string c = text[i] == '\0' ? "\\0" : text[i] == '\n' ? "\\n" : std::string(1, text[i]);
    if (j - i > 8) {
      r += "<" + c + "*" + std::to_string(j - i) + ">";
    } else {
      for (size_t k = i; k < j; ++k) r += c;
    }
    i = j;
  }
  return r;
}

long vmHwmKb(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST(PrinterBacklog, AHugeLineIsShownCutInLittleMemory) {
  const std::string head(2 * kCap, 'x');  // the huge line's real bytes
  const std::string cut = std::string(kCap, 'x') + kMark + "\n";
  struct Case {
    const char* what;
    std::string before;  // the lines before the huge one
    std::string after;   // what follows it, up to the file's end
    std::string later;   // appended once the printer shows the backlog
    std::string want;    // all that the printer shows
  } cases[] = {
      {"no line feed at all", "", "", "\nnext\n", cut + "next\n"},
      {"among the last lines, an unfinished line after them",
       "/v:     1 [a]\n/v:     2 [a]\n/v:     3 [a]\n", "\n/v:     4 [a]\nunfinished",
       " end\n/v:     5 [a]\n",
       "/v:     2 [a]\n/v:     3 [a]\n" + cut + "/v:     4 [a]\nunfinished end\n/v:     5 [a]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Fd file(open(FILE_PRINTER, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_NE(file.get(), -1);
      std::string start = c.before + head;
      ASSERT_EQ(write(file.get(), start.data(), start.size()), static_cast<ssize_t>(start.size()));
      off_t end = static_cast<off_t>(c.before.size()) + kHuge;
      ASSERT_EQ(ftruncate(file.get(), end), 0);  // the hole
      ASSERT_EQ(pwrite(file.get(), c.after.data(), c.after.size(), end),
                static_cast<ssize_t>(c.after.size()));
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    Output out;
    out.fd = readEnd.get();
    Session p({binDir() + "/printer", "-n", "4"}, binDir(), Stdio{-1, writeEnd.get(), -1});
    writeEnd.reset();
    // The FIFO is opened once the backlog has been shown.
    ASSERT_TRUE(printerListening(nullptr, 20000ms));
    long peak = vmHwmKb(p.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakKb) << "the printer held the huge line";
    appendFile(FILE_PRINTER, c.later);
    out.readUpTo(c.want.size(), 20000ms);
    p.killGroup(SIGTERM);
    int st = -1;
    EXPECT_TRUE(p.wait(&st, 10000ms));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    out.readUpTo(SIZE_MAX, 10000ms);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.total, c.want.size());
    EXPECT_TRUE(out.kept == c.want) << runs(out.kept) << "\n  wanted " << runs(c.want);
    unlink(FILE_PRINTER);
  }
}

}  // namespace
}  // namespace fault
