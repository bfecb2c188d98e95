// A watcher killed (SIGKILL): every request that hands its file a text is
// answered "terminated" at once, the registry stays as it was, and the
// other watchers go on unaffected; the file can be removed and watched
// again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

using WatcherKilled = SystemTest;

TEST_F(WatcherKilled, ItsRequestsAreAnsweredAtOnceAndTheOthersGoOn) {
  const std::vector<std::string> files = {"/tmp/a.log", "/tmp/b.log", "/tmp/c.log"};
  for (const auto& f : files) writeFile(f, "");
  ASSERT_NO_FATAL_FAILURE(startSystem(files));
  for (const auto& f : files) ASSERT_TRUE(addString(in, f, "x"));
  std::string before = in.status().value_or("");
  pid_t b = watcherPids(before)[files[1]];
  ASSERT_GT(b, 0);
  for (const auto& f : files) appendFile(f, "x\n");
  ASSERT_TRUE(printer.waitFor(
      [&](const std::string& t) { return t.size() == matchLine(files[0], 1, "x").size() * 3; }));
  printer.clear();

  ASSERT_EQ(kill(b, SIGKILL), 0);
  ASSERT_TRUE(gone(b));
  // Each request that needs the watcher is answered well inside the
  // overseer's own 3 s bound: it sees the watcher has ended.
  struct Req {
    int code;
    std::string text;
  } reqs[] = {{ADD_STRING, "y"}, {REMOVE_STRING, "x"}, {RECENT_REPORT, "x"}, {ADD_STRING, ""}};
  for (const auto& r : reqs) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(in.ask(static_cast<uint8_t>(r.code), {files[1], r.text}), WATCHER_GONE) << r.code;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << r.code;
  }
  // Requests that need no hand-over are answered as before.
  EXPECT_EQ(in.ask(ADD_STRING, {files[1], "x"}), STRING_ALREADY);
  EXPECT_EQ(in.ask(REMOVE_STRING, {files[1], "never"}), STRING_NOT_WATCHED);
  EXPECT_EQ(in.status(), before);

  // The other watchers: their hand-overs and their lines as before.
  for (const std::string& f : {files[0], files[2]}) {
    EXPECT_TRUE(addString(in, f, "y"));
    appendFile(f, "x y\n");
  }
  appendFile(files[1], "x y\n");
  std::string want = matchLine(files[0], 2, "x") + matchLine(files[0], 2, "y") +
                     matchLine(files[2], 2, "x") + matchLine(files[2], 2, "y");
  ASSERT_TRUE(printer.waitFor([&](const std::string& t) { return t.size() >= want.size(); }));
  for (const std::string& f : {files[0], files[2]}) ASSERT_TRUE(sync(in, f));
  printer.settle(50ms);
  EXPECT_EQ(linesOf(printer.text(), files[0]) + linesOf(printer.text(), files[2]), want);
  EXPECT_EQ(linesOf(printer.text(), files[1]), "");
  printer.clear();

  // Removed, and watched again by a new watcher from a clean slate.
  EXPECT_EQ(in.ask(REMOVE_FILE, {files[1]}), FILE_REMOVED);
  ASSERT_TRUE(addFile(in, files[1]));
  pid_t b2 = watcherPids(in.status().value_or(""))[files[1]];
  EXPECT_GT(b2, 0);
  EXPECT_NE(b2, b);
  ASSERT_TRUE(addString(in, files[1], "y"));
  appendFile(files[1], "x y\n");
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) {
    return t == matchLine(files[1], 3, "y");
  })) << printer.text();
}

// A watcher killed while the overseer waits for it to take a text: the
// wait ends within its bound, the registry is unchanged, and the next
// hand-over, to another watcher, reaches that watcher alone.
TEST_F(WatcherKilled, InTheMiddleOfItsHandOver) {
  const std::string a = "/tmp/a.log", b = "/tmp/b.log";
  writeFile(a, "");
  writeFile(b, "");
  ASSERT_NO_FATAL_FAILURE(startSystem({a, b}));
  std::string before = in.status().value_or("");
  pid_t wa = watcherPids(before)[a];
  // Stopped, it takes the signal only when it runs again: the overseer
  // waits.  It dies instead.
  kill(wa, SIGSTOP);
  ASSERT_TRUE(in.send(encode(ADD_STRING, {a, "lost"})));
  ASSERT_TRUE(waitFor(
      [&] {
        std::string s = slurp("/proc/" + std::to_string(wa) + "/status");
        size_t at = s.find("ShdPnd:");
        return at != std::string::npos &&
               (std::stoull(s.substr(at + 7), nullptr, 16) & (1ULL << (SIGUSR1 - 1)));
      },
      5000ms));
  kill(wa, SIGKILL);
  EXPECT_EQ(in.answer(5000ms), WATCHER_GONE);
  EXPECT_EQ(in.status(), before);
  ASSERT_TRUE(addString(in, b, "mine"));
  appendFile(a, "mine\n");
  appendFile(b, "mine\n");
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) { return t == matchLine(b, 1, "mine"); }));
  ASSERT_TRUE(sync(in, b));
  EXPECT_EQ(printer.settle(50ms), matchLine(b, 1, "mine"));
}

}  // namespace
}  // namespace fault
