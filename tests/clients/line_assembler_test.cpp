// Whole lines out of arbitrary pieces.
#include <gtest/gtest.h>

#include "line_assembler.h"

namespace {

TEST(LineAssembler, LinesComeOutWholeWhateverThePieces) {
  const std::string stream = "/a:     1 [x]\n\nlonger line here\nlast";
  // Piece sizes run from one byte, where each line feed arrives alone, to the whole stream in one
  // call. The lines must be identical each time.
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    sLineAssembler a;
    std::vector<std::string> lines;
    for (size_t off = 0; off < stream.size(); off += piece)
      feedLines(a, stream.data() + off, std::min(piece, stream.size() - off), lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"/a:     1 [x]", "", "longer line here"})) << piece;
    EXPECT_EQ(a.partial, "last");
    // Taking the unfinished tail appends it to lines and empties it, so the second call returns
    // false.
    EXPECT_TRUE(takePartial(a, lines));
    EXPECT_EQ(lines.back(), "last");
    EXPECT_FALSE(takePartial(a, lines));
  }
}

}  // namespace
