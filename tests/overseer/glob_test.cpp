// The glob entries: the checks of a pattern, the string requests given a
// pattern, and their listing, with the watchers replaced by a recording
// fake.
#include "glob.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "answers.h"
#include "pattern.h"
#include "protocol.h"
#include "status.h"

namespace {

// The table pairs a pattern with the exact text checkPattern must give. Only a whole ".."
// component is refused, so "/var/log/..x*" passes while "/var/log/.." does not.
TEST(GlobPattern, EachRefusalHasItsAnswer) {
  struct Case {
    std::string pattern;
    const char* answer;  // null: accepted
  } cases[] = {
      {"/var/log/app/*.log", nullptr},
      {"*.log", nullptr},
      {"/x?[ab]", nullptr},
      {"/var/log/app.log", nullptr},  // no glob character: that one name
      {"/var/l*g/app/x.log", ANS_GLOB_IN_DIR},
      {"/var/[l]og/*.log", ANS_GLOB_IN_DIR},
      {"a?/b", ANS_GLOB_IN_DIR},
      {"/var/log/../*.log", ANS_GLOB_BAD},
      {"../*.log", ANS_GLOB_BAD},
      {"/var/log/..", ANS_GLOB_BAD},
      {"/var/log/..x*", nullptr},
      {"/var/log/x\x01*", ANS_PATH_CONTROL},
      {"", ANS_NO_FILE},
      {"/var/log/", ANS_NO_FILE},
  };
  for (const auto& c : cases) {
    // The size given is the text's own length, so none of these cases is refused for a NUL; the
    // check after the loop covers that.
    const char* got = checkPattern(c.pattern.c_str(), c.pattern.size());
    if (c.answer == nullptr)
      EXPECT_EQ(got, nullptr) << c.pattern << ": " << got;
    else
      EXPECT_STREQ(got, c.answer) << c.pattern;
  }
  // A NUL in the field: the text is shorter than the field.
  EXPECT_STREQ(checkPattern("/var/log/*.log", 18), ANS_GLOB_BAD);
}

TEST(GlobPattern, MatchesInTheLastComponentLikeTheShell) {
  Glob g = newGlob("/var/log/app.log*");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->dir, "/var/log");
  EXPECT_STREQ(g->name, "app.log*");
  EXPECT_TRUE(globMatches(g, "app.log"));
  EXPECT_TRUE(globMatches(g, "app.log.1"));
  EXPECT_FALSE(globMatches(g, "xapp.log"));
  Glob dots = newGlob("*");
  ASSERT_NE(dots, nullptr);
  EXPECT_STREQ(dots->dir, ".");
  EXPECT_FALSE(globMatches(dots, ".hidden"));
  EXPECT_FALSE(globMatches(dots, "."));
  EXPECT_FALSE(globMatches(dots, ".."));
  Glob root = newGlob("/*.log");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->dir, "/");
  // freeGlob takes a WatcherControl even for globs like these three, which were given no files.
  class None : public WatcherControl {
    sWatcher startWatcher(const char*) override { return {}; }
    bool watcherEnded(const sWatcher&) override { return true; }
    void killWatcher(const sWatcher&) override {}
    bool handOver(const sWatcher&, int, std::string_view) override { return false; }
  } none;
  freeGlob(g, none);
  freeGlob(dots, none);
  freeGlob(root, none);
}

// Hand-overs and kills, by watcher pid; a watcher in failing does not take
// its hand-over.
class Recorder : public WatcherControl {
 public:
  sWatcher startWatcher(const char*) override { return {}; }
  bool watcherEnded(const sWatcher&) override { return false; }
  // Only the pid is written down and no signal is sent, so the tests can use made-up pids.
  void killWatcher(const sWatcher& w) override { calls.push_back("kill " + std::to_string(w.pid)); }
  // A pattern's hand-over (a NUL, its flags byte, its text) is recorded as
  // the listing shows the pattern.
  bool handOver(const sWatcher& w, int sig, std::string_view text) override {
    std::string shown(text);
    // Dropping the leading NUL leaves the flags byte and the text for shownPattern, so a regex
    // err(or)? is recorded as /err(or)?/.
    if (!text.empty() && text[0] == '\0') shown = shownPattern(text.substr(1));
    calls.push_back("hand " + std::to_string(w.pid) + (sig == SIGUSR1 ? " add " : " other ") +
                    shown);
    // The call is recorded before it fails, so a refused hand-over still shows in calls. The
    // initial -1 equals no pid used here.
    return w.pid != failing;
  }
  std::vector<std::string> calls;
  int failing = -1;
};

// Both texts must fit their buffers with the ending NUL. A pattern request also needs its flags,
// which the caller sets afterwards.
Request request(int cmd, const char* a, const char* b) {
  Request r;
  r.cmd = cmd;
  std::strcpy(r.buf1, a);
  std::strcpy(r.buf2, b);
  return r;
}

// The steps build on one another: the glob's strings and files, and the recorder's failing pid,
// carry over from each request to the next.
TEST(GlobStrings, ReachEveryFileAndAFileThatFailsEnds) {
  ASSERT_TRUE(globsInit());
  Recorder w;
  Glob g = newGlob("/l/*.log");
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(PLL_push(globs, g));
  PLL none = PLL_new();
  EXPECT_EQ(statusListing(none, globs), "GLOB: /l/*.log\n" + answers::LISTING_GLOB_NO_FILES +
                                            "STRINGS: " + answers::LISTING_NO_STRINGS + "\n");
  ASSERT_NE(addGlobFile(g, "a.log", {7, -1}), nullptr);
  ASSERT_NE(addGlobFile(g, "b.log", {8, -1}), nullptr);
  using Calls = std::vector<std::string>;
  EXPECT_STREQ(globStringRequest(g, request(CMD_ADD_STRING, "/l/*.log", "erro"), w),
               ANS_STRING_ADDED);
  // The file added last comes first, so 8 (b.log) is handed the text before 7 (a.log).
  EXPECT_EQ(w.calls, (Calls{"hand 8 add erro", "hand 7 add erro"}));
  w.calls.clear();
  EXPECT_STREQ(globStringRequest(g, request(CMD_ADD_STRING, "/l/*.log", "erro"), w),
               ANS_STRING_ALREADY);
  EXPECT_STREQ(globStringRequest(g, request(CMD_RECENT_REPORT, "/l/*.log", "a\nb"), w),
               ANS_STRING_LINE_FEED);
  // Neither the duplicate nor the text with a line feed got as far as a watcher.
  EXPECT_EQ(w.calls, Calls{});
  w.failing = 8;
  EXPECT_STREQ(globStringRequest(g, request(CMD_REMOVE_STRING, "/l/*.log", "erro"), w),
               ANS_STRING_REMOVED);
  // Watcher 8 is killed as soon as it fails, and 7 is still served. The answer stays "removed",
  // because the string leaves the glob even when one file could not take it.
  EXPECT_EQ(w.calls, (Calls{"hand 8 other erro", "kill 8", "hand 7 other erro"}));
  EXPECT_STREQ(globStringRequest(g, request(CMD_REMOVE_STRING, "/l/*.log", "erro"), w),
               ANS_STRING_NOT_WATCHED);
  PLL tmp = PLL_new();
  // The file of the killed watcher has left the glob, so only pid 7 is listed.
  EXPECT_EQ(statusListing(tmp, globs), "GLOB: /l/*.log\nPID: 7\nFILEPATH: /l/a.log\nSTRINGS: " +
                                           answers::LISTING_NO_STRINGS + "\n");
  // A pattern reaches every file as its own entry, refused as for a file.
  w.calls.clear();
  Request re = request(CMD_ADD_PATTERN, "/l/*.log", "err(or)?");
  re.flags = PATTERN_REGEX;
  EXPECT_STREQ(globStringRequest(g, re, w), ANS_STRING_ADDED);
  EXPECT_EQ(w.calls, (Calls{"hand 7 add /err(or)?/"}));
  EXPECT_EQ(statusListing(tmp, globs),
            "GLOB: /l/*.log\nPID: 7\nFILEPATH: /l/a.log\nSTRINGS: /err(or)?/\n\n");
  // "x*" also matches zero x's, that is, empty text, and is refused for that.
  Request empty = request(CMD_ADD_PATTERN, "/l/*.log", "x*");
  empty.flags = PATTERN_REGEX;
  EXPECT_EQ(std::string(globStringRequest(g, empty, w)), answers::PATTERN_EMPTY);
  // Only the command changes, so the text and flags are those the pattern was added with.
  re.cmd = CMD_REMOVE_PATTERN;
  EXPECT_STREQ(globStringRequest(g, re, w), ANS_STRING_REMOVED);
  // The comparison is by pointer, 0 meaning found. The glob leaves the shared list before it is
  // freed, so globs keeps no pointer to freed memory.
  PLL_remove(globs, g, [](const void* k, const void* e) { return k == e ? 0 : 1; });
  freeGlob(g, w);
  std::free(tmp);
  std::free(none);
}

}  // namespace
