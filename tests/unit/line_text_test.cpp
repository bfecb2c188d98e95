// The line text that match lines carry: escaping, the cut, and the way
// back.
#include "line_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

std::string shown(const std::string& text) {
  std::string out;
  appendLineText(out, text);
  return out;
}

// C1 controls, as UTF-8 encodes them: CSI, OSC and ST.
const std::string CSI = "\xc2\x9b", OSC = "\xc2\x9d", ST = "\xc2\x9c";

TEST(LineText, ControlBytesAreEscapedAndTheRestKept) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"erro: disco cheio", "erro: disco cheio"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"before\0after"s, "before\\x00after"},
      {"\x01\x1f\x7f ~", "\\x01\\x1f\\x7f ~"},
      {"C:\\dir\\x41", "C:\\\\dir\\\\x41"},  // a backslash never reads as an escape
      {"caf\xc3\xa9 \xe2\x82\xac \xff", "caf\xc3\xa9 \xe2\x82\xac \xff"},
      // C1 controls in UTF-8 (U+0080 to U+009F), CSI and OSC among them:
      // both bytes escaped.
      {CSI + "2J" + OSC + "0;owned" + ST, "\\xc2\\x9b2J\\xc2\\x9d0;owned\\xc2\\x9c"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // U+00A0 on is no control, and a lone 0xc2 or 0x9b no UTF-8: as they are.
      {"\xc2\xa0\xc2\xbf\xc3\x9b", "\xc2\xa0\xc2\xbf\xc3\x9b"},
      {"\xc2 \x9b \xc2", "\xc2 \x9b \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.want) << c.text;
}

TEST(LineText, AppendsToWhatIsThere) {
  std::string out = "p:     1 [x] ";
  appendLineText(out, "a\nb");
  EXPECT_EQ(out, "p:     1 [x] a\\x0ab");
}

TEST(LineText, ALongTextIsCutAtTheLimitWithItsMark) {
  std::string fits(kLineTextMax, 'a');
  EXPECT_EQ(shown(fits), fits);
  EXPECT_EQ(shown(fits + "b"), fits + std::string(kLineTextCut));
  // An escape that would pass the limit goes whole or not at all.
  std::string nearly(kLineTextMax - 2, 'a');
  EXPECT_EQ(shown(nearly + "\x1b"), nearly + std::string(kLineTextCut));
  EXPECT_EQ(shown(nearly + "\t"), nearly + "\\t");
  // A UTF-8 sequence is never cut in two.
  std::string euro = "\xe2\x82\xac";
  std::string odd(kLineTextMax - 1, 'a');
  EXPECT_EQ(shown(odd + euro), odd + std::string(kLineTextCut));
  // Stray continuation bytes are no sequence: cut where the limit falls.
  EXPECT_EQ(shown(odd + "\x80\x80"), odd + "\x80" + std::string(kLineTextCut));
  // An escaped C1 control goes whole or not at all, and what follows it
  // never takes it back.
  std::string eight(kLineTextMax - 8, 'a');
  EXPECT_EQ(shown(eight + CSI), eight + "\\xc2\\x9b");
  EXPECT_EQ(shown(eight + "a" + CSI), eight + "a" + std::string(kLineTextCut));
  EXPECT_EQ(shown(eight + CSI + "\x80"), eight + "\\xc2\\x9b" + std::string(kLineTextCut));
  // However long the line, the text stays bounded.
  std::string huge(1 << 20, '\x1b');
  EXPECT_LE(shown(huge).size(), kLineTextMax + kLineTextCut.size());
}

TEST(LineText, DecodingGivesBackTheBytes) {
  for (std::string text : {""s, "plain"s, "a\tb\rc\0d\x1b\x7f\\x41\\"s, "\xc3\xa9\xff"s,
                           "\xc2\x9b\xc2\x9d\xc2\x80\xc2\x9f\xc2"s, std::string(2045, '\xc2') + CSI,
                           std::string(3000, '\x01'), std::string(5000, 'z')}) {
    std::string bytes;
    bool cut = true;
    ASSERT_TRUE(decodeLineText(shown(text), bytes, cut));
    EXPECT_EQ(cut, shown(text).size() > kLineTextMax);
    EXPECT_EQ(bytes, cut ? text.substr(0, bytes.size()) : text);
  }
}

TEST(LineText, DecodingRefusesWhatNoEscapeMakes) {
  for (const char* bad : {"\\", "a\\q", "\\x4", "\\xZZ", "\\x4G", "\\[...] more", "\\[.."}) {
    std::string bytes;
    bool cut = false;
    EXPECT_FALSE(decodeLineText(bad, bytes, cut)) << bad;
  }
}

}  // namespace
