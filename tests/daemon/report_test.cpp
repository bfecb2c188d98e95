// The recent-occurrence report, against the real daemon: the block byte
// for byte, numbered as the watch loop numbers the same lines.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "daemon_fixture.h"
#include "fixed_path.h"
#include "paths.h"

namespace testsys {
namespace {

const std::string kNone = "Não houve ocorrências.\n";

class Report : public DaemonTest {
 protected:
  // A watcher on two old lines, x watched, and three lines appended.
  void startWithLines() {
    start("old 1\nold 2\n");
    ASSERT_TRUE(w->add("x"));
    appendFile(file, "x a\ny\nx b\n");
    expectPrinted(loopLines());
    printer.clear();
  }
  std::string loopLines() const { return ml(3, "x") + ml(5, "x"); }
  std::string block(const std::string& text, const std::string& lines) const {
    return reportHeader(text, file) + (lines.empty() ? kNone : lines) + "\n\n";
  }
};

// On two old lines, x watched and "x a", "y", "x b" appended: the block of
// each text holds the lines that the loop numbered, matched by the text,
// since the starting record; a watched text and an unwatched one alike.
TEST_F(Report, TheBlockListsTheTextsLinesAsTheLoopNumberedThem) {
  struct Case {
    const char* what;
    std::string text;
    std::string lines;  // its match lines, for the text
  };
  const std::vector<Case> cases = {
      {"a watched text", "x", ml(3, "x") + ml(5, "x")},
      {"an unwatched text", "y", ml(4, "y")},
      {"the empty text: every line since the starting record", "",
       ml(3, "") + ml(4, "") + ml(5, "")},
      {"no match: only in lines from before the first pass", "old", ""},
      {"a trailing line feed is kept and never found", "x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    startWithLines();
    ASSERT_TRUE(w->report(c.text));
    expectPrinted(block(c.text, c.lines));
    w.reset();
    printer.close();
    printer.clear();
  }
}

TEST_F(Report, ARequestBeforeTheFirstPassWritesNothing) {
  start("x\n");
  ASSERT_TRUE(w->report("x"));
  expectPrinted("");
}

TEST_F(Report, TheBlockGoesToTheFallbackFileWhileTheInterpreterIsAway) {
  startWithLines();
  w->broadcast(SIGFPE);
  ASSERT_TRUE(w->waitOutput(FILE_PRINTER));
  ASSERT_TRUE(w->report("x"));
  EXPECT_TRUE(
      testsys::waitFor([&] { return slurp(FILE_PRINTER) == block("x", loopLines()); }, 5000ms))
      << slurp(FILE_PRINTER);
  expectPrinted("");
}

// The report reads the files the watcher holds, never the path: whatever
// the path names by the time of the request, the held file's lines come
// with their own numbers; a file that took the path's place follows, its
// lines numbered from 1.
TEST_F(Report, ItReadsTheHeldFilesWhateverThePathNamesNow) {
  const std::string other = "/tmp/other.log";
  const std::string otherLines = "x other 1\nx other 2\nx other 3\nx other 4\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;  // at the watched path
    bool followed;  // the path names a regular file, which the watcher follows
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& f) { unlink(f.c_str()); }, false},
      {"a FIFO", [](const std::string& f) { unlink(f.c_str()), mkfifo(f.c_str(), 0600); }, false},
      {"a symbolic link to another file",
       [&](const std::string& f) { unlink(f.c_str()), symlink(other.c_str(), f.c_str()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    writeFile(other, otherLines);
    printer.clear();
    startWithLines();
    c.plant(file);
    ASSERT_TRUE(w->report("x"));
    std::string newLines =
        c.followed ? ml(1, "x") + ml(2, "x") + ml(3, "x") + ml(4, "x") : std::string();
    std::string want = block("x", loopLines() + newLines);
    ASSERT_TRUE(printer.waitFor(
        [&](const std::string& t) { return t.size() >= want.size() + newLines.size(); }, 10000ms))
        << printer.text();
    ASSERT_TRUE(w->sync());
    printer.settle(50ms);
    std::string got = printer.text();
    size_t at = got.find(want);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.erase(at, want.size()), newLines);
    w.reset();
    printer.close();
  }
}

// Lines of one kind out of text that may interleave, whole lines, with
// another process's output.
std::string linesEndingIn(const std::string& text, const std::string& tail) {
  std::string r;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) break;
    std::string line = text.substr(at, lf + 1 - at);
    if (line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      r += line;
    at = lf + 1;
  }
  return r;
}

// A report asked for while the loop is writing match lines (its printer
// window not reading): both the loop's lines and the block arrive whole,
// once each.
TEST_F(Report, ARequestWhileTheLoopWritesMatchLinesRepeatsAndDropsNothing) {
  start("", false);
  int reader = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
  ASSERT_NE(reader, -1);
  ASSERT_TRUE(w->waitOutput(PIPE_PRINTER));
  ASSERT_TRUE(w->add("x"));
  const int total = 40000;
  std::string lines, wantLoop, wantBlock;
  for (int i = 1; i <= total; ++i) {
    bool y = i % 10 == 0;
    lines += "x " + std::string(y ? "y " : "") + std::to_string(i) + "\n";
    wantLoop += ml(i, "x");
    if (y) wantBlock += ml(i, "y");
  }
  appendFile(file, lines);
  int avail = 0;
  ASSERT_TRUE(testsys::waitFor(
      [&] { return ioctl(reader, FIONREAD, &avail) == 0 && avail >= 65536 - 64; }, 5000ms));
  ASSERT_TRUE(w->report("y"));
  std::string got;
  readUntil(
      reader, got,
      [&](const std::string& t) {
        return linesEndingIn(t, " [x]\n").size() >= wantLoop.size() &&
               t.find(wantBlock.substr(wantBlock.size() - 30) + "\n\n") != std::string::npos;
      },
      20000ms);
  readUntil(
      reader, got, [](const std::string&) { return false; }, 300ms);
  close(reader);
  EXPECT_TRUE(linesEndingIn(got, " [x]\n") == wantLoop);
  EXPECT_TRUE(linesEndingIn(got, " [y]\n") == wantBlock);
  EXPECT_EQ(count(got, reportHeader("y", file)), 1u);
  EXPECT_EQ(got.size(), wantLoop.size() + reportHeader("y", file).size() + wantBlock.size() + 2);
}

// A long block whose printer windows go away in the middle of it: the
// block arrives whole and once, in the FIFO it began in.
TEST_F(Report, ABlockSurvivesPrinterWindowsThatComeAndGo) {
  startWithLines();
  std::string lines, want;
  for (int i = 6; i < 20006; ++i) lines += "z\n";
  appendFile(file, lines);
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(w->sync());
  for (int i = 3; i < 20006; ++i) want += ml(i, "");
  want = block("", want);
  printer.close();
  ASSERT_TRUE(w->report(""));
  std::string got;
  for (int round = 0; round < 20; ++round) {
    int fd = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    char buf[5000];
    ssize_t n = -1;
    testsys::waitFor(
        [&] {
          n = read(fd, buf, 1 + round * 251 % sizeof buf);
          return n > 0;
        },
        2000ms);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
  }
  ASSERT_TRUE(printer.open());
  printer.waitFor([&](const std::string& t) { return got.size() + t.size() >= want.size(); },
                  20000ms);
  printer.settle(100ms);
  EXPECT_TRUE(got + printer.text() == want);
}

}  // namespace
}  // namespace testsys
