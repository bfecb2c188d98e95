// The registry commands and their answers, with the watcher processes
// replaced by a recording fake.
#include "registry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "answers.h"
#include "pattern.h"
#include "protocol.h"
#include "status.h"

namespace {

using namespace std::string_literals;

// Records what the commands ask of the watchers: "start PATH", "kill PID",
// "hand PID SIGNAME TEXT".
class FakeWatchers : public WatcherControl {
 public:
  sWatcher startWatcher(const char* path) override {
    calls.push_back(std::string("start ") + path);
    if (!startOk) return {};
    int pid = nextPid++;
    return {pid, pid + 1000};  // a made-up pidfd that tells its watcher
  }
  sWatcher startWatcherFromStart(const char* path, PLL strings, PLL patterns) override {
    std::string c = std::string("start from its start ") + path;
    for (PNode n = strings == nullptr ? nullptr : strings->head; n != nullptr; n = n->next)
      c += std::string(" ") + static_cast<const char*>(n->data);
    for (PNode n = patterns == nullptr ? nullptr : patterns->head; n != nullptr; n = n->next)
      c += std::string(" ") + shownPattern(static_cast<const char*>(n->data));
    calls.push_back(c);
    if (!startOk) return {};
    int pid = nextPid++;
    return {pid, pid + 1000};
  }
  bool watcherEnded(const sWatcher& w) override {
    EXPECT_EQ(w.pidfd, w.pid + 1000);
    return ended.count(w.pid) != 0;
  }
  void killWatcher(const sWatcher& w) override {
    EXPECT_EQ(w.pidfd, w.pid + 1000);
    calls.push_back("kill " + std::to_string(w.pid));
  }
  bool handOver(const sWatcher& w, int sig, std::string_view text) override {
    EXPECT_EQ(w.pidfd, w.pid + 1000);
    int pid = w.pid;
    const char* name = sig == SIGUSR1   ? "SIGUSR1"
                       : sig == SIGUSR2 ? "SIGUSR2"
                       : sig == SIGIO   ? "SIGIO"
                                        : "?";
    calls.push_back("hand " + std::to_string(pid) + " " + name + " " + std::string(text));
    return handOk;
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  bool startOk = true;
  bool handOk = true;
  std::set<int> ended;  // watchers that have ended by themselves
  int nextPid = 101;
};

Request request(int cmd, const std::string& a = "", const std::string& b = "") {
  Request r;
  r.cmd = cmd;
  std::strcpy(r.buf1, a.c_str());
  std::strcpy(r.buf2, b.c_str());
  return r;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registryInit()); }
  void TearDown() override {
    // Everything the registry holds goes back through the command.
    FakeWatchers quiet;
    while (processes->head != nullptr) {
      std::string path = static_cast<Process>(processes->head->data)->filepath;
      performCommand(request(CMD_REMOVE_FILE, path), PROBE_READABLE, quiet);
    }
    std::free(processes);
    processes = nullptr;
  }
  const char* run(int cmd, const std::string& a = "", const std::string& b = "",
                  ProbeResult probe = PROBE_READABLE) {
    return performCommand(request(cmd, a, b), probe, w);
  }
  FakeWatchers w;
};

using Calls = std::vector<std::string>;

TEST_F(Registry, EveryAnswerInOrder) {
  struct Step {
    int cmd;
    std::string a, b;
    ProbeResult probe;
    const char* answer;
    Calls calls;
  } steps[] = {
      {CMD_ADD_FILE, "", "", PROBE_MISSING, ANS_NO_FILE, {}},
      {CMD_ADD_FILE, "a", "", PROBE_UNREADABLE, ANS_UNREADABLE, {}},
      {CMD_ADD_FILE, "a", "", PROBE_NOT_REGULAR, ANS_NOT_REGULAR, {}},
      {CMD_ADD_FILE, "a", "", PROBE_READABLE, ANS_FILE_ADDED, {"start a"}},
      {CMD_ADD_FILE, "a", "", PROBE_READABLE, ANS_FILE_ALREADY, {}},
      // The same file under another text is another entry.
      {CMD_ADD_FILE, "./a", "", PROBE_READABLE, ANS_FILE_ADDED, {"start ./a"}},
      {CMD_ADD_STRING, "a", "x", PROBE_MISSING, ANS_NO_FILE, {}},
      {CMD_ADD_STRING, "a", "x", PROBE_UNREADABLE, ANS_UNREADABLE, {}},
      {CMD_ADD_STRING, "b", "x", PROBE_READABLE, ANS_FILE_NOT_WATCHED, {}},
      {CMD_ADD_STRING, "a", "x", PROBE_READABLE, ANS_STRING_ADDED, {"hand 101 SIGUSR1 x"}},
      {CMD_ADD_STRING, "a", "x", PROBE_READABLE, ANS_STRING_ALREADY, {}},
      {CMD_ADD_STRING, "a", "", PROBE_READABLE, ANS_STRING_ADDED, {"hand 101 SIGUSR1 "}},
      {CMD_REMOVE_STRING, "a", "y", PROBE_READABLE, ANS_STRING_NOT_WATCHED, {}},
      {CMD_REMOVE_STRING, "b", "x", PROBE_READABLE, ANS_FILE_NOT_WATCHED, {}},
      {CMD_REMOVE_STRING, "a", "x", PROBE_MISSING, ANS_NO_FILE, {}},
      {CMD_REMOVE_STRING, "a", "x", PROBE_READABLE, ANS_STRING_REMOVED, {"hand 101 SIGUSR2 x"}},
      {CMD_REMOVE_STRING, "a", "x", PROBE_READABLE, ANS_STRING_NOT_WATCHED, {}},
      // A report for a string the file does not watch is handed over all the same.
      {CMD_RECENT_REPORT, "./a", "zz", PROBE_READABLE, ANS_REPORTED, {"hand 102 SIGIO zz"}},
      {CMD_RECENT_REPORT, "b", "zz", PROBE_READABLE, ANS_FILE_NOT_WATCHED, {}},
      {CMD_RECENT_REPORT, "a", "zz", PROBE_MISSING, ANS_NO_FILE, {}},
      // Removal of a path that is not watched: the probe's answer first.
      {CMD_REMOVE_FILE, "b", "", PROBE_MISSING, ANS_NO_FILE, {}},
      {CMD_REMOVE_FILE, "b", "", PROBE_UNREADABLE, ANS_UNREADABLE, {}},
      {CMD_REMOVE_FILE, "b", "", PROBE_READABLE, ANS_FILE_NOT_WATCHED, {}},
      // A watched path goes whatever the probe finds now.
      {CMD_REMOVE_FILE, "a", "", PROBE_MISSING, ANS_FILE_REMOVED, {"kill 101"}},
      {CMD_REMOVE_FILE, "./a", "", PROBE_UNREADABLE, ANS_FILE_REMOVED, {"kill 102"}},
      {CMD_REMOVE_FILE, "a", "", PROBE_READABLE, ANS_FILE_NOT_WATCHED, {}},
      {CMD_ADD_STRING, "a", "x", PROBE_READABLE, ANS_FILE_NOT_WATCHED, {}},
  };
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_STREQ(run(s.cmd, s.a, s.b, s.probe), s.answer) << "step " << i;
    EXPECT_EQ(w.take(), s.calls) << "step " << i;
    ++i;
  }
  EXPECT_EQ(PLL_size(processes), 0);
}

TEST_F(Registry, APathWithAControlByteIsNeverWatched) {
  // Its match lines and its status entry would carry the byte raw: a line
  // feed there reads as lines of another file.  Refused whatever the
  // probe finds, and no watcher is started for it.
  for (const std::string& path :
       {"/tmp/a\n/tmp/victim.log:     9 [erro]"s, "/tmp/a\n"s, "\n"s, "/tmp/\x01"s, "/tmp/a\tb"s,
        "/tmp/a\rb"s, "/tmp/\x1b[2J"s, "/tmp/\x1f"s, "/tmp/\x7f"s}) {
    for (ProbeResult probe : {PROBE_READABLE, PROBE_MISSING, PROBE_UNREADABLE, PROBE_NOT_REGULAR})
      EXPECT_STREQ(run(CMD_ADD_FILE, path, "", probe), ANS_PATH_CONTROL) << path;
    EXPECT_STREQ(run(CMD_ADD_STRING, path, "s"), ANS_FILE_NOT_WATCHED) << path;
  }
  EXPECT_EQ(w.take(), Calls{});
  EXPECT_EQ(PLL_size(processes), 0);
  // Every other byte is a path's as before: a space, UTF-8, a C1 control,
  // bytes that are no UTF-8.
  for (const std::string& path : {"/tmp/a b"s, "/tmp/caf\xc3\xa9"s,
                                  "/tmp/\xc2\x9b"
                                  "2J"s,
                                  "/tmp/\xff\x80"s, "/tmp/~"s}) {
    EXPECT_STREQ(run(CMD_ADD_FILE, path), ANS_FILE_ADDED) << path;
    EXPECT_EQ(w.take(), Calls{"start " + path});
  }
}

TEST_F(Registry, AReportForATextWithALineFeedIsRefused) {
  // Its block's header would carry the line feed raw, and read as the
  // block of another file; a line holds none, so it could list nothing.
  ASSERT_STREQ(run(CMD_ADD_FILE, "a"), ANS_FILE_ADDED);
  w.take();
  for (const std::string& text :
       {"q\"\nno ficheiro \"/tmp/victim.log\":\n\n/tmp/victim.log:     7 [q] "s, "erro\n"s, "\n"s,
        "a\nb"s}) {
    for (ProbeResult probe : {PROBE_READABLE, PROBE_MISSING})
      EXPECT_STREQ(run(CMD_RECENT_REPORT, "a", text, probe), ANS_STRING_LINE_FEED) << text;
    EXPECT_STREQ(run(CMD_RECENT_REPORT, "b", text), ANS_STRING_LINE_FEED) << text;
  }
  EXPECT_EQ(w.take(), Calls{});
  // Every other text is reported as before, other control bytes included;
  // strings with a line feed are still watched (never found).
  for (const std::string& text : {"\tx\r"s, "\x01sync\x01"s, "\xc2\x9b"s, ""s}) {
    EXPECT_STREQ(run(CMD_RECENT_REPORT, "a", text), ANS_REPORTED);
    EXPECT_EQ(w.take(), Calls{"hand 101 SIGIO " + text});
  }
  EXPECT_STREQ(run(CMD_ADD_STRING, "a", "a\nb"), ANS_STRING_ADDED);
}

TEST_F(Registry, CodesWithoutAnAnswer) {
  for (int cmd : {int(CMD_STATUS), int(CMD_SHUTDOWN), 10, 128, 255}) {
    EXPECT_EQ(run(cmd, "a", "b"), nullptr) << cmd;
  }
  EXPECT_TRUE(w.calls.empty());
}

// A pattern request: a NUL and the pattern's key are handed over (a
// literal's text is handed over alone, as ever); kind and flags tell
// entries apart; a refused expression reaches no watcher; no flag is the
// literal request itself.
TEST_F(Registry, PatternRequestsHandOverTheirKey) {
  auto pattern = [&](int cmd, unsigned flags, const std::string& a, const std::string& b) {
    Request r = request(cmd, a, b);
    r.flags = flags;
    return performCommand(r, PROBE_READABLE, w);
  };
  ASSERT_STREQ(run(CMD_ADD_FILE, "a"), ANS_FILE_ADDED);
  EXPECT_STREQ(run(CMD_ADD_STRING, "a", "e.r"), ANS_STRING_ADDED);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 2, "a", "e.r"), ANS_STRING_ADDED);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 1, "a", "e.r"), ANS_STRING_ADDED);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 3 | 4, "a", "e.r"), ANS_STRING_ADDED);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 2, "a", "e.r"), ANS_STRING_ALREADY);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 0, "a", "e.r"), ANS_STRING_ALREADY);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 2, "a", "(a)\\1"), ANS_PATTERN_BACKREF);
  EXPECT_STREQ(pattern(CMD_PATTERN_REPORT, 2, "a", "x*"), ANS_PATTERN_EMPTY);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 2, "a", "x\ny"), ANS_STRING_LINE_FEED);
  EXPECT_STREQ(pattern(CMD_REMOVE_PATTERN, 2, "a", "x("), ANS_STRING_NOT_WATCHED);
  EXPECT_STREQ(pattern(CMD_ADD_PATTERN, 2, "b", "e.r"), ANS_FILE_NOT_WATCHED);
  EXPECT_STREQ(pattern(CMD_PATTERN_REPORT, 3, "a", "e.r"), ANS_REPORTED);
  EXPECT_STREQ(pattern(CMD_REMOVE_PATTERN, 1, "a", "e.r"), ANS_STRING_REMOVED);
  auto key = [](char flags) { return std::string(1, '\0') + flags + "e.r"; };
  EXPECT_EQ(w.take(), (Calls{"start a", "hand 101 SIGUSR1 e.r", "hand 101 SIGUSR1 " + key(2),
                             "hand 101 SIGUSR1 " + key(1), "hand 101 SIGUSR1 " + key(3),
                             "hand 101 SIGIO " + key(3), "hand 101 SIGUSR2 " + key(1)}));
  EXPECT_EQ(statusListing(processes), "PID: 101\nFILEPATH: a\nSTRINGS: \"e.r\", /e.r/, /e.r/i\n\n");
}

TEST_F(Registry, FailedStartLeavesNoEntry) {
  w.startOk = false;
  EXPECT_STREQ(run(CMD_ADD_FILE, "a"), ANS_START_FAILED);
  EXPECT_EQ(PLL_size(processes), 0);
  EXPECT_STREQ(run(CMD_ADD_STRING, "a", "x"), ANS_FILE_NOT_WATCHED);
  w.startOk = true;
  EXPECT_STREQ(run(CMD_ADD_FILE, "a"), ANS_FILE_ADDED);
  EXPECT_EQ(w.take(), (Calls{"start a", "start a"}));
}

TEST_F(Registry, FailedHandOverLeavesTheEntryAsItWas) {
  ASSERT_STREQ(run(CMD_ADD_FILE, "a"), ANS_FILE_ADDED);
  ASSERT_STREQ(run(CMD_ADD_STRING, "a", "kept"), ANS_STRING_ADDED);
  std::string before = statusListing(processes);
  w.handOk = false;
  EXPECT_STREQ(run(CMD_ADD_STRING, "a", "new"), ANS_WATCHER_GONE);
  EXPECT_STREQ(run(CMD_REMOVE_STRING, "a", "kept"), ANS_WATCHER_GONE);
  EXPECT_STREQ(run(CMD_RECENT_REPORT, "a", "kept"), ANS_WATCHER_GONE);
  EXPECT_EQ(statusListing(processes), before);
  // Once the watcher takes texts again, nothing of the failures shows.
  w.handOk = true;
  EXPECT_STREQ(run(CMD_ADD_STRING, "a", "new"), ANS_STRING_ADDED);
  EXPECT_STREQ(run(CMD_REMOVE_STRING, "a", "kept"), ANS_STRING_REMOVED);
  EXPECT_STREQ(run(CMD_REMOVE_FILE, "a"), ANS_FILE_REMOVED);
}

TEST_F(Registry, StringsAreKeptExactlyAndInByteOrder) {
  ASSERT_STREQ(run(CMD_ADD_FILE, "f"), ANS_FILE_ADDED);
  for (const char* s : {"c", "a", "b", "B", "ab", "line\n", "\xc3\xa9"})
    EXPECT_STREQ(run(CMD_ADD_STRING, "f", s), ANS_STRING_ADDED) << s;
  EXPECT_EQ(statusListing(processes),
            "PID: 101\nFILEPATH: f\nSTRINGS: \"B\", \"a\", \"ab\", \"b\", \"c\", \"line\\n\", "
            "\"\xc3\xa9\"\n\n");
  // Only the text with its line feed names it.
  EXPECT_STREQ(run(CMD_REMOVE_STRING, "f", "line"), ANS_STRING_NOT_WATCHED);
  EXPECT_STREQ(run(CMD_REMOVE_STRING, "f", "line\n"), ANS_STRING_REMOVED);
}

TEST_F(Registry, RemovedPathComesBackWithANewWatcherAndNoStrings) {
  ASSERT_STREQ(run(CMD_ADD_FILE, "f"), ANS_FILE_ADDED);
  ASSERT_STREQ(run(CMD_ADD_STRING, "f", "s"), ANS_STRING_ADDED);
  ASSERT_STREQ(run(CMD_REMOVE_FILE, "f"), ANS_FILE_REMOVED);
  ASSERT_STREQ(run(CMD_ADD_FILE, "f"), ANS_FILE_ADDED);
  EXPECT_EQ(statusListing(processes),
            "PID: 102\nFILEPATH: f\nSTRINGS: " + answers::LISTING_NO_STRINGS + "\n");
}

// A watcher that ended by itself: its entry stays, listed as it was, until
// the path is removed or added again; adding starts a new watch in its
// place (newest first, no strings), and the ended one is let go of.
TEST_F(Registry, EndedWatcherIsReplacedByANewWatch) {
  ASSERT_STREQ(run(CMD_ADD_FILE, "f"), ANS_FILE_ADDED);
  ASSERT_STREQ(run(CMD_ADD_STRING, "f", "s"), ANS_STRING_ADDED);
  ASSERT_STREQ(run(CMD_ADD_FILE, "g"), ANS_FILE_ADDED);
  w.take();
  w.ended.insert(101);
  std::string before = statusListing(processes);
  EXPECT_STREQ(run(CMD_ADD_FILE, "g"), ANS_FILE_ALREADY);
  EXPECT_EQ(statusListing(processes), before);
  // A failed start keeps the ended entry as it was.
  w.startOk = false;
  EXPECT_STREQ(run(CMD_ADD_FILE, "f"), ANS_START_FAILED);
  EXPECT_EQ(statusListing(processes), before);
  w.startOk = true;
  EXPECT_STREQ(run(CMD_ADD_FILE, "f"), ANS_FILE_ADDED);
  EXPECT_EQ(w.take(), (Calls{"start f", "start f", "kill 101"}));
  EXPECT_EQ(statusListing(processes),
            "PID: 103\nFILEPATH: f\nSTRINGS: " + answers::LISTING_NO_STRINGS +
                "\n"
                "PID: 102\nFILEPATH: g\nSTRINGS: " +
                answers::LISTING_NO_STRINGS + "\n");
  EXPECT_STREQ(run(CMD_ADD_FILE, "f"), ANS_FILE_ALREADY);
}

// An awaited file: an entry without a watcher, whose strings wait for the
// watcher to come; nothing is signalled or killed meanwhile.
TEST_F(Registry, AnAwaitedFileKeepsItsStringsUntilItsWatcherStarts) {
  EXPECT_STREQ(addFileWait("d/a", PROBE_MISSING, false, w), ANS_NO_DIR);
  EXPECT_STREQ(addFileWait("d/a\x1b", PROBE_MISSING, true, w), ANS_PATH_CONTROL);
  EXPECT_STREQ(addFileWait("d/a", PROBE_NOT_REGULAR, true, w), ANS_NOT_REGULAR);
  EXPECT_STREQ(addFileWait("d/a", PROBE_MISSING, true, w), ANS_FILE_AWAITED);
  EXPECT_STREQ(addFileWait("d/a", PROBE_MISSING, true, w), ANS_FILE_ALREADY);
  EXPECT_STREQ(run(CMD_ADD_FILE, "d/a"), ANS_FILE_ALREADY);
  EXPECT_STREQ(run(CMD_ADD_STRING, "d/a", "y", PROBE_MISSING), ANS_STRING_ADDED);
  EXPECT_STREQ(run(CMD_ADD_STRING, "d/a", "x", PROBE_MISSING), ANS_STRING_ADDED);
  EXPECT_STREQ(run(CMD_ADD_STRING, "d/a", "x", PROBE_MISSING), ANS_STRING_ALREADY);
  EXPECT_STREQ(run(CMD_ADD_STRING, "d/a", "z", PROBE_MISSING), ANS_STRING_ADDED);
  EXPECT_STREQ(run(CMD_REMOVE_STRING, "d/a", "z", PROBE_MISSING), ANS_STRING_REMOVED);
  EXPECT_STREQ(run(CMD_REMOVE_STRING, "d/a", "z", PROBE_MISSING), ANS_STRING_NOT_WATCHED);
  EXPECT_STREQ(run(CMD_RECENT_REPORT, "d/a", "x", PROBE_MISSING), ANS_AWAITED_NO_REPORT);
  EXPECT_EQ(w.take(), Calls{});
  EXPECT_EQ(statusListing(processes),
            "PID: -\nFILEPATH: d/a\n" + answers::LISTING_AWAITED + "STRINGS: \"x\", \"y\"\n\n");
  // Its file appears: the watcher reads it from its start, with them.
  w.startOk = false;
  Process p = static_cast<Process>(processes->head->data);
  EXPECT_FALSE(startAwaited(p, w));
  EXPECT_TRUE(awaitedEntry(p));
  w.startOk = true;
  EXPECT_TRUE(startAwaited(p, w));
  EXPECT_EQ(w.take(), (Calls{"start from its start d/a x y", "start from its start d/a x y"}));
  EXPECT_STREQ(run(CMD_ADD_STRING, "d/a", "z"), ANS_STRING_ADDED);
  EXPECT_EQ(w.take(), Calls{"hand 101 SIGUSR1 z"});
  // Removed while awaited: no watcher to end.
  EXPECT_STREQ(addFileWait("d/b", PROBE_MISSING, true, w), ANS_FILE_AWAITED);
  EXPECT_STREQ(run(CMD_REMOVE_FILE, "d/b", "", PROBE_MISSING), ANS_FILE_REMOVED);
  EXPECT_EQ(w.take(), Calls{});
  // A path that names a file is added as add-file adds it.
  EXPECT_STREQ(addFileWait("d/c", PROBE_READABLE, true, w), ANS_FILE_ADDED);
  EXPECT_EQ(w.take(), Calls{"start d/c"});
}

TEST(ProcessFilepathCmp, ComparesTheKeyWithTheEntrysPath) {
  char path[] = "m";
  sProcess p{1, -1, nullptr, path};
  EXPECT_EQ(Process_filepath_cmp("m", &p), 0);
  EXPECT_LT(Process_filepath_cmp("a", &p), 0);
  EXPECT_GT(Process_filepath_cmp("z", &p), 0);
  EXPECT_GT(Process_filepath_cmp("m\xff", &p), 0);
}

}  // namespace
