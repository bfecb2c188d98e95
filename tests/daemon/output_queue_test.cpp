// OutputQueue: order kept, writes cut at line ends and never beyond the
// bound.
#include "output_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(OutputQueue, CutsWritesAtLineEndsWithinTheBound) {
  OutputQueue q;
  q.append("aaaa\nbbb\ncc\n");
  EXPECT_EQ(q.nextWrite(12), "aaaa\nbbb\ncc\n");
  EXPECT_EQ(q.nextWrite(11), "aaaa\nbbb\n");
  EXPECT_EQ(q.nextWrite(9), "aaaa\nbbb\n");
  EXPECT_EQ(q.nextWrite(8), "aaaa\n");
  // A line longer than the bound goes in pieces of the bound.
  EXPECT_EQ(q.nextWrite(3), "aaa");
  q.consume(3);
  EXPECT_EQ(q.nextWrite(3), "a\n");
  q.consume(2);
  EXPECT_EQ(q.size(), 7u);
}

TEST(OutputQueue, DeliversEverythingOnceAndInOrder) {
  // Appends and partial deliveries interleaved at random; what comes out
  // is what went in.
  std::mt19937 rng(7);
  OutputQueue q;
  std::string in, outText;
  for (int round = 0; round < 20000; ++round) {
    if (rng() % 2) {
      std::string line(rng() % 300, static_cast<char>('a' + rng() % 26));
      line += '\n';
      q.append(line);
      in += line;
    } else if (!q.empty()) {
      std::string_view w = q.nextWrite(PIPE_BUF);
      ASSERT_LE(w.size(), static_cast<size_t>(PIPE_BUF));
      ASSERT_EQ(w.back(), '\n');
      size_t taken = 1 + rng() % w.size();  // a write may take less
      outText.append(w.substr(0, taken));
      q.consume(taken);
    }
  }
  while (!q.empty()) {
    std::string_view w = q.nextWrite();
    outText.append(w);
    q.consume(w.size());
  }
  EXPECT_EQ(outText, in);
  // The counts that tell a watcher what of its output has been delivered.
  EXPECT_EQ(q.delivered(), in.size());
  EXPECT_EQ(q.produced(), in.size());
}

TEST(OutputQueue, CountsWhatWasDeliveredAcrossItsCompaction) {
  OutputQueue q;
  std::string line(99, 'a');
  line += '\n';
  for (int i = 0; i < 2000; ++i) q.append(line);
  uint64_t mark = q.produced();
  q.append("b\n");
  while (q.delivered() < mark) {
    EXPECT_EQ(q.delivered() + q.size(), q.produced());
    q.consume(std::min<uint64_t>(q.nextWrite().size(), mark - q.delivered()));
  }
  EXPECT_EQ(q.delivered(), mark);  // exactly the output before the mark
  EXPECT_EQ(q.nextWrite(), "b\n");
}

}  // namespace
