// Colouring match lines and report headers; everything else untouched.
#include "highlight.h"

#include <gtest/gtest.h>

namespace {

const std::string P = "\033[36m", N = "\033[33m", S = "\033[1;31m", B = "\033[1m", R = "\033[0m";

TEST(Highlight, MatchLinePartsAreFound) {
  const size_t none = std::string::npos;
  struct Case {
    const char* line;
    size_t pathEnd, numberBegin, numberEnd, bracket, close, text;
  } cases[] = {
      {"/var/log/x:    11 [erro]", 10, 15, 17, 18, 23, none},
      {"/v:     1 []", 2, 8, 9, 10, 11, none},  // empty string
      {"/v: 12345 [a]", 2, 4, 9, 10, 12, none},
      {"/v: 1234567 [a]", 2, 4, 11, 12, 14, none},            // more than five digits
      {"/a: b:     3 [x]", 5, 11, 12, 13, 15, none},          // leftmost fit
      {"/v:     7 [a][b]]", 2, 8, 9, 10, 16, none},           // brackets in the string
      {"/v:     7 [a] [b]]", 2, 8, 9, 10, 12, 14},            // the first "] " ends the string
      {"/v:     7 [erro] disco cheio", 2, 8, 9, 10, 15, 17},  // with the line's text
      {"/v:     7 [erro] ", 2, 8, 9, 10, 15, 17},             // an empty text
      {"/v:     7 [x] a] b [c]", 2, 8, 9, 10, 12, 14},
  };
  for (const auto& c : cases) {
    sMatchLine m;
    ASSERT_TRUE(parseMatchLine(c.line, m)) << c.line;
    EXPECT_EQ(m.pathEnd, c.pathEnd) << c.line;
    EXPECT_EQ(m.numberBegin, c.numberBegin) << c.line;
    EXPECT_EQ(m.numberEnd, c.numberEnd) << c.line;
    EXPECT_EQ(m.bracket, c.bracket) << c.line;
    EXPECT_EQ(m.close, c.close) << c.line;
    EXPECT_EQ(m.text, c.text) << c.line;
  }
}

TEST(Highlight, OtherLinesAreNotMatchLines) {
  const char* lines[] = {
      "",
      "Não houve ocorrências.",
      "/v:    11 [erro",     // no closing bracket
      "/v:   11 [erro]",     // four columns
      "/v:      11 [erro]",  // six columns for two digits
      "/v:    11 erro]",     // no opening bracket
      "/v:    11 [erro]x",   // neither the end nor a text after the string
      ":    11 [erro]",      // no path
      "/v: 123456  [x]",
      "PID: 812",
  };
  for (const char* l : lines) {
    sMatchLine m;
    EXPECT_FALSE(parseMatchLine(l, m)) << l;
    EXPECT_EQ(highlightLine(l), l);
  }
}

TEST(Highlight, ColoursPathNumberStringAndReportHeaders) {
  EXPECT_EQ(highlightLine("/var/log/x:    11 [erro grave]"),
            P + "/var/log/x" + R + ":    " + N + "11" + R + " " + S + "[erro grave]" + R);
  EXPECT_EQ(highlightLine("/v:     3 [erro] falhou \\x1b[31m"),
            P + "/v" + R + ":     " + N + "3" + R + " " + S + "[erro]" + R + " falhou \\x1b[31m");
  EXPECT_EQ(highlightLine("Ocorrências nos últimos 60 segundos da string \"erro\""),
            B + "Ocorrências nos últimos 60 segundos da string \"" + S + "erro" + R + B + "\"" + R);
  EXPECT_EQ(highlightLine("no ficheiro \"/var/log/x\":"),
            B + "no ficheiro \"" + P + "/var/log/x" + R + B + "\":" + R);
  EXPECT_EQ(highlightLine("Ocorrências nos últimos 60 segundos da string \"\""),
            B + "Ocorrências nos últimos 60 segundos da string \"" + S + R + B + "\"" + R);
}

}  // namespace
