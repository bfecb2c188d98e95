// LineScanner: complete lines only, each once, with true numbers and
// offsets, whatever the cut of the blocks it is fed.
#include "scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One line as the scanner gave it, with its text copied, so that results can be compared after
// later blocks have been fed.
struct Seen {
  int64_t number;
  std::string text;
  int64_t start;
  bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print the lines themselves and not their raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.number << ", \"" << s.text << "\", " << s.start << "}";
}

// Feeds the chunks in order and collects every line yielded.
std::vector<Seen> scan(LineScanner& sc, const std::vector<std::string>& chunks) {
  std::vector<Seen> seen;
  for (const std::string& c : chunks) {
    sc.feed(c.data(), c.size());
    Line l;
    while (sc.next(l)) seen.push_back({l.number, std::string(l.text, l.len), l.start});
    EXPECT_TRUE(sc.drained());
  }
  return seen;
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Seen> lines;
  // After {"x\ny"} this is 2: the unfinished "y" has been taken in, but its line still begins
  // there.
  int64_t lineStart;  // where the next line begins afterwards
};

TEST(LineScanner, YieldsCompleteLinesWhateverTheCut) {
  const std::vector<Case> cases = {
      {"two lines in one block", {"a\nb\n"}, {{1, "a", 0}, {2, "b", 2}}, 4},
      {"one byte, then the rest", {"a", "bc\n"}, {{1, "abc", 0}}, 4},
      {"a line across three blocks", {"ab", "c\nd", "e\n"}, {{1, "abc", 0}, {2, "de", 4}}, 7},
      {"an unfinished last line waits", {"x\ny"}, {{1, "x", 0}}, 2},
      {"and comes whole when it ends", {"x\ny", "z", "\n"}, {{1, "x", 0}, {2, "yz", 2}}, 5},
      {"empty lines are lines", {"\n\n"}, {{1, "", 0}, {2, "", 1}}, 2},
      {"a line feed alone ends the line before", {"abc", "\n"}, {{1, "abc", 0}}, 4},
      {"byte by byte", {"a", "b", "\n", "c", "d", "\n"}, {{1, "ab", 0}, {2, "cd", 3}}, 6},
      {"NUL bytes are ordinary bytes",
       {std::string("a\0b\n", 4)},
       {{1, std::string("a\0b", 3), 0}},
       4},
      {"nothing fed", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineScanner sc;
    EXPECT_EQ(scan(sc, c.chunks), c.lines);
    EXPECT_EQ(sc.lineStart(), c.lineStart);
    // Unfinished lines are not in this count, so it equals the number of lines yielded.
    EXPECT_EQ(sc.lines(), static_cast<int64_t>(c.lines.size()));
  }
}

TEST(LineScanner, NumbersFromItsStartingPoint) {
  LineScanner sc(100, 10);
  EXPECT_EQ(scan(sc, {"q\nr\n"}), (std::vector<Seen>{{11, "q", 100}, {12, "r", 102}}));
}

TEST(LineScanner, CountsWithoutYieldingAndKeepsTheUnfinishedLine) {
  LineScanner sc;
  // Two lines end here and "c" stays open at offset 4, while all 5 bytes count as consumed. The
  // "d\n" fed next completes it to "cd", still starting at 4, so "e" begins at 4 + 3 = 7.
  std::string counted = "a\nb\nc";
  sc.count(counted.data(), counted.size());
  EXPECT_EQ(sc.lines(), 2);
  EXPECT_EQ(sc.lineStart(), 4);
  EXPECT_EQ(sc.consumed(), 5);
  EXPECT_EQ(scan(sc, {"d\ne\n"}), (std::vector<Seen>{{3, "cd", 4}, {4, "e", 7}}));
}

TEST(LineScanner, CountingAfterScanningGoesOnFromThere) {
  LineScanner sc;
  EXPECT_EQ(scan(sc, {"a\nb"}), (std::vector<Seen>{{1, "a", 0}}));
  std::string more = "c\nd";
  sc.count(more.data(), more.size());
  EXPECT_EQ(sc.lines(), 2);
  EXPECT_EQ(scan(sc, {"\n"}), (std::vector<Seen>{{3, "d", 5}}));
}

TEST(LineScanner, StopsBetweenLinesAndResumes) {
  LineScanner sc;
  std::string block = "a\nb\nc\n";
  sc.feed(block.data(), block.size());
  Line l;
  ASSERT_TRUE(sc.next(l));
  // Six bytes were fed, but consumed() moves with the lines taken: just "a\n" so far.
  EXPECT_EQ(sc.consumed(), 2);
  EXPECT_EQ(sc.lineStart(), 2);
  EXPECT_FALSE(sc.drained());
  ASSERT_TRUE(sc.next(l));
  ASSERT_TRUE(sc.next(l));
  EXPECT_EQ(std::string(l.text, l.len), "c");
  EXPECT_EQ(l.number, 3);
  EXPECT_FALSE(sc.next(l));
  EXPECT_TRUE(sc.drained());
}

// A line beyond the tested length is one line: its head is tested, the
// rest is counted and dropped, and the numbers after it stay true.
TEST(LineScanner, AnOverlongLineIsOneLineWithItsHeadTested) {
  const size_t longLen = 3 * kMaxTestedLine + 123;
  std::string file(longLen, 'y');
  // A mark near the front, so that the comparison below would notice a text taken from elsewhere
  // in the line.
  file[10] = 'h';
  file += "\nnext\n";
  // Blocks of 256 KiB, the whole file at once, and an odd 12295 bytes, so that the cuts fall at
  // different places in the long line.
  for (size_t blockSize : {size_t{256 * 1024}, file.size(), size_t{4096 * 3 + 7}}) {
    SCOPED_TRACE(blockSize);
    std::vector<std::string> chunks;
    for (size_t at = 0; at < file.size(); at += blockSize)
      chunks.push_back(file.substr(at, blockSize));
    LineScanner sc;
    std::vector<Seen> seen = scan(sc, chunks);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, 1);
    EXPECT_EQ(seen[0].text, file.substr(0, kMaxTestedLine));
    // The dropped bytes still count towards offsets: the next line begins after longLen bytes and
    // one line feed.
    EXPECT_EQ(seen[1], (Seen{2, "next", static_cast<int64_t>(longLen + 1)}));
  }
  LineScanner counted;
  // Counting has to agree with scanning on where the long line ends.
  counted.count(file.data(), file.size());
  EXPECT_EQ(counted.lines(), 2);
}

TEST(LineScanner, KeepsAnOverlongUnfinishedLineBounded) {
  LineScanner sc;
  // The unfinished line is already twice the tested length, so "tail" falls outside the kept head:
  // the text stays at kMaxTestedLine bytes and the start at 0.
  std::string counted(2 * kMaxTestedLine, 'z');
  sc.count(counted.data(), counted.size());
  std::vector<Seen> seen = scan(sc, {"tail\n"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.size(), kMaxTestedLine);
  EXPECT_EQ(seen[0].start, 0);
}

}  // namespace
