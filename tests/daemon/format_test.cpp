// The match line and the report block's header, formatted.
#include "format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "line_text.h"

namespace {

TEST(MatchLine, IsPathColonNumberInFiveColumnsAndTheString) {
  // The numbers straddle the column width: 11 is padded to "   11", 99999 fills the five columns,
  // and 100000 widens the field instead of being cut.
  for (int n : {0, 1, 11, 9999, 99999, 100000, 1234567, 2147483647}) {
    for (const char* s : {"x", "", "two words", "caf\xc3\xa9"}) {
      char want[256];
      std::snprintf(want, sizeof want, "%s: %5d [%s]\n", "/tmp/a b.log", n, s);
      std::string got;
      appendMatchLine(got, "/tmp/a b.log", n, s);
      EXPECT_EQ(got, want);
    }
  }
  // This number does not fit in 32 bits, so it has to reach the output without passing through an
  // int; the %5d above could not build the expected text.
  std::string big;
  appendMatchLine(big, "f", 12345678901LL, "x");
  EXPECT_EQ(big, "f: 12345678901 [x]\n");
}

TEST(MatchLine, WithTextCarriesTheLineEscapedAfterTheString) {
  using namespace std::string_literals;
  // The s suffix on the third text keeps its embedded NUL, where a plain literal would end at "a".
  // The last case outgrows kLineTextMax and must end in the cut mark.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "/tmp/w/app.log:     3 [erro] \n"},
      {"erro: disco", "/tmp/w/app.log:     3 [erro] erro: disco\n"},
      {"a\0b\x1b[31m\r"s, "/tmp/w/app.log:     3 [erro] a\\x00b\\x1b[31m\\r\n"},
      {std::string(5000, 'e'),
       "/tmp/w/app.log:     3 [erro] " + std::string(kLineTextMax, 'e') + "\\[...]\n"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the call appends and leaves earlier output
    // alone.
    std::string got = "before\n";
    appendMatchLineWithText(got, "/tmp/w/app.log", 3, "erro", c.text);
    EXPECT_EQ(got, "before\n" + c.want);
  }
}

// The text goes in as it is, a line feed included.
TEST(ReportTexts, AreTheSystemsOwn) {
  EXPECT_EQ(reportHeader("abc\n", "/tmp/w.log"),
            "\nOcorrências nos últimos 60 segundos da string \"abc\n\"\n"
            "no ficheiro \"/tmp/w.log\":\n\n");
}

}  // namespace
