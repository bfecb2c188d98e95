// Splitting command lines into words: blanks, quotes, escapes, errors.
#include "tokenizer.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

// The lines are C++ literals, so each backslash the user types is doubled here: \\n is a typed
// backslash and n, which the tokenizer turns into a line feed. A pair of quotes makes a word even
// with nothing between them, while single quotes are ordinary characters.
TEST(Tokenizer, SplitsQuotesAndEscapes) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"status", {"status"}},
      {"  add-file   /var/log/x  ", {"add-file", "/var/log/x"}},
      {"add-string f \"erro grave\"", {"add-string", "f", "erro grave"}},
      {"add-string f \"\"", {"add-string", "f", ""}},
      {"a\tb", {"a", "b"}},
      {"x\"y z\"w", {"xy zw"}},                   // touching parts make one word
      {"\"a\\\"b\"", {"a\"b"}},                   // \" inside quotes
      {"a\\\"b", {"a\"b"}},                       // and outside
      {"\"c:\\\\dir\"", {"c:\\dir"}},             // \\ is one backslash
      {"\"l1\\nl2\" t\\tu", {"l1\nl2", "t\tu"}},  // \n and \t
      {"\"  \"", {"  "}},                         // blanks only, kept
      {"[x] 'single' quotes", {"[x]", "'single'", "quotes"}},
  };
  for (const auto& c : cases) {
    Words w;
    std::string err;
    ASSERT_TRUE(tokenizeLine(c.line, w, err)) << c.line << ": " << err;
    EXPECT_EQ(w, c.words) << c.line;
  }
}

// An unknown escape is refused inside quotes as well as outside, even a backslash before a blank,
// and the message names the character. A backslash that ends the line has nothing to escape.
TEST(Tokenizer, RefusesBadLinesWithAClearMessage) {
  struct Case {
    const char* line;
    // Only a fragment of the message, so the wording around it may change without breaking the
    // case.
    const char* inMessage;
  } cases[] = {
      {"add-string f \"erro", "aspas por fechar"},
      {"\"", "aspas por fechar"},
      {"add-string f a\\xb", "escape desconhecida \\x"},
      {"\"a\\ b\"", "escape desconhecida \\ "},
      {"status \\", "fim da linha"},
  };
  for (const auto& c : cases) {
    Words w;
    std::string err;
    EXPECT_FALSE(tokenizeLine(c.line, w, err)) << c.line;
    EXPECT_NE(err.find(c.inMessage), std::string::npos) << c.line << " -> " << err;
  }
}

}  // namespace
