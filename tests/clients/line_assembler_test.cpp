// Whole lines out of arbitrary pieces.
#include "line_assembler.h"

#include <gtest/gtest.h>

#include "line_text.h"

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

// With a cap, a longer line keeps only its first bytes, whatever the
// pieces: the cut falls in the same place, never inside a UTF-8 sequence,
// and the line is marked; the rest of it up to its line feed is left out.
TEST(LineAssembler, ALineOverTheCapIsCutTheSameWhateverThePieces) {
  const std::string stream = "12345678\n123456789\nabcdefg\xc3\xa9\n\n0123456789012345";
  const std::string mark(kLineTextCut);
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    sLineAssembler a{"", 8, false};
    std::vector<std::string> lines;
    for (size_t off = 0; off < stream.size(); off += piece)
      feedLines(a, stream.data() + off, std::min(piece, stream.size() - off), lines);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"12345678", "12345678" + mark, "abcdefg" + mark, ""}))
        << piece;
    EXPECT_EQ(a.partial, "01234567");
    EXPECT_TRUE(a.cut);
    EXPECT_TRUE(takePartial(a, lines));
    EXPECT_EQ(lines.back(), "01234567" + mark);
    EXPECT_FALSE(a.cut);
    EXPECT_FALSE(takePartial(a, lines));
  }
}

}  // namespace
