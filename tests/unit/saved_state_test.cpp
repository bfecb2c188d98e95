// The formats kept across restarts: the overseer's state file, a
// watcher's position file and its watch sheet; each read back as written,
// and every damaged one refused as what it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "position.h"
#include "state_file.h"

namespace {

std::vector<SavedWatch> sample() {
  SavedWatch a;
  a.path = "/var/log/app.log";
  // The explicit length of 5 keeps the zero byte and the c after it; without it the string would
  // end at b. The newline and the zero show that texts are read by length, not by line.
  a.strings = {{"literal", "-", "erro"}, {"literal", "-", std::string("a\nb\0c", 5)}};
  SavedWatch b;
  // This watch has no strings, and its path holds a space.
  b.path = "/var/log/empty watch.log";
  return {a, b};
}

TEST(StateFile, ReadsBackWhatItWrote) {
  std::string text = formatState(sample());
  EXPECT_EQ(text.substr(0, 16), "vigilog-state 1\n");  // the version first
  // Starts as a fault, so that None afterwards must have been set by the parser.
  StateFault f = StateFault::Corrupt;
  EXPECT_EQ(parseState(text, f), sample());
  EXPECT_EQ(f, StateFault::None);
  // A state with no watches gives the same empty vector as a refused one. Only the fault tells
  // them apart.
  EXPECT_EQ(parseState(formatState({}), f), std::vector<SavedWatch>{});
  EXPECT_EQ(f, StateFault::None);
}

TEST(StateFile, TheKindAndFlagsOfEachEntryAreWritten) {
  // Lengths count the bytes of the text without the newline that follows it: 16 for the path, 4
  // for erro, 5 for the text with a newline and a zero. The number after end counts files, so it
  // is 1 here despite two strings.
  EXPECT_EQ(formatState({sample()[0]}),
            "vigilog-state 1\nfile path 16\n/var/log/app.log\nstring literal - 4\nerro\n"
            "string literal - 5\n" +
                std::string("a\nb\0c", 5) + "\nend 1\n");
}

TEST(StateFile, RefusesWhatIsDamaged) {
  const std::string good = formatState(sample());
  // Truncated is for text that stops too early, Corrupt for text that is wrong as it stands.
  // Dropping 6 bytes removes exactly the closing "end 2" line, and 30 bytes are the two header
  // lines (16 + 13) plus the first byte of the path. A higher version is Newer even when the rest
  // is unreadable. Length 3 for /a/b leaves a b where the newline belongs.
  struct Case {
    const char* what;
    std::string text;
    StateFault fault;
  } cases[] = {
      {"empty", "", StateFault::Truncated},
      {"cut in its version line", "vigilog-st", StateFault::Truncated},
      {"cut before its end", good.substr(0, good.size() - 6), StateFault::Truncated},
      {"cut inside a text", good.substr(0, 30), StateFault::Truncated},
      {"a newer version", "vigilog-state 2\nend 0\n", StateFault::Newer},
      {"much newer", "vigilog-state 170\nwhatever\n", StateFault::Newer},
      {"an older version", "vigilog-state 0\nend 0\n", StateFault::Corrupt},
      {"not ours", "[state]\nfiles=1\n", StateFault::Corrupt},
      {"binary",
       std::string("\x7f"
                   "ELF\0\0\n",
                   7),
       StateFault::Corrupt},
      {"a wrong count", "vigilog-state 1\nend 3\n", StateFault::Corrupt},
      {"bytes after its end", good + "x", StateFault::Corrupt},
      {"a wrong length", "vigilog-state 1\nfile path 3\n/a/b\nend 1\n", StateFault::Corrupt},
      {"an unknown kind of file", "vigilog-state 1\nfile sock 2\n/a\nend 1\n", StateFault::Corrupt},
      {"an unknown kind of string",
       "vigilog-state 1\nfile path 2\n/a\nstring fuzzy - 1\nx\nend 1\n", StateFault::Corrupt},
      {"a string before any file", "vigilog-state 1\nstring literal - 1\nx\nend 0\n",
       StateFault::Corrupt},
      {"an empty path", "vigilog-state 1\nfile path 0\n\nend 1\n", StateFault::Corrupt},
      {"a negative length", "vigilog-state 1\nfile path -2\n/a\nend 1\n", StateFault::Corrupt},
  };
  for (const Case& c : cases) {
    // Starts as None, so each case has to set its own fault.
    StateFault f = StateFault::None;
    EXPECT_TRUE(parseState(c.text, f).empty()) << c.what;
    EXPECT_EQ(f, c.fault) << c.what;
  }
}

TEST(PositionFile, ReadsBackWhatItWroteAndRefusesTheRest) {
  // The fourth value is above the signed 64-bit range, so reading it as signed would not bring it
  // back. The second entry covers zeros.
  std::vector<SavedPosition> files = {{2049, 131, 4096, 0xfedcba9876543210ULL, 123456789012, 42},
                                      {2049, 7, 0, 0, 0, 0}};
  std::string text = formatPositions(files);
  EXPECT_EQ(text.substr(0, 19), "vigilog-position 1\n");
  EXPECT_EQ(parsePositions(text), files);
  EXPECT_EQ(parsePositions(formatPositions({})), std::vector<SavedPosition>{});
  // Refused in turn: no text, another version, no end line, five numbers in place of six, 5000 in
  // the third place where 4096 was accepted above, a negative number, and a count with no entry
  // behind it.
  const char* bad[] = {"",
                       "vigilog-position 2\nend 0\n",
                       "vigilog-position 1\n",
                       "vigilog-position 1\nfile 1 2 3 4 5\nend 1\n",
                       "vigilog-position 1\nfile 1 2 5000 4 5 6\nend 1\n",
                       "vigilog-position 1\nfile 1 2 3 4 -5 6\nend 1\n",
                       "vigilog-position 1\nend 1\n"};
  for (const char* b : bad) EXPECT_FALSE(parsePositions(b)) << b;
  // Losing just the final newline is enough for refusal.
  EXPECT_FALSE(parsePositions(text.substr(0, text.size() - 1)));
}

TEST(WatchSheet, CarriesItsPositionFileAndStrings) {
  for (bool toFile : {false, true}) {
    // The strings include a newline, a trailing zero byte kept by the length 4, and an empty one
    // that must still come back as an entry.
    WatchSheet s{"pos-0123456789abcdef", toFile, {"erro", std::string("x\ny\0", 4), ""}};
    std::optional<WatchSheet> back = parseSheet(formatSheet(s));
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->positionFile, s.positionFile);
    EXPECT_EQ(back->toFile, toFile);
    EXPECT_EQ(back->strings, s.strings);
  }
  WatchSheet s{"pos-0123456789abcdef", false, {"erro"}};
  EXPECT_FALSE(parseSheet("vigilog-watch 1\npipe\n"));
  EXPECT_FALSE(parseSheet("vigilog-watch 1\n5\n../up\n"));
  EXPECT_FALSE(parseSheet("vigilog-watch 1\npipe\n5\n../up\n"));  // a name in the directory only
  // The version line takes 16 bytes and the position name 20, so 30 bytes can't hold both.
  EXPECT_FALSE(parseSheet(formatSheet(s).substr(0, 30)));
}

TEST(PositionFile, NamesFollowThePathAlone) {
  EXPECT_EQ(positionFileOf("/var/log/a.log"), positionFileOf("/var/log/a.log"));
  EXPECT_NE(positionFileOf("/var/log/a.log"), positionFileOf("/var/log/b.log"));
  // A two-byte path still gives 20 characters, the length of the names used in the sheets above.
  EXPECT_EQ(positionFileOf("/x").size(), 20U);
}

}  // namespace
