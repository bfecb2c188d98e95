// ISO-8859-1 to UTF-8, as the FIFO reader prints the phrases.
#include "latin1.h"

#include <gtest/gtest.h>

namespace {

TEST(Latin1, ToUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ASCII stays\n", "ASCII stays\n"},
      {std::string("n\xBA") + "1\n",
       std::string("n\xC2\xBA") + "1\n"},  // the ordinal sign of the phrase
      {"\x80\xFF", "\xC2\x80\xC3\xBF"},    // both ends of the upper half
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(latin1ToUtf8(c.in), c.out) << c.in;
}

}  // namespace
