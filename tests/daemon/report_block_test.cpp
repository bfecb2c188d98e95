// ReportBlock: the block for a requested text from the starting record on.
#include "report_block.h"

#include <gtest/gtest.h>

#include <string>

#include "format.h"

namespace {

const std::string kPath = "/tmp/w.log";

// The whole block for the file's bytes from the record's offset on, fed in
// blocks of blockSize and delivered whenever limit is reached.
std::string block(const std::string& text, const sOccurrence* start, const std::string& fromOffset,
                  size_t blockSize = 4096, size_t limit = 1 << 20) {
  ReportBlock rb(text, kPath, start);
  OutputQueue q;
  std::string out = rb.header();
  for (size_t at = 0; start != nullptr && at < fromOffset.size(); at += blockSize) {
    std::string chunk = fromOffset.substr(at, blockSize);
    rb.feed(chunk.data(), chunk.size());
    while (!rb.scan(q, limit)) {
      out.append(q.nextWrite(q.size()));
      q.consume(q.size());
    }
  }
  out.append(q.nextWrite(q.size()));
  out += rb.ending();
  return out;
}

std::string header(const std::string& text) { return reportHeader(text, kPath); }

TEST(ReportBlock, ListsTheMatchingLinesNumberedFromTheRecord) {
  sOccurrence start{0, 40, 7, 0};
  EXPECT_EQ(block("x", &start, "ax\nb\nxx\nx"),
            header("x") + "/tmp/w.log:     8 [x]\n/tmp/w.log:    10 [x]\n" + "\n\n");
}

TEST(ReportBlock, CarriesTheLinesTextWhenShown) {
  sOccurrence start{0, 0, 0, 0};
  showLineText(true);
  std::string got = block("x", &start, std::string("ax\x1b\nb\nx\0y\n", 11));
  showLineText(false);
  EXPECT_EQ(got,
            header("x") + "/tmp/w.log:     1 [x] ax\\x1b\n/tmp/w.log:     3 [x] x\\x00y\n\n\n");
}

TEST(ReportBlock, SaysWhenNothingMatched) {
  sOccurrence start{0, 0, 0, 0};
  const std::string none = std::string(kReportNone) + "\n\n";
  EXPECT_EQ(block("zz", &start, "a\nb\n"), header("zz") + none);
  EXPECT_EQ(block("zz", nullptr, "zz\n"), header("zz") + none);  // no record of the last minute
  EXPECT_EQ(block("zz", &start, ""), header("zz") + none);
  // A text ending in a line feed is kept, and no line holds one.
  EXPECT_EQ(block("a\n", &start, "a\na\n"), header("a\n") + none);
}

TEST(ReportBlock, TheEmptyTextListsEveryLine) {
  sOccurrence start{0, 0, 2, 0};
  EXPECT_EQ(block("", &start, "p\n\nq\nunfinished"),
            header("") + "/tmp/w.log:     3 []\n/tmp/w.log:     4 []\n/tmp/w.log:     5 []\n\n\n");
}

TEST(ReportBlock, AHeldBackQueueLosesNothing) {
  sOccurrence start{0, 0, 0, 0};
  std::string file, want = header("");
  for (int i = 1; i <= 3000; ++i) {
    file += "l\n";
    appendMatchLine(want, kPath, i, "");
  }
  want += "\n\n";
  EXPECT_EQ(block("", &start, file, 333, 100), want);
}

}  // namespace
