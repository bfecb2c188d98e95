// The whole system: the real overseer starts the real watchers; the test
// is the command interpreter and the printer window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "answers.h"
#include "fifo_peers.h"
#include "paths.h"
#include "request_codes.h"
#include "system.h"
#include "watcher_peer.h"

namespace testsys {
namespace {

using namespace codes;  // the request codes

using namespace answers;

// The line numbers of the match lines for x in text.
std::vector<long long> numbers(const std::string& text) {
  std::vector<long long> r;
  for (size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1))
    r.push_back(std::stoll(text.substr(at + 2)));
  return r;
}

class EndToEnd : public ::testing::Test {
 protected:
  const std::string a = "/tmp/a.log";
  const std::string b = "/tmp/b.log";

  void SetUp() override {
    writeFile(a, "one\ntwo\n");
    writeFile(b, "");
    ASSERT_TRUE(printer.open());
    std::vector<std::string> argv = {binDir() + "/overseer"};
    argv.insert(argv.end(), options.begin(), options.end());
    overseer = Session(argv, binDir());
    ASSERT_TRUE(in.connect());
  }

  void addString(const std::string& path, const std::string& s) {
    ASSERT_EQ(in.ask(ADD_STRING, {path, s}), STRING_ADDED);
  }
  // Two hand-overs to the watcher of path: it has then scanned and written
  // what was appended before.
  void sync(const std::string& path) {
    addString(path, "\x01sync");
    ASSERT_EQ(in.ask(REMOVE_STRING, {path, "\x01sync"}), STRING_REMOVED);
  }
  std::string lines(const std::vector<long long>& numbers) const {
    std::string r;
    for (long long n : numbers) r += matchLine(a, n, "x");
    return r;
  }
  void expectPrinted(const std::string& path, const std::string& want) {
    printer.waitFor([&](const std::string& t) { return t.size() >= want.size(); }, 10000ms);
    sync(path);
    printer.settle(50ms);
    EXPECT_EQ(printer.text(), want);
    printer.clear();
  }

  std::vector<std::string> options;  // the overseer's command-line options
  Printer printer;
  Session overseer;
  Interp in;
};

class EndToEndLineText : public EndToEnd {
 protected:
  void SetUp() override {
    options = {"--line-text"};
    EndToEnd::SetUp();
  }
};

TEST_F(EndToEnd, AppendedLinesWithAWatchedStringReachThePrinterWindow) {
  ASSERT_EQ(in.ask(ADD_FILE, {a}), FILE_ADDED);
  ASSERT_EQ(in.ask(ADD_FILE, {b}), FILE_ADDED);
  addString(a, "err");
  addString(a, "warn\n");  // watched as "warn"
  addString(b, "b");
  // Two watchers write independently: one file at a time.
  appendFile(a, "an err\nwarn and err\nnothing\n");
  expectPrinted(a, matchLine(a, 3, "err") + matchLine(a, 4, "err") + matchLine(a, 4, "warn"));
  appendFile(b, "b\n");
  expectPrinted(b, matchLine(b, 1, "b"));
  ASSERT_EQ(in.ask(REMOVE_STRING, {a, "err"}), STRING_REMOVED);
  appendFile(a, "err\n");
  expectPrinted(a, "");
}

// Interpreter connected, no printer window yet: a line appended before the
// window comes is shown once it does, in the window and nowhere else.
TEST_F(EndToEnd, ALineAppendedBeforeTheFirstPrinterWindowIsShownWhenItComes) {
  printer.close();
  ASSERT_EQ(in.ask(ADD_FILE, {a}), FILE_ADDED);
  addString(a, "erro");
  appendFile(a, "erro antes do printer\n");
  sync(a);
  ASSERT_TRUE(printer.open());
  expectPrinted(a, matchLine(a, 3, "erro"));
  EXPECT_EQ(slurp(FILE_PRINTER), "");
}

TEST_F(EndToEnd, WhileTheInterpreterIsAwayOutputGoesToTheFallbackFile) {
  ASSERT_EQ(in.ask(ADD_FILE, {a}), FILE_ADDED);
  addString(a, "x");
  in.disconnect();  // the overseer broadcasts SIGFPE, then waits for an interpreter
  ASSERT_TRUE(testsys::waitFor(
      [&] {
        appendFile(a, "x\n");  // until a line lands in the fallback file
        return slurp(FILE_PRINTER).find("[x]") != std::string::npos;
      },
      5000ms));
  ASSERT_TRUE(in.connect());  // SIGPIPE: back to the printer FIFO
  sync(a);
  std::string fallback = slurp(FILE_PRINTER);
  std::string fifo = printer.settle(50ms);
  // Every line appended so far went to one of the two, once, each in
  // order; the fallback file's lines are those of one run of time.
  std::vector<long long> inFile = numbers(fallback), inFifo = numbers(fifo);
  ASSERT_FALSE(inFile.empty());
  EXPECT_TRUE(std::is_sorted(inFile.begin(), inFile.end()));
  EXPECT_TRUE(std::is_sorted(inFifo.begin(), inFifo.end()));
  std::vector<long long> all = inFile;
  all.insert(all.end(), inFifo.begin(), inFifo.end());
  std::sort(all.begin(), all.end());
  std::vector<long long> want;
  for (long long n = 3; n < 3 + static_cast<long long>(all.size()); ++n) want.push_back(n);
  EXPECT_EQ(all, want);
  EXPECT_EQ(inFile.back() - inFile.front() + 1, static_cast<long long>(inFile.size()));
  EXPECT_EQ(fallback + fifo, lines(inFile) + lines(inFifo));
  long long n = all.back();
  printer.clear();
  appendFile(a, "x\n");
  expectPrinted(a, matchLine(a, n + 1, "x"));
  EXPECT_EQ(slurp(FILE_PRINTER), fallback);
}

TEST_F(EndToEnd, ARecentReportListsTheLinesOfTheLastMinute) {
  ASSERT_EQ(in.ask(ADD_FILE, {a}), FILE_ADDED);
  addString(a, "x");
  appendFile(a, "x 1\ny\nx 2\n");
  expectPrinted(a, matchLine(a, 3, "x") + matchLine(a, 5, "x"));
  ASSERT_EQ(in.ask(RECENT_REPORT, {a, "y"}), REPORTED);
  expectPrinted(a, reportHeader("y", a) + matchLine(a, 4, "y") + "\n\n");
}

TEST_F(EndToEndLineText, MatchLinesAndReportsCarryTheLine) {
  ASSERT_EQ(in.ask(ADD_FILE, {a}), FILE_ADDED);
  addString(a, "x");
  appendFile(a, std::string("x \x1b[2J\0end\ny\n", 14));
  expectPrinted(a, a + ":     3 [x] x \\x1b[2J\\x00end\n");
  ASSERT_EQ(in.ask(RECENT_REPORT, {a, "y"}), REPORTED);
  expectPrinted(a, reportHeader("y", a) + a + ":     4 [y] y\n\n\n");
}

// Without the option nothing changes, whatever the overseer's environment
// held.
class EndToEndNoLineText : public EndToEnd {
 protected:
  void SetUp() override {
    setenv("VIGILOG_LINE_TEXT", "1", 1);
    EndToEnd::SetUp();
    unsetenv("VIGILOG_LINE_TEXT");
  }
};

TEST_F(EndToEndNoLineText, MatchLinesStayAsTheyWere) {
  ASSERT_EQ(in.ask(ADD_FILE, {a}), FILE_ADDED);
  addString(a, "x");
  appendFile(a, "x and more\n");
  expectPrinted(a, matchLine(a, 3, "x"));
}

}  // namespace
}  // namespace testsys
