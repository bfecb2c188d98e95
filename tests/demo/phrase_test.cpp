// The phrase a child writes: 55 bytes, ISO-8859-1, no NUL.
#include "phrase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Phrase, IsFiftyFiveIsoBytesForEachChild) {
  for (int k = 1; k <= 3; k++) {
    char buf[500000];
    int n = formatPhrase(buf, sizeof buf, k);
    ASSERT_EQ(n, kPhraseLength) << k;
    std::string want = "FRASE POLITICAMENTE CORRECTA, cortesia do processo n";
    want += '\xBA';
    want += static_cast<char>('0' + k);
    want += '\n';
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want) << k;
  }
}

TEST(Phrase, RefusesABufferTooSmall) {
  char buf[kPhraseLength];  // no room for the terminating NUL
  EXPECT_EQ(formatPhrase(buf, sizeof buf, 1), -1);
}

}  // namespace
