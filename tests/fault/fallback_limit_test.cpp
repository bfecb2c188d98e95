// The fallback file at its size limit, written by several watchers at
// once: while no interpreter is connected, eight watchers write their
// match lines to FILE_PRINTER as fast as lines come, around the moment it
// passes the limit.  It is set aside once, as FILE_PRINTER.1, no larger
// than the limit, and a new file begun: every match line lies in one of
// the two files, once and whole, each watcher's in order, and nothing of
// the file set aside was truncated.  A real printer window that follows
// the fallback file meanwhile shows every line once, across the change of
// file.  And a limit the overseer cannot take is refused at its start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

constexpr size_t kLimit = 64 * 1024;
constexpr int kFiles = 8;
// Enough lines for about one and a half limits of match lines: the file is
// set aside once, and the new one stays below the limit.
constexpr int kLinesEach = 480;

std::string older() { return std::string(FILE_PRINTER) + ".1"; }

TEST(FallbackLimit, SeveralWatchersSetTheFileAsideOnceLosingNoLine) {
  unlink(FILE_PRINTER);
  unlink(older().c_str());
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back("/tmp/limit-" + std::to_string(i) + ".log");
    writeFile(files.back(), "");
  }
  Printer stand;  // a reader of PIPE_PRINTER, so the watchers begin
  ASSERT_TRUE(stand.open());
  OverseerStart how;
  how.argv.insert(how.argv.end(), {"--fallback-limit", std::to_string(kLimit)});
  Overseer ov(how);
  std::vector<pid_t> watchers;
  {
    Interp in;
    ASSERT_TRUE(in.connect());
    for (const auto& f : files) {
      ASSERT_TRUE(addFile(in, f));
      ASSERT_TRUE(addString(in, f, "x"));
    }
    for (const auto& [path, pid] : watcherPids(in.status().value_or(""))) watchers.push_back(pid);
    ASSERT_EQ(watchers.size(), files.size());
  }
  for (pid_t w : watchers) ASSERT_TRUE(waitOutput(w, FILE_PRINTER));
  // A printer window of the user's, following the fallback file.
  sPipe shown;
  Session window({binDir() + "/printer"}, binDir(), Stdio{-1, shown.w, shown.w});
  shown.closeWrite();
  std::string windowText;
  // It follows from the end: the lines begin once it holds the file.
  ASSERT_TRUE(waitFor(
      [&] {
        for (int fd = 3; fd < 64; ++fd)
          if (fdTarget(window.pid(), fd) == FILE_PRINTER) return true;
        return false;
      },
      10000ms));

  std::string want;
  for (const auto& f : files)
    for (int n = 1; n <= kLinesEach; ++n) want += matchLine(f, n, "x");
  ASSERT_GT(want.size(), kLimit + kLimit / 4);
  ASSERT_LT(want.size(), 2 * kLimit - 4096);
  {
    std::vector<std::unique_ptr<ScopedThread>> writers;
    for (const auto& f : files)
      writers.push_back(std::make_unique<ScopedThread>([f] {
        for (int n = 1; n <= kLinesEach; ++n) appendFile(f, "x " + std::to_string(n) + "\n");
      }));
  }
  // The file set aside first, then the file: read in that order, a line
  // is never counted twice (the file is set aside once).
  auto both = [] {
    std::string t = slurp(older());
    return t + slurp(FILE_PRINTER);
  };
  EXPECT_TRUE(waitFor([&] { return both().size() >= want.size(); }, 30000ms))
      << both().size() << " of " << want.size();

  std::string old = slurp(older()), now = slurp(FILE_PRINTER);
  LineDiff d = compareLines(want, old + now);
  EXPECT_EQ(d.lost, 0u) << "set aside " << old.size() << ", new " << now.size() << ", of "
                        << want.size();
  EXPECT_EQ(d.repeated, 0u);
  EXPECT_EQ(d.unexpected, 0u);
  size_t tornOld = 0, tornNow = 0;
  splitLines(old, &tornOld);
  splitLines(now, &tornNow);
  EXPECT_EQ(tornOld, 0u) << "a line cut at the end of the file set aside";
  EXPECT_EQ(tornNow, 0u);
  // Set aside once: as large as the limit allows, and no larger.
  EXPECT_LE(old.size(), kLimit);
  EXPECT_GT(old.size(), kLimit - 4096);
  EXPECT_LT(now.size(), kLimit);
  // Each watcher's lines in their order, across the two files.
  for (const auto& f : files) EXPECT_TRUE(linesOf(old + now, f) == linesOf(want, f)) << f;

  EXPECT_TRUE(readUntil(
      shown.r, windowText, [&](const std::string& t) { return t.size() >= want.size(); }, 10000ms));
  d = compareLines(want, windowText);
  EXPECT_EQ(d.lost, 0u) << "the printer window";
  EXPECT_EQ(d.repeated, 0u) << "the printer window";
  EXPECT_EQ(d.unexpected, 0u) << "the printer window";
}

TEST(FallbackLimit, AWrongLimitIsRefusedAtStart) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // VIGILOG_FALLBACK_LIMIT, or none
  } cases[] = {
      {{"--fallback-limit", "lots"}, nullptr},
      {{"--fallback-limit", "-1"}, nullptr},
      {{"--fallback-limit"}, nullptr},
      {{}, "64 MiB"},
  };
  for (const auto& c : cases) {
    OverseerStart how;
    if (c.env != nullptr)
      how.argv.insert(how.argv.begin(),
                      {"/usr/bin/env", std::string("VIGILOG_FALLBACK_LIMIT=") + c.env});
    how.argv.insert(how.argv.end(), c.args.begin(), c.args.end());
    Overseer ov(how);
    int st = ov.exitStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 2);
    EXPECT_NE(ov.stderrText().find("não é um tamanho em bytes"), std::string::npos)
        << ov.stderrText();
  }
}

}  // namespace
}  // namespace fault
