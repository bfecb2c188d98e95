// WatchedFile: the rules by which modifications move scanning, on a file
// in memory (memfd), with no timing involved; each read with pread and
// through a mapping of the file.
#include "watched_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "fatal.h"
#include "format.h"

namespace {

class Watched : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fd = memfd_create("watched", MFD_CLOEXEC);
    w.mapReads(GetParam());
  }
  void TearDown() override { close(fd); }

  void append(const std::string& b) {
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), size()), static_cast<ssize_t>(b.size()));
  }
  void resize(off_t n) { ASSERT_EQ(ftruncate(fd, n), 0); }
  void overwrite(off_t at, const std::string& b) {
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), at), static_cast<ssize_t>(b.size()));
  }
  int64_t size() const { return lseek(fd, 0, SEEK_END); }

  // Starts watching the file as it is.
  void begin() {
    w.begin(fd, size());
    run();
  }
  // The watch loop's reaction to a modification event.
  void modified() { w.modified(size()); }
  // Steps until no work is left (or the queue holds limit bytes); returns
  // the match lines queued and empties the queue.
  std::string run(size_t limit = SIZE_MAX) {
    while (w.busy() && q.size() < limit) w.step(m, q, limit, "f");
    std::string s(q.nextWrite(q.size()));
    q.consume(q.size());
    return s;
  }

  int fd = -1;
  WatchedFile w;
  Matcher m{{"x"}};
  OutputQueue q;
};

TEST_P(Watched, LinesThereAtTheStartAreCountedNotScanned) {
  append("x\nx\nx");
  begin();
  EXPECT_EQ(w.scanner().lines(), 2);
  EXPECT_EQ(w.scanner().lineStart(), 4);
  append("\nx\n");
  modified();
  EXPECT_EQ(run(), "f:     3 [x]\nf:     4 [x]\n");
}

TEST_P(Watched, MatchLinesCarryTheLinesTextWhenShown) {
  begin();
  append(std::string("x\tone\nno\nx\0two\n", 15));
  modified();
  showLineText(true);
  std::string got = run();
  showLineText(false);
  EXPECT_EQ(got, "f:     1 [x] x\\tone\nf:     3 [x] x\\x00two\n");
  append("x\n");
  modified();
  EXPECT_EQ(run(), "f:     4 [x]\n");  // off: the line as it always was
}

TEST_P(Watched, OneAppendedByteIsGrowth) {
  append("a\n");
  begin();
  append("x");
  modified();
  EXPECT_EQ(run(), "");
  append("\n");
  modified();
  EXPECT_EQ(run(), "f:     2 [x]\n");
}

TEST_P(Watched, EveryByteIsReadOnceWhateverTheEvents) {
  begin();
  append("x 1\nx");
  append(" 2\n");  // one event for both appends
  modified();
  modified();  // and one more, with no growth since
  EXPECT_EQ(run(), "f:     1 [x]\nf:     2 [x]\n");
  append("x 3\n");
  modified();
  EXPECT_EQ(run(), "f:     3 [x]\n");
}

// After a shrink every line in the file is new (copytruncate: the file is
// cut, then written again): scanned from its start, numbered from 1.
TEST_P(Watched, AShrinkScansTheFileAgainFromItsStart) {
  append("x\nx\nx\nx\n");
  begin();
  resize(0);
  append("x\n");
  EXPECT_TRUE(w.modified(size()));
  EXPECT_EQ(run(), "f:     1 [x]\n");
  append("x\nx\n");
  EXPECT_FALSE(w.modified(size()));
  EXPECT_EQ(run(), "f:     2 [x]\nf:     3 [x]\n");
  resize(4);  // a shrink to a line end: what is left is new too
  EXPECT_TRUE(w.modified(size()));
  EXPECT_EQ(run(), "f:     1 [x]\nf:     2 [x]\n");
}

// Cut and written past the old size before it was measured: the line feed
// that ended the last line scanned is gone, and that is a shrink too.
TEST_P(Watched, ACutFileGrownPastItsOldSizeIsScannedFromItsStart) {
  append("a\nb\n");
  begin();
  resize(0);
  append("x after the cut\nx\n");
  EXPECT_TRUE(w.modified(size()));
  EXPECT_EQ(run(), "f:     1 [x]\nf:     2 [x]\n");
}

// A file cut after it was measured reads only what it still has, whether
// the read is a pread or a copy through a mapping (where the pages past
// the new end raise SIGBUS): the short read measures it anew.
TEST_P(Watched, ACutUnderTheReadReadsWhatIsLeft) {
  begin();
  append("x\n" + std::string(3 * kWindow / 2, 'a') + "\nx\n");
  modified();
  resize(2);
  EXPECT_EQ(run(), "f:     1 [x]\n");
  EXPECT_EQ(w.size(), 2);
  append("x\n");
  modified();
  EXPECT_EQ(run(), "f:     2 [x]\n");
}

// Reads cross the mapping's window: every line once, numbered in order.
TEST_P(Watched, LinesAcrossManyBlocksAreEachScannedOnce) {
  begin();
  std::string want;
  std::string body;
  for (int i = 1; i <= 5000; ++i) {
    std::string line = (i % 97 == 0 ? "x " : "a ") + std::string(1000 + i % 13, 'b') + "\n";
    body += line;
    if (i % 97 == 0) appendMatchLine(want, "f", i, "x");
  }
  append(body);
  modified();
  EXPECT_EQ(run(), want);
}

TEST_P(Watched, ASameSizeModificationRecounts) {
  append("a\nb\nc\n");
  begin();
  overwrite(0, "aaaaa");  // "aaaaa\n": one line now
  modified();
  EXPECT_EQ(run(), "");
  append("x\n");
  modified();
  EXPECT_EQ(run(), "f:     2 [x]\n");
}

TEST_P(Watched, AFullQueueHoldsReadingBackAndNothingIsLost) {
  begin();
  std::string lines, want;
  for (int i = 1; i <= 5000; ++i) {
    lines += "x\n";
    want += "f: " +
            std::string(i < 10     ? "    "
                        : i < 100  ? "   "
                        : i < 1000 ? "  "
                                   : " ") +
            std::to_string(i) + " [x]\n";
  }
  append(lines);
  modified();
  std::string got = run(1000);
  EXPECT_LT(got.size(), want.size());
  EXPECT_TRUE(w.busy());
  // A modification that keeps the size, while held back: the lines not
  // yet scanned are still scanned afterwards.
  modified();
  while (w.busy()) got += run(1000);
  EXPECT_EQ(got, want);
}

TEST_P(Watched, TheRecordOfAPassIsWhereItsFirstLineBegins) {
  append("a\nb");
  begin();
  EXPECT_FALSE(w.recordDue());
  append("c\nd\n");
  modified();
  ASSERT_TRUE(w.recordDue());
  EXPECT_EQ(w.scanner().lineStart(), 2);  // "bc" began before this pass
  EXPECT_EQ(w.scanner().lines(), 1);
  w.recorded();
  EXPECT_FALSE(w.recordDue());
  run();
  overwrite(0, "A");
  modified();                   // the same size: a recount
  EXPECT_FALSE(w.recordDue());  // known once the recount is done
  run();
  ASSERT_TRUE(w.recordDue());
  EXPECT_EQ(w.scanner().lineStart(), 7);  // "a\nbc\nd\n": all scanned
  EXPECT_EQ(w.scanner().lines(), 3);
  w.recorded();
  resize(2);
  modified();  // a shrink: from the start
  ASSERT_TRUE(w.recordDue());
  EXPECT_EQ(w.scanner().lineStart(), 0);
  EXPECT_EQ(w.scanner().lines(), 0);
}

// A hole holds no line feed: it is passed over, not read, and the line it
// lies in is one line.
TEST_P(Watched, AHoleIsPassedOverAsPartOfItsLine) {
  append("a\nx");
  begin();
  constexpr off_t kHole = off_t{4} << 40;  // 4 TiB: minutes, were it read
  resize(size() + kHole);
  append("y\nx\n");
  modified();
  EXPECT_EQ(run(), "f:     2 [x]\nf:     3 [x]\n");
  resize(size() + kHole);  // a hole at the end, then a line after it
  modified();
  EXPECT_EQ(run(), "");
  append("\nx\n");
  modified();
  EXPECT_EQ(run(), "f:     5 [x]\n");
}

TEST_P(Watched, RestingAfterABurstLosesNothing) {
  begin();
  EXPECT_FALSE(w.rest());  // nothing was made resident
  // A burst longer than the read block, with an unfinished long line at
  // its end: the block's pages and the line's head are given back, and
  // the line still comes whole.
  std::string burst;
  while (burst.size() < 2 * kReadBlock) burst += "filler line\n";
  burst += "x 1\n" + std::string(3 * kReadBlock, 'y');
  append(burst);
  modified();
  size_t lines = static_cast<size_t>(std::count(burst.begin(), burst.end(), '\n'));
  EXPECT_EQ(run(), "f: " + std::to_string(lines) + " [x]\n");
  EXPECT_TRUE(w.rest());
  EXPECT_FALSE(w.rest());
  append("yx\nx 3\n");
  modified();
  EXPECT_EQ(run(),
            "f: " + std::to_string(lines + 1) + " [x]\nf: " + std::to_string(lines + 2) + " [x]\n");
}

// Lines held for a matcher still to come: those that end past a hold wait,
// however far the file grows, and are scanned once, against the matcher
// there when the hold is lifted; the holds are lifted one per matcher.
TEST_P(Watched, HeldLinesWaitForTheirMatcherAndAreScannedOnce) {
  begin();
  append("x y 1\nx y ");  // the second line is unfinished at the hold
  modified();
  w.holdFrom(w.size());
  append("2\nx y 3\n");
  modified();
  w.holdFrom(w.size());
  append("x y 4\n");
  modified();
  EXPECT_EQ(run(), "f:     1 [x]\n");
  EXPECT_FALSE(w.busy());
  EXPECT_TRUE(w.waiting());
  m = Matcher({"y"});
  w.release();
  EXPECT_EQ(run(), "f:     2 [y]\nf:     3 [y]\n");
  EXPECT_TRUE(w.waiting());
  m = Matcher({"x", "y"});
  w.release();
  EXPECT_FALSE(w.waiting());
  EXPECT_EQ(run(), "f:     4 [x]\nf:     4 [y]\n");
  EXPECT_EQ(run(), "");
}

// A shrink makes the whole file new: it waits for the matcher to come,
// from its first line.
TEST_P(Watched, AShrinkHoldsTheWholeFile) {
  begin();
  append("x 1\nx 2\n");
  modified();
  w.holdFrom(w.size());
  resize(0);
  append("x y 1\n");
  modified();
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(w.waiting());
  m = Matcher({"y"});
  w.release();
  EXPECT_EQ(run(), "f:     1 [y]\n");
}

// A watch resumed at a saved position: the lines after it are scanned,
// numbered on from the saved count; a file cut below it, or whose byte
// before it is no longer a line feed, starts over from line 1.
TEST_P(Watched, ResumedAtASavedPositionNumbersOn) {
  append("x\nx\nx\nx\n");
  w.resume(fd, 4, 2);
  w.modified(size());
  EXPECT_EQ(run(), "f:     3 [x]\nf:     4 [x]\n");
  EXPECT_EQ(w.scanner().lineStart(), 8);
  EXPECT_EQ(w.scanner().lines(), 4);
}

TEST_P(Watched, ResumedOnARewrittenFileStartsOver) {
  append("x\nxx\nx\n");  // the byte before offset 4 is no line feed
  w.resume(fd, 4, 2);
  EXPECT_TRUE(w.modified(size()));
  EXPECT_EQ(run(), "f:     1 [x]\nf:     2 [x]\nf:     3 [x]\n");
}

// Makes a watched file with room for what is mapped now and less than
// one block more; ends the process with 0 when that was a Fatal of
// status 1.
[[noreturn]] void watchedFileWithoutRoom() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t room =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kReadBlock / 2;
  rlimit lim{room, room};
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
  try {
    WatchedFile w;
  } catch (const Fatal& f) {
    _exit(f.status() == 1 ? 0 : 4);
  }
  _exit(5);
}

// Without memory for its block a watched file is a failure for the
// watcher's main to end with (status 1), never an abort in the module.
INSTANTIATE_TEST_SUITE_P(Reads, Watched, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Mapped" : "Read";
                         });

TEST(WatchedFileMemory, NoBlockIsAFatalFailureNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow needs more than a bounded address space";
#else
  EXPECT_EXIT(watchedFileWithoutRoom(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
