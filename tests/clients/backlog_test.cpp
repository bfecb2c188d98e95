// lastLinesStart: where the last n lines of the fallback file begin;
// readBacklog: those lines as the printer shows them.
#include "backlog.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "line_text.h"

namespace {

// The file's bytes in a file of memory (-1 when it could not be made).
int fileOf(const std::string& file) {
  int fd = memfd_create("fallback", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  return fd;
}

// The bytes from where the last n lines begin, up to end.
std::string tail(const std::string& file, long n, off_t end = -1) {
  int fd = fileOf(file);
  if (end < 0) end = static_cast<off_t>(file.size());
  off_t from = lastLinesStart(fd, end, n);
  close(fd);
  return file.substr(static_cast<size_t>(from), static_cast<size_t>(end - from));
}

TEST(Backlog, TheLastNCompleteLines) {
  struct Case {
    std::string file;
    long n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc\n", 3, "a\nb\nc\n"},
      {"a\nb\nc\n", 10, "a\nb\nc\n"},
      {"a\nb\nc\n", 0, ""},
      {"a\nb\nunfinished", 1, "b\nunfinished"},  // the unfinished line comes along, uncounted
      {"\n\n\n", 2, "\n\n"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.file, c.n), c.want) << c.file << " " << c.n;
  EXPECT_EQ(tail("a\nb\nc\nlater\n", 2, 6), "b\nc\n");  // only what lay before end
}

TEST(Backlog, AcrossManyReadBlocks) {
  std::string file;
  for (int i = 0; i < 100000; ++i) file += "/tmp/w.log: " + std::to_string(i) + " [x]\n";
  std::string want;
  for (int i = 100000 - 30000; i < 100000; ++i)
    want += "/tmp/w.log: " + std::to_string(i) + " [x]\n";
  EXPECT_EQ(tail(file, 30000), want);
  EXPECT_EQ(tail(file, 200000), file);
}

// lines, each long one shortened to its ends and its size, for a message.
std::string brief(const std::vector<std::string>& lines) {
  std::string b;
  for (const auto& l : lines)
    b += (l.size() <= 40 ? l
                         : l.substr(0, 8) + "...(" + std::to_string(l.size()) + " bytes)..." +
                               l.substr(l.size() - 8)) +
         "|";
  return b;
}

// What -n shows of a file and keeps of its unfinished last line: whole
// lines as they are, a line over kShownLineMax bytes as its first bytes and
// the cut mark, the unfinished line held (cut the same way) for what comes.
TEST(Backlog, TheLinesShownWithLongOnesCut) {
  const std::string mark(kLineTextCut);
  const std::string longest(kShownLineMax, 'x');
  const std::string head = longest + mark;  // a long line of x's as shown
  const std::string block(kBacklogBlock, 'x');
  // 'é' (two bytes) straddling the cap: cut before its lead byte.
  const std::string straddling = longest.substr(1) + "\xc3\xa9" + "tail";
  struct Case {
    const char* what;
    std::string file;
    long n;
    std::vector<std::string> lines;
    std::string partial;  // the unfinished line kept
    bool cut;             // and whether it was cut
  } cases[] = {
      {"the last two", "a\nb\nc\n", 2, {"b", "c"}, "", false},
      {"more asked than there are", "a\nb\n", 10, {"a", "b"}, "", false},
      {"an empty file", "", 5, {}, "", false},
      {"a last line without its line feed", "a\nb\nunfinished", 1, {"b"}, "unfinished", false},
      {"a line of the cap is whole", "a\n" + longest + "\n", 1, {longest}, "", false},
      {"one byte more is cut", longest + "y\nb\n", 5, {head, "b"}, "", false},
      {"a long line among short ones",
       "a\nb\n" + block + block + "\nc\nd\n",
       4,
       {"b", head, "c", "d"},
       "",
       false},
      {"a long line that is not among the last", block + "\nc\nd\n", 2, {"c", "d"}, "", false},
      {"a UTF-8 sequence is not split",
       straddling + "\n",
       1,
       {longest.substr(1) + mark},
       "",
       false},
      {"no line feed at all", block + block + block, 5, {}, longest, true},
      {"a long unfinished line after lines", "a\nb\n" + block + "y", 1, {"b"}, longest, true},
  };
  for (const auto& c : cases) {
    int fd = fileOf(c.file);
    sLineAssembler a{"", kShownLineMax, false};
    std::vector<std::string> lines;
    readBacklog(fd, static_cast<off_t>(c.file.size()), c.n, a, lines);
    close(fd);
    EXPECT_TRUE(lines == c.lines) << c.what << ": " << brief(lines);
    EXPECT_TRUE(a.partial == c.partial) << c.what << ": " << brief({a.partial});
    EXPECT_EQ(a.cut, c.cut) << c.what;
    // What the file gains next finishes the unfinished line.
    lines.clear();
    feedLines(a, "more\nnext\n", 10, lines);
    std::string finished = c.cut ? c.partial + mark : c.partial + "more";
    EXPECT_TRUE(lines == (std::vector<std::string>{finished, "next"}))
        << c.what << ": " << brief(lines);
  }
}

// The lines that end where the blocks read backwards meet: the last n
// lines filling exactly the last block, one line more or less, and with an
// unfinished line shifting the boundary by one byte.
TEST(Backlog, LinesAtABlockBoundary) {
  std::vector<std::string> all;
  std::string file;
  for (size_t i = 0; i < 3 * kBacklogBlock / 16; ++i) {
    char line[17];
    std::snprintf(line, sizeof line, "%015zu\n", i);  // 16 bytes
    file += line;
    all.emplace_back(line, 15);
  }
  const long perBlock = static_cast<long>(kBacklogBlock / 16);
  for (std::string unfinished : {"", "z"}) {
    std::string whole = file + unfinished;
    for (long n : {perBlock - 1, perBlock, perBlock + 1, 2 * perBlock}) {
      int fd = fileOf(whole);
      sLineAssembler a{"", kShownLineMax, false};
      std::vector<std::string> lines;
      readBacklog(fd, static_cast<off_t>(whole.size()), n, a, lines);
      close(fd);
      EXPECT_EQ(lines, std::vector<std::string>(all.end() - n, all.end()))
          << n << " " << unfinished;
      EXPECT_EQ(a.partial, unfinished) << n;
    }
  }
}

}  // namespace
