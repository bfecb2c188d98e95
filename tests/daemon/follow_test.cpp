// The watcher follows its path through a log's life, against the real
// daemon: rotation (rename and create, copytruncate), deletion and
// re-creation, a symbolic link or a FIFO planted at the path; a writer
// keeps its old descriptor all along, as a logging program does.  And
// reports: they read the files the watcher holds, one child at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <vector>

#include "daemon_fixture.h"
#include "paths.h"

namespace testsys {
namespace {

const std::string kSwitched = "o caminho designa outro ficheiro, lido desde o início";

// A program that logs to the file: it opened it once and writes on.
class Writer {
 public:
  explicit Writer(const std::string& path) : fd_(open(path.c_str(), O_WRONLY | O_APPEND)) {}
  ~Writer() { close(fd_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool write(const std::string& s) {
    return ::write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

 private:
  int fd_;
};

int children(pid_t pid) {
  std::istringstream in(
      slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  int n = 0;
  for (std::string p; in >> p;) ++n;
  return n;
}

class Follow : public DaemonTest {
 protected:
  // The match lines of text whose numbers are among numbers, in order.
  std::string linesOfFile(const std::string& text, std::initializer_list<int> numbers) const {
    std::string r;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      for (int n : numbers)
        if (l + "\n" == ml(n, "x")) r += l + "\n";
    return r;
  }
  const std::string rotated = file + ".1";
  // The watcher's messages that contain wha
  size_t said(const std::string& what) { return count(w->errText(), what); }
};

// The path comes to name another file: the old one is still read while
// its writer appends (its lines keep their numbers, under the path's
// name); the new one is read from its start, numbered from 1.
TEST_F(Follow, ThePathNamingAnotherFileIsFollowedAndTheOldOneReadWhileWritten) {
  struct Case {
    const char* name;
    std::function<void()> replace;  // makes the path name a new, empty file
  };
  const std::vector<Case> cases = {
      {"rename and create (logrotate's create)",
       [this] {
         ASSERT_EQ(rename(file.c_str(), rotated.c_str()), 0);
         writeFile(file, "");
       }},
      {"delete and create",
       [this] {
         ASSERT_EQ(unlink(file.c_str()), 0);
         ASSERT_TRUE(w->sync());
         EXPECT_TRUE(waitFor([&] { return said("o caminho deixou de existir") == 1; }, 5000ms))
             << w->errText();
         writeFile(file, "");
       }},
      {"a symbolic link to another file",
       [this] {
         writeFile("/tmp/b.log", "");
         ASSERT_EQ(symlink("/tmp/b.log", "/tmp/link.tmp"), 0);
         ASSERT_EQ(rename("/tmp/link.tmp", file.c_str()), 0);
       }},
      {"a FIFO, then a file",
       [this] {
         ASSERT_EQ(unlink(file.c_str()), 0);
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         ASSERT_TRUE(w->sync());  // not held in an open of the FIFO
         EXPECT_TRUE(waitFor([&] { return said("o caminho não designa um ficheiro regular") == 1; },
                             5000ms))
             << w->errText();
         ASSERT_EQ(unlink(file.c_str()), 0);
         writeFile(file, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    unlink(rotated.c_str());
    unlink("/tmp/b.log");
    printer.clear();
    start("old 1\nold 2\n");
    ASSERT_TRUE(w->add("x"));
    Writer old(file);
    ASSERT_TRUE(old.write("x 3\n"));
    ASSERT_TRUE(w->sync());
    c.replace();
    ASSERT_TRUE(old.write("x 4\n"));
    ASSERT_TRUE(w->sync());
    appendFile(file, "x new 1\n");
    ASSERT_TRUE(w->sync());
    ASSERT_TRUE(old.write("x 5\n"));
    ASSERT_TRUE(w->sync());
    appendFile(file, "x new 2\n");
    // Each file's lines in order; between the two files, the order in
    // which the watcher reads them.
    std::string want = ml(3, "x") + ml(4, "x") + ml(1, "x") + ml(5, "x") + ml(2, "x");
    printer.waitFor([&](const std::string& t) { return t.size() >= want.size(); }, 10000ms);
    ASSERT_TRUE(w->sync());
    printer.settle(50ms);
    EXPECT_EQ(linesOfFile(printer.text(), {3, 4, 5}), ml(3, "x") + ml(4, "x") + ml(5, "x"));
    EXPECT_EQ(linesOfFile(printer.text(), {1, 2}), ml(1, "x") + ml(2, "x"));
    EXPECT_EQ(printer.text().size(), want.size());
    EXPECT_EQ(said(kSwitched), 1u) << w->errText();
    w.reset();
    printer.close();
  }
}

TEST_F(Follow, TheOldFileIsLetGoOnceItIsQuiet) {
  start("");
  ASSERT_TRUE(w->add("x"));
  {
    Writer old(file);
    ASSERT_TRUE(rename(file.c_str(), rotated.c_str()) == 0);
    writeFile(file, "");
    ASSERT_TRUE(old.write("x 1\n"));
  }
  ASSERT_TRUE(printer.waitFor([&](const std::string& t) { return t == ml(1, "x"); }, 10000ms))
      << printer.text() << w->errText();
  expectPrinted(ml(1, "x"));
  EXPECT_TRUE(
      waitFor([&] { return said("o ficheiro anterior deixou de ser escrito") == 1; }, 20000ms))
      << w->errText();
  printer.clear();
  appendFile(rotated, "x 2\n");  // no longer read
  appendFile(file, "x new\n");
  expectPrinted(ml(1, "x"));
}

// copytruncate: the file is copied, then cut to nothing while its writer
// goes on appending; every line after the cut is new, numbered from 1.
TEST_F(Follow, CopytruncateLosesNothing) {
  start("a\nb\n");
  ASSERT_TRUE(w->add("x"));
  Writer log(file);
  ASSERT_TRUE(log.write("x 3\n"));
  ASSERT_TRUE(printer.waitFor([&](const std::string& t) { return t == ml(3, "x"); }));
  writeFile(rotated, slurp(file));
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  ASSERT_TRUE(log.write("x after the cut\n"));  // right after it, no pause
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(log.write("x next\n"));
  expectPrinted(ml(3, "x") + ml(1, "x") + ml(2, "x"));
  EXPECT_EQ(said(kSwitched), 0u) << w->errText();
}

// A report whose minute a rotation cuts: the old file's part, then the
// new one's, each numbered as its match lines were.
TEST_F(Follow, AReportCoversTheOldFileThenTheNewOne) {
  start("l1\n");
  ASSERT_TRUE(w->add("x"));
  Writer old(file);
  appendFile(file, "x a\nx b\n");
  ASSERT_TRUE(w->sync());
  ASSERT_EQ(rename(file.c_str(), rotated.c_str()), 0);
  writeFile(file, "x c\n");
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(old.write("x d\n"));
  expectPrinted(ml(2, "x") + ml(3, "x") + ml(1, "x") + ml(4, "x"));
  printer.clear();
  ASSERT_TRUE(w->report("x"));
  expectPrinted(reportHeader("x", file) + ml(2, "x") + ml(3, "x") + ml(4, "x") + ml(1, "x") +
                "\n\n");
}

// A sparse hole (truncate -s +4T) holds no line feed: it is passed over,
// by the watch loop and by a report, instead of read.
TEST_F(Follow, AHoleIsNotAWall) {
  start("");
  ASSERT_TRUE(w->add("x"));
  appendFile(file, "x 1\n");
  ASSERT_TRUE(printer.waitFor([&](const std::string& t) { return t == ml(1, "x"); }));
  ASSERT_EQ(truncate(file.c_str(), 4 + (off_t{4} << 40)), 0);  // 4 TiB
  appendFile(file, "\nx 3\n");
  // Read, the hole would take many minutes of CPU.
  ASSERT_TRUE(
      printer.waitFor([&](const std::string& t) { return t == ml(1, "x") + ml(3, "x"); }, 20000ms))
      << printer.text();
  printer.clear();
  ASSERT_TRUE(w->report("x"));
  ASSERT_TRUE(printer.waitFor(
      [&](const std::string& t) {
        return t == reportHeader("x", file) + ml(1, "x") + ml(3, "x") + "\n\n";
      },
      20000ms))
      << printer.text();
}

// Reports asked for while the printer window does not read: one child at
// a time, the texts waiting in the watcher in order, every block whole.
TEST_F(Follow, ReportsRunOneAtATimeInOrderAndWhole) {
  start("");
  std::string lines;
  for (int i = 1; i <= 2000; ++i) lines += "a b c d e f g h\n";
  appendFile(file, lines);
  ASSERT_TRUE(w->sync());
  const std::string texts = "abcdefgh";
  std::string want;
  int most = 0;
  for (char t : texts) {
    std::string text(1, t);
    ASSERT_TRUE(w->report(text));
    most = std::max(most, children(w->pid()));
    want += reportHeader(text, file);
    for (int i = 1; i <= 2000; ++i) want += ml(i, text);
    want += "\n\n";
  }
  EXPECT_LE(most, 1);
  ASSERT_TRUE(
      printer.waitFor([&](const std::string& t) { return t.size() >= want.size(); }, 20000ms));
  printer.settle(50ms);
  EXPECT_TRUE(printer.text() == want) << printer.text().size() << " bytes, want " << want.size();
}

}  // namespace
}  // namespace testsys
