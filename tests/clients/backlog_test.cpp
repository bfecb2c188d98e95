// lastLinesStart: where the last n lines of the fallback file begin.
#include "backlog.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

// The bytes from where the last n lines begin, up to end.
std::string tail(const std::string& file, long n, off_t end = -1) {
  int fd = memfd_create("fallback", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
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

}  // namespace
