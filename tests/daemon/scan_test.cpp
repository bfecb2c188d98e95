// The watcher's scanning of appended lines, against the real daemon: every
// complete line once, whole, under its true number.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <variant>
#include <vector>

#include "daemon_fixture.h"
#include "paths.h"

namespace testsys {
namespace {

// One thing the test does to the watcher or its file.
struct Act {
  // Sync stands between two changes so that the watcher takes in the first before the second is
  // made. Without it, "a" and "bc\n" could reach it as one append and the split would go untested.
  enum Kind { Add, Remove, Append, Cut, Overwrite, Sync } kind;
  std::string text;  // the string, or the bytes written
  off_t at = 0;      // Cut: the new size; Overwrite: where
};

// Each helper fills the fields its kind uses; at stays 0 except for Cut and Overwrite.
Act add(std::string s) { return {Act::Add, std::move(s)}; }
Act remove(std::string s) { return {Act::Remove, std::move(s)}; }
Act append(std::string b) { return {Act::Append, std::move(b)}; }
Act cut(off_t size) { return {Act::Cut, "", size}; }
Act overwrite(off_t at, std::string b) { return {Act::Overwrite, std::move(b), at}; }
Act sync() { return {Act::Sync, ""}; }

struct ScanCase {
  const char* name;
  // These lines are counted but give no match lines, so numbers go on from them: after lines(10)
  // an appended line is number 11.
  std::string initial;  // the file when the watcher starts
  std::vector<Act> acts;
  std::vector<std::pair<long long, std::string>> lines;  // the match lines, in order
};

// For n below 10 each line is 7 bytes long, line feed included, so a cut to 14 bytes leaves
// exactly the first two.
std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

class Scan : public DaemonTest {
 protected:
  // Plays one case against a fresh watcher and compares all it printed at the end. A failed ASSERT
  // returns from run() alone, so the loop over the table still cleans up and goes on to the next
  // case.
  void run(const ScanCase& c) {
    start(c.initial);
    for (const Act& a : c.acts) {
      switch (a.kind) {
        case Act::Add:
          ASSERT_TRUE(w->add(a.text));
          break;
        case Act::Remove:
          ASSERT_TRUE(w->remove(a.text));
          break;
        case Act::Append:
          appendFile(file, a.text);
          break;
        case Act::Cut:
          ASSERT_EQ(truncate(file.c_str(), a.at), 0);
          break;
        case Act::Overwrite: {
          // Opened without O_TRUNC: the bytes are replaced in place and, as long as they lie
          // within the file, its size stays the same. That is what sets this act apart from an
          // append or a cut.
          int fd = open(file.c_str(), O_WRONLY);
          ASSERT_EQ(pwrite(fd, a.text.data(), a.text.size(), a.at),
                    static_cast<ssize_t>(a.text.size()));
          close(fd);
          break;
        }
        case Act::Sync:
          ASSERT_TRUE(w->sync());
          break;
      }
    }
    std::string want;
    // Joined in order into one text, so a missing, extra, repeated or misplaced match line makes
    // the case fail.
    for (const auto& [n, s] : c.lines) want += ml(n, s);
    expectPrinted(want);
  }
};

TEST_F(Scan, TableOfCases) {
  std::string longLine(5000, '.');
  // Replaces six dots by six letters, so the line keeps its 5000 bytes.
  longLine.replace(3000, 6, "needle");
  std::string hugeLine = "head" + std::string(2 << 20, '.') + "tail";
  // Some cases rest on a small sum. Overwriting "a\nb\nc\n" with five x leaves "xxxxx\n", a single
  // line, so the next one is number 2. "y\n\n" is kept as "y\n", which no line can contain, so the
  // line "y" gives nothing. The text with a NUL is built with its length, 6, since a plain literal
  // would end at the NUL.
  const std::vector<ScanCase> cases = {
      {"ten lines, then x", lines(10), {add("x"), append("x\n")}, {{11, "x"}}},
      {"one byte, then the rest",
       lines(3),
       {add("abc"), append("a"), sync(), append("bc\n")},
       {{4, "abc"}}},
      {"a split abc, then the next line",
       "",
       {add("abc"), append("ab"), sync(), append("c\n"), sync(), append("abc\n")},
       {{1, "abc"}, {2, "abc"}}},
      {"an unfinished line waits and is scanned whole, once",
       lines(1),
       {add("abc"), append("xab"), sync(), append("c"), sync(), append("\nabc\n")},
       {{2, "abc"}, {3, "abc"}}},
      {"a 5000-byte line with the string at byte 3000",
       "",
       {add("needle"), append(longLine + "\nneedle\n")},
       {{1, "needle"}, {2, "needle"}}},
      {"a line beyond 1 MiB is one line, its first MiB tested",
       "",
       {add("head"), add("tail"), append(hugeLine + "\ntail\n")},
       {{1, "head"}, {2, "tail"}}},
      {"a pattern at the very end of a line",
       "",
       {add("end"), append("the end\nend\n")},
       {{1, "end"}, {2, "end"}}},
      {"truncation to nothing, then growth",
       lines(5),
       {add("x"), cut(0), sync(), append("x\n")},
       {{1, "x"}}},
      {"truncation to two lines, then growth",
       lines(5),
       {add("x"), cut(14), sync(), append("x\n")},
       {{3, "x"}}},
      {"a same-size overwrite gives nothing and recounts",
       "a\nb\nc\n",
       {add("x"), overwrite(0, "xxxxx"), sync(), append("x\n")},
       {{2, "x"}}},
      {"a removed string", "", {add("x"), add("y"), remove("x"), append("x y\n")}, {{1, "y"}}},
      {"the empty string matches every line, the empty one too",
       "",
       {add(""), append("a\n\nb\n")},
       {{1, ""}, {2, ""}, {3, ""}}},
      {"one trailing line feed is dropped, a second one stays",
       "",
       {add("x\n"), add("y\n\n"), append("x\ny\n")},
       {{1, "x"}}},
      {"two strings in one line, in byte order",
       "",
       {add("b"), add("a"), append("ab\n")},
       {{1, "a"}, {1, "b"}}},
      {"a NUL byte inside a line hides nothing",
       "",
       {add("x"), append(std::string("a\0b x\n", 6))},
       {{1, "x"}}},
      {"an unfinished line at start-up is scanned when it ends",
       "ab",
       {add("abc"), append("c\n")},
       {{1, "abc"}}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
    // The watcher goes first, then the printer is closed and emptied, so that no output of this
    // case is compared with the next one's.
    w.reset();
    printer.close();
    printer.clear();
  }
}

TEST_F(Scan, ABurstOfAppendsGivesEveryLineOnceWithItsTrueNumber) {
  start(lines(7));
  ASSERT_TRUE(w->add("x"));
  std::string want;
  for (int i = 1; i <= 3000; ++i) {
    // Three appends make one line: the first is "x 1x 2x 3\n". It holds the string three times but
    // is to be reported once.
    appendFile(file, "x " + std::to_string(i) + (i % 3 == 0 ? "\n" : ""));
    if (i % 3 == 0) want += ml(7 + i / 3, "x");
  }
  expectPrinted(want);
}

// The file is measured when the watcher starts, not when a printer window
// first reads: what is appended before the window comes is shown then.
TEST_F(Scan, LinesAppendedBeforeThePrinterWindowAreScannedOnceItComes) {
  // Four lines are there at the start, the last with an x in it. It must not be reported, and the
  // two appended later are numbers 5 and 6.
  start(lines(3) + "x before the start\n", false);
  ASSERT_TRUE(w->add("x"));  // served while it waits for a printer window
  appendFile(file, "x before the window\n");
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(printer.open());
  // The last append waits until the watcher has the printer FIFO open, so one line comes from
  // before the window and one from after it.
  ASSERT_TRUE(w->waitOutput(PIPE_PRINTER));
  appendFile(file, "x after\n");
  expectPrinted(ml(5, "x") + ml(6, "x"));
}

TEST_F(Scan, NoAppendNoOutputNoWakeUp) {
  start(lines(2));
  // The empty string matches every line, so any line scanned twice would show in the output.
  ASSERT_TRUE(w->add(""));
  appendFile(file, "a\n");
  expectPrinted(ml(3, ""));
  // Idle: it sleeps in one poll without a timeout.
  std::string stat;
  ASSERT_TRUE(testsys::waitFor(
      [&] {
        // The state letter follows the command name, which stands in parentheses; S is an
        // interruptible sleep.
        stat = slurp("/proc/" + std::to_string(w->pid()) + "/stat");
        return stat.find(") S ") != std::string::npos;
      },
      2000ms));
  auto switches = [&] {
    std::string s = slurp("/proc/" + std::to_string(w->pid()) + "/status");
    size_t at = s.find("voluntary_ctxt_switches:");
    // 24 is the length of the label with its colon, and stol skips the blank after it. The line
    // for nonvoluntary switches contains the same label but comes later in the file, so find()
    // stops at the right one.
    return std::stol(s.substr(at + 24));
  };
  // Taken once the process sleeps; the switch that put it to sleep must not count as a wake-up.
  long before = switches();
  printer.settle(300ms);
  // A process that woke and went back to sleep would have added at least one voluntary switch,
  // even if it printed nothing.
  EXPECT_EQ(switches(), before);
}

TEST(DaemonStart, AWrongArgumentCountEndsSilentlyWithStatusZero) {
  // No path and two paths: one too few and one too many.
  for (auto args : {std::initializer_list<std::string>{},
                    std::initializer_list<std::string>{"/tmp/a", "/tmp/b"}}) {
    // Removed beforehand, so that finding nothing there at the end proves this watcher did not
    // create it.
    unlink(PIPE_PRINTER);
    Watcher w(args);
    int st = -1;
    ASSERT_TRUE(w.ended(&st, 5000ms));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(w.errText(), "");
    struct stat sb;
    EXPECT_EQ(lstat(PIPE_PRINTER, &sb), -1);  // it touched nothing
  }
}

TEST(DaemonStart, AMissingFileEndsItAtOnceWithoutAPrinterWindow) {
  Watcher w({"/tmp/missing.log"});
  int st = -1;
  ASSERT_TRUE(w.ended(&st, 5000ms));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The whole error text is compared, so a second message, such as one about the printer, would
  // fail the test too.
  EXPECT_EQ(w.errText(), "fopen(path,\"r\"): No such file or directory\n");
}

TEST(DaemonStart, ADestinationThatIsNotOursEndsItWithAMessageAndStatusOne) {
  // The watched file has to exist, or the watcher would end with status 0 over the missing file,
  // as in the test above, before the planted path mattered.
  writeFile("/tmp/w.log", "");
  struct Case {
    const char* name;
    std::function<void()> plant;
    // These cases also need SIGFPE, sent below, to make the watcher turn to the fallback file.
    bool toFile;  // the fallback file is the one planted
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a regular file as the printer FIFO", [] { writeFile(PIPE_PRINTER, ""); }, false,
       "daemon: /tmp/mon_pipe_printer: o caminho não é um FIFO\n"},
      {"a symbolic link as the printer FIFO",
       [] {
         mkfifo("/tmp/elsewhere", 0600);
         symlink("/tmp/elsewhere", PIPE_PRINTER);
       },
       false, "daemon: /tmp/mon_pipe_printer: o caminho é uma ligação simbólica\n"},
      {"a directory as the fallback file", [] { mkdir(FILE_PRINTER, 0700); }, true,
       "daemon: /tmp/mon_file_printer: Is a directory\n"},
      {"a FIFO as the fallback file", [] { mkfifo(FILE_PRINTER, 0600); }, true,
       "daemon: /tmp/mon_file_printer: o caminho não é um ficheiro regular\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(PIPE_PRINTER);
    unlink("/tmp/elsewhere");
    unlink(FILE_PRINTER);
    // unlink() does not remove a directory, which one of the cases leaves at this path. Whichever
    // call does not fit what is there fails, and that is ignored.
    rmdir(FILE_PRINTER);
    c.plant();
    Watcher w({"/tmp/w.log"});
    if (c.toFile) w.signal(SIGFPE);
    int st = -1;
    ASSERT_TRUE(w.ended(&st, 5000ms));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_EQ(w.errText(), c.message);
  }
}

}  // namespace
}  // namespace testsys
