// The overseer serving an interpreter: every answer byte for byte, the
// status listing, and bad or garbage input answered or dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <thread>

#include "overseer_fixture.h"

namespace {

using namespace overseer_sys;

TEST_F(OverseerTest, AnswersEveryRequestByteForByte) {
  mkdirs(WD + "/dir");
  mkfifo((WD + "/fifo").c_str(), 0600);
  symlink("loop", (WD + "/loop").c_str());
  writeFile(WD + "/two\nlines.log", "");
  struct Step {
    int code;
    std::vector<std::string> args;
    std::string answer;
  } steps[] = {
      {ADD_FILE, {""}, NO_FILE},
      {ADD_FILE, {"missing.log"}, NO_FILE},
      {ADD_FILE, {"f.log/below"}, NO_FILE},
      {ADD_FILE, {"dir"}, NOT_REGULAR},
      {ADD_FILE, {"fifo"}, NOT_REGULAR},
      {ADD_FILE, {"/dev/null"}, NOT_REGULAR},
      {ADD_FILE, {"loop"}, UNREADABLE},
      // A peer that sends a path with a control byte is refused as well.
      {ADD_FILE, {"two\nlines.log"}, PATH_CONTROL},
      {ADD_FILE, {"missing\x1b.log"}, PATH_CONTROL},
      {ADD_STRING, {"two\nlines.log", "erro"}, FILE_NOT_WATCHED},
      {ADD_FILE, {"f.log"}, FILE_ADDED},
      {ADD_FILE, {"f.log"}, FILE_ALREADY},
      {ADD_STRING, {"missing.log", "erro"}, NO_FILE},
      {ADD_STRING, {"g.log", "erro"}, FILE_NOT_WATCHED},
      {ADD_STRING, {"fifo", "erro"}, FILE_NOT_WATCHED},
      {ADD_STRING, {"f.log", "erro"}, STRING_ADDED},
      {ADD_STRING, {"f.log", "erro"}, STRING_ALREADY},
      {ADD_STRING, {"f.log", ""}, STRING_ADDED},
      {REMOVE_STRING, {"f.log", "aviso"}, STRING_NOT_WATCHED},
      {REMOVE_STRING, {"dir", "erro"}, FILE_NOT_WATCHED},
      {REMOVE_STRING, {"f.log", "erro"}, STRING_REMOVED},
      {RECENT_REPORT, {"f.log", "not watched"}, REPORTED},
      {RECENT_REPORT, {"g.log", "x"}, FILE_NOT_WATCHED},
      {RECENT_REPORT, {"missing.log", "x"}, NO_FILE},
      {RECENT_REPORT, {"f.log", "x\ny"}, STRING_LINE_FEED},
      {REMOVE_FILE, {"missing.log"}, NO_FILE},
      {REMOVE_FILE, {"loop"}, UNREADABLE},
      {REMOVE_FILE, {"g.log"}, FILE_NOT_WATCHED},
      {REMOVE_FILE, {"fifo"}, FILE_NOT_WATCHED},
  };
  for (const auto& s : steps) {
    std::string bytes = std::string(1, static_cast<char>(s.code));
    for (const auto& a : s.args) bytes += std::string(1, static_cast<char>(a.size())) + a;
    ASSERT_TRUE(in.send(bytes));
    EXPECT_EQ(in.answer(), s.answer) << s.code << " " << s.args[0];
  }
  // The watcher took the texts: it watches the empty string alone.
  pid_t pid = watcherOf("f.log");
  ASSERT_TRUE(appendUntilShown("f.log", ""));
  EXPECT_EQ(matchesFor("f.log", "erro"), Strings{""});
  // A status listing and a shutdown put nothing on the answer FIFO: the
  // next answer is the next request's.
  EXPECT_EQ(in.status(), entry(pid, "f.log", "\"\"\n\n"));
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(in.status(), EMPTY_LISTING);
  // The FIFOs that the overseer made are private.
  for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING}) {
    struct stat st;
    ASSERT_EQ(lstat(p, &st), 0) << p;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  ASSERT_TRUE(in.send(std::string(1, SHUTDOWN)));
  EXPECT_EQ(in.answer(), std::nullopt);  // end of file, no byte
  int st = ov_->exitStatus();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

TEST_F(OverseerTest, StatusListsTheRegistryNewestFirst) {
  EXPECT_EQ(in.status(), EMPTY_LISTING);
  pid_t f = watch("f.log");
  pid_t g = watch(WD + "/g.log");
  pid_t f2 = watch("./f.log");  // the same file under another text: its own entry
  for (const char* s : {"c", "a", "b", "say \"x\", y", "two\nlines"})
    EXPECT_EQ(in.ask(ADD_STRING, {"f.log", s}), STRING_ADDED);
  EXPECT_EQ(in.ask(ADD_STRING, {WD + "/g.log", "only"}), STRING_ADDED);
  std::string want =
      entry(f2, "./f.log", NO_STRINGS) + entry(g, WD + "/g.log", "\"only\"\n\n") +
      entry(f, "f.log", "\"a\", \"b\", \"c\", \"say \\\"x\\\", y\", \"two\\nlines\"\n\n");
  EXPECT_EQ(in.status(), want);
  // An ended watcher is listed with the pid it had.
  kill(g, SIGKILL);
  ASSERT_TRUE(gone(g));
  EXPECT_EQ(in.status(), want);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  ASSERT_TRUE(gone(f));
  // A new watcher, and no strings.
  pid_t f3 = watch("f.log");
  EXPECT_NE(f3, f);
  EXPECT_EQ(in.status(), entry(f3, "f.log", NO_STRINGS) +
                             want.substr(0, want.find("PID: " + std::to_string(f) + "\n")));
}

TEST_F(OverseerTest, BadInputIsAnsweredOrDroppedAndServingGoesOn) {
  writeFile(WD + "/a", "");
  // Unknown codes are one byte each and get no answer: the next answer is
  // the valid request's.
  ASSERT_TRUE(in.send("\x40\x80\xff\x41" + encode(ADD_FILE, {"missing"})));
  EXPECT_EQ(in.answer(), NO_FILE);
  // A NUL ends the text; the request still ends after all its bytes.
  ASSERT_TRUE(in.send(std::string("\x00\x05"
                                  "a\0bcd",
                                  7) +
                      encode(ADD_STRING, {"a", std::string("s\0t", 3)})));
  EXPECT_EQ(in.answer(), FILE_ADDED);
  EXPECT_EQ(in.answer(), STRING_ADDED);
  // A request that arrives in pieces is read whole.
  std::string slow = encode(ADD_STRING, {"a", "in pieces"});
  for (char c : slow) {
    ASSERT_TRUE(in.send(std::string(1, c)));
    std::this_thread::sleep_for(2ms);  // shapes the input; nothing waits on it
  }
  EXPECT_EQ(in.answer(), STRING_ADDED);
  pid_t pid = watcherOf("a");
  EXPECT_EQ(in.status(), entry(pid, "a", "\"in pieces\", \"s\"\n\n"));
  // Garbage requests of every length and code but the two that change the
  // connection (status, shutdown) and those of awaited files and globs
  // (their own tests): each of codes 0..4 and 7..9 gets one known answer
  // (an add-file whose path holds a control byte, or a report whose text
  // holds a line feed: their refusals; a pattern's refusals).
  std::mt19937 rng(7);
  std::string garbage;
  int answered = 0;
  for (int i = 0; i < 300; ++i) {
    int code;
    do code = static_cast<int>(rng() % 256);
    while (code == STATUS || code == SHUTDOWN || (code >= ADD_FILE_WAIT && code <= REMOVE_GLOB));
    garbage += static_cast<char>(code);
    bool pattern = code >= ADD_PATTERN && code <= PATTERN_REPORT;
    int fields = code < 2 ? 1 : code < 5 ? 2 : pattern ? 3 : 0;
    for (int f = 0; f < fields; ++f) {
      std::string arg(rng() % 256, '\0');
      for (auto& c : arg) c = static_cast<char>(rng() % 256);
      garbage += static_cast<char>(arg.size()) + arg;
    }
    if (code < 5 || pattern) ++answered;
  }
  std::thread sender([&] { in.send(garbage); });
  for (int i = 0; i < answered; ++i) {
    auto a = in.answer();
    ASSERT_TRUE(a == NO_FILE || a == UNREADABLE || a == FILE_NOT_WATCHED || a == PATH_CONTROL ||
                a == STRING_LINE_FEED || a == PATTERN_BACKREF || a == PATTERN_EMPTY ||
                a.value_or("").rfind(PATTERN_INVALID, 0) == 0)
        << i << ": " << a.value_or("none");
  }
  sender.join();
  EXPECT_EQ(in.ask(RECENT_REPORT, {"a", "still here"}), REPORTED);
}

}  // namespace
