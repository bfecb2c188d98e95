// The registry's add/remove cycle, end to end, under valgrind's memcheck:
// the real overseer (run by valgrind) with the real daemon, driven over the
// real FIFOs, adds and removes files and strings many times, through every
// path that allocates or releases an entry or a string copy, and ends with
// an empty registry.
//
// How it ends: CMD_SHUTDOWN kills the whole process group with SIGKILL,
// which valgrind cannot outlive to report.  So the test ends the overseer
// alone with SIGTERM (whose default action ends it): valgrind then writes
// its leak report on the way out.  At that moment the registry is empty, so
// every block an entry or a string ever held must have been freed; only the
// registry's empty list remains, still reachable from its global.  Any
// memcheck error or any definitely, indirectly or possibly lost block
// fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "answers.h"
#include "fifo_peers.h"
#include "request_codes.h"
#include "system.h"

namespace {

using namespace answers;

using namespace testsys;

const std::string WD = "/tmp/vg";
const std::string LOG = WD + "/valgrind.log";

using namespace codes;  // the request codes

// Rounds of the cycle; each makes and releases 3 entries and 7 strings.
constexpr int kRounds = 50;

// The watcher's pid in a one-entry listing, -1 when there is none.
pid_t onlyPid(const std::string& listing) {
  if (listing.rfind("PID: ", 0) != 0) return -1;
  return static_cast<pid_t>(std::stol(listing.substr(5)));
}

TEST(OverseerUnderValgrind, TheAddRemoveCycleLeavesNoLeak) {
  ASSERT_EQ(mkdir(WD.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((WD + "/dir").c_str(), 0755), 0);
  const std::string a = WD + "/a.log", b = WD + "/b.log";
  writeFile(a, "one\n");
  writeFile(b, "two\n");
  Session overseer({VALGRIND, "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
                    "--errors-for-leak-kinds=definite,indirect,possible",
                    "--child-silent-after-fork=yes", "--log-file=" + LOG, binDir() + "/overseer"},
                   binDir());
  Interp in;
  ASSERT_TRUE(in.connect(60000ms));
  const std::string longString(255, 's');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct {
      int code;
      std::vector<std::string> args;
      const std::string& answer;
    } steps[] = {
        {ADD_FILE, {a}, FILE_ADDED},
        {ADD_FILE, {a}, FILE_ALREADY},
        {ADD_FILE, {b}, FILE_ADDED},
        {ADD_FILE, {WD + "/missing"}, NO_FILE},
        {ADD_FILE, {WD + "/dir"}, NOT_REGULAR},
        {ADD_STRING, {a, "erro"}, STRING_ADDED},
        {ADD_STRING, {a, "erro"}, STRING_ALREADY},
        {ADD_STRING, {a, ""}, STRING_ADDED},
        {ADD_STRING, {a, "linha\n"}, STRING_ADDED},
        {ADD_STRING, {b, longString}, STRING_ADDED},
        {ADD_STRING, {b, "aviso"}, STRING_ADDED},
        {REMOVE_STRING, {a, "erro"}, STRING_REMOVED},
        {REMOVE_STRING, {a, "nada"}, STRING_NOT_WATCHED},
        {RECENT_REPORT, {b, "two"}, REPORTED},
        {REMOVE_FILE, {a}, FILE_REMOVED},  // with two strings still held
        {REMOVE_FILE, {a}, FILE_NOT_WATCHED},
        {REMOVE_FILE, {b}, FILE_REMOVED},
    };
    for (const auto& s : steps) {
      std::optional<std::string> got;
      if (s.args.size() == 1)
        got = in.ask(static_cast<uint8_t>(s.code), {s.args[0]}, 30000ms);
      else
        got = in.ask(static_cast<uint8_t>(s.code), {s.args[0], s.args[1]}, 30000ms);
      ASSERT_EQ(got, s.answer) << s.code << " " << s.args[0];
    }
    // A string whose hand-over fails is copied and released again.
    ASSERT_EQ(in.ask(ADD_FILE, {a}, 30000ms), FILE_ADDED);
    ASSERT_EQ(in.ask(ADD_STRING, {a, "kept"}, 30000ms), STRING_ADDED);
    std::optional<std::string> listing = in.status(30000ms);
    ASSERT_TRUE(listing.has_value());
    pid_t watcher = onlyPid(*listing);
    ASSERT_GT(watcher, 0) << *listing;
    ASSERT_EQ(kill(watcher, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return kill(watcher, 0) == -1; }, 10000ms));
    ASSERT_EQ(in.ask(ADD_STRING, {a, "lost"}, 30000ms), WATCHER_GONE);
    ASSERT_EQ(in.ask(REMOVE_FILE, {a}, 30000ms), FILE_REMOVED);
  }
  ASSERT_EQ(in.status(30000ms), EMPTY_LISTING);

  ASSERT_EQ(kill(overseer.pid(), SIGTERM), 0);
  int st = 0;
  ASSERT_TRUE(overseer.wait(&st, 60000ms));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  std::string report = slurp(LOG);
  ASSERT_NE(report.find("LEAK SUMMARY"), std::string::npos) << report;
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  for (const char* kind : {"definitely lost: ", "indirectly lost: ", "possibly lost: "})
    EXPECT_NE(report.find(std::string(kind) + "0 bytes"), std::string::npos) << kind << report;
}

}  // namespace
