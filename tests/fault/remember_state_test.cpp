// The state directory of an overseer that remembers (overseer --state):
// what a new overseer makes of it (a file resumed, rotated or replaced
// while the system was down, a path that names nothing), the requests that
// change it, the supervision of the watchers, and bad input: state files
// that are damaged or not ours, a state directory that is refused, a full
// disk under it, and a second overseer on it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fault_support.h"
#include "paths.h"
#include "position.h"

namespace fault {
namespace {

const std::string kState = "/tmp/state";
const std::string kErr = "/tmp/overseer.err";

class Remember : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(printer.open()); }

  // Connects once the overseer has taken the last interpreter's leaving:
  // it no longer holds the answer FIFO of that connection.
  bool connect(Interp& in) {
    bool free = waitFor(
        [&] {
          std::string dir = "/proc/" + std::to_string(ovPid) + "/fd";
          DIR* d = opendir(dir.c_str());
          if (d == nullptr) return true;
          bool held = false;
          while (dirent* e = readdir(d))
            held = held || fdTarget(ovPid, std::atoi(e->d_name)) == PIPE_TO_INT;
          closedir(d);
          return !held;
        },
        10000ms);
    return free && in.connect();
  }
  // Adds the files, each with its strings, through one connection.
  void watch(const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
    Interp in;
    ASSERT_TRUE(connect(in));
    for (const auto& [f, strings] : files) {
      ASSERT_TRUE(addFile(in, f)) << f;
      for (const auto& s : strings) ASSERT_TRUE(addString(in, f, s)) << s;
    }
  }

  std::unique_ptr<Overseer> start(std::vector<std::string> extra = {}) {
    OverseerStart how;
    how.argv = {binDir() + "/overseer", "--state", kState};
    how.argv.insert(how.argv.end(), extra.begin(), extra.end());
    how.errPath = kErr;
    auto ov = std::make_unique<Overseer>(how);
    ovPid = ov->pid();
    return ov;
  }
  // A clean end through the shutdown request; the asker stays connected
  // until the overseer has ended.
  void shutdown(std::unique_ptr<Overseer>& ov) {
    Interp in;
    ASSERT_TRUE(connect(in));
    ASSERT_TRUE(in.send(encode(SHUTDOWN)));
    ASSERT_NE(ov->exitStatus(10000ms), -1);
    ov.reset();
  }
  // Everything the watchers delivered: the fallback file, then the
  // printer window.
  std::string shown() {
    printer.waitFor([](const std::string&) { return true; }, 0ms);
    return slurp(FILE_PRINTER) + printer.text();
  }
  // Waits until every line of want has been shown.
  bool showsAll(const std::string& want) {
    return waitFor(
        [&] {
          std::string all = shown();
          for (const std::string& l : splitLines(want))
            if (all.find(l + "\n") == std::string::npos) return false;
          return true;
        },
        10000ms);
  }
  std::string listing() {
    Interp in;
    if (!connect(in)) return "";
    return in.status().value_or("");
  }
  std::string stateFile() { return slurp(kState + "/state"); }
  // The state once it holds want (a change is saved within some ms).
  bool stateHolds(const std::string& want) {
    return waitFor([&] { return stateFile().find(want) != std::string::npos; }, 5000ms);
  }

  Printer printer;
  pid_t ovPid = 0;
};

// The lines of text, sorted.
std::vector<std::string> sorted(const std::string& text) {
  std::vector<std::string> l = splitLines(text);
  std::sort(l.begin(), l.end());
  return l;
}

TEST_F(Remember, TheWatchListAndTheLinesAppendedWhileDownComeBack) {
  writeFile("/tmp/a.log", "old erro\n");
  writeFile("/tmp/b.log", "");
  auto ov = start();
  ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/a.log", {"erro", "warn"}}, {"/tmp/b.log", {"x"}}}));
  appendFile("/tmp/a.log", "erro 2\n");
  ASSERT_TRUE(showsAll(matchLine("/tmp/a.log", 2, "erro")));
  std::string before = listing();
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  EXPECT_EQ(mode_t(0700), [] {
    struct stat st;
    return stat(kState.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }());
  // Appended while no overseer ran.
  appendFile("/tmp/a.log", "warn 3\nnothing\nerro 5 warn\n");
  appendFile("/tmp/b.log", "x 1\n");
  ov = start();
  std::string want = matchLine("/tmp/a.log", 2, "erro") + matchLine("/tmp/a.log", 3, "warn") +
                     matchLine("/tmp/a.log", 5, "erro") + matchLine("/tmp/a.log", 5, "warn");
  ASSERT_TRUE(waitFor([&] { return count(shown(), "/tmp/") >= 5; }, 10000ms)) << shown();
  // Line 2 went to the printer window, the rest to the fallback file.
  EXPECT_EQ(sorted(linesOf(shown(), "/tmp/a.log")), sorted(want));
  EXPECT_EQ(linesOf(shown(), "/tmp/b.log"), matchLine("/tmp/b.log", 1, "x"));
  // The same files in the same order, with their strings; new watchers.
  std::string after = listing();
  EXPECT_EQ(watchedStrings(after), watchedStrings(before));
  EXPECT_LT(after.find("/tmp/b.log"), after.find("/tmp/a.log"));
  EXPECT_LT(before.find("/tmp/b.log"), before.find("/tmp/a.log"));
  // And the watch goes on.
  appendFile("/tmp/b.log", "x 2\n");
  EXPECT_TRUE(
      waitFor([&] { return count(shown(), matchLine("/tmp/b.log", 2, "x")) == 1; }, 10000ms));
}

// Patterns, awaited files and globs are remembered with their kinds, and
// come back as they were asked for.
TEST_F(Remember, PatternsAwaitedFilesAndGlobsComeBack) {
  writeFile("/tmp/a.log", "");
  ASSERT_EQ(mkdir("/tmp/g", 0700), 0);
  const std::string regex(1, '\x02'), caseless(1, '\x01');
  auto ov = start();
  {
    Interp in;
    ASSERT_TRUE(connect(in));
    EXPECT_EQ(in.ask(ADD_FILE, {"/tmp/a.log"}), FILE_ADDED);
    EXPECT_EQ(in.ask(ADD_PATTERN, {regex, "/tmp/a.log", "do(is|ze)"}), STRING_ADDED);
    EXPECT_EQ(in.ask(ADD_FILE_WAIT, {"/tmp/later.log"}), FILE_AWAITED);
    EXPECT_EQ(in.ask(ADD_STRING, {"/tmp/later.log", "erro"}), STRING_ADDED);
    EXPECT_EQ(in.ask(ADD_GLOB, {"/tmp/g/*.log"}), GLOB_ADDED);
    EXPECT_EQ(in.ask(ADD_PATTERN, {caseless, "/tmp/g/*.log", "aviso"}), STRING_ADDED);
  }
  ASSERT_TRUE(stateHolds("file glob"));
  auto masked = [](std::string l) {
    for (size_t at = 0; (at = l.find("PID: ", at)) != std::string::npos; at += 5) {
      size_t end = l.find('\n', at);
      l.replace(at + 5, end - at - 5, "N");
    }
    return l;
  };
  std::string before = masked(listing());
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  appendFile("/tmp/a.log", "dois\n");  // while no overseer ran
  ov = start();
  ASSERT_TRUE(showsAll(matchLine("/tmp/a.log", 1, "/do(is|ze)/"))) << shown();
  EXPECT_EQ(masked(listing()), before);
  writeFile("/tmp/g/x.log", "um AVISO\n");
  writeFile("/tmp/later.log", "erro\n");
  EXPECT_TRUE(
      showsAll(matchLine("/tmp/g/x.log", 1, "\"aviso\"i") + matchLine("/tmp/later.log", 1, "erro")))
      << shown();
}

TEST_F(Remember, AFileRotatedWhileDownIsReadToItsEndFirst) {
  writeFile("/tmp/app.log", "");
  auto ov = start();
  ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/app.log", {"erro"}}}));
  appendFile("/tmp/app.log", "erro 1\n");
  ASSERT_TRUE(showsAll(matchLine("/tmp/app.log", 1, "erro")));
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  unlink(FILE_PRINTER);  // from here on, what the next run shows
  // As logrotate leaves it: the rest written to the old file, which moves
  // to app.log.1, and a new app.log.
  appendFile("/tmp/app.log", "erro 2\n");
  ASSERT_EQ(rename("/tmp/app.log", "/tmp/app.log.1"), 0);
  writeFile("/tmp/app.log", "erro new 1\nerro new 2\n");
  ov = start();
  // The old file's rest (its line 2), then the new file from its line 1.
  std::string want = matchLine("/tmp/app.log", 2, "erro") + matchLine("/tmp/app.log", 1, "erro") +
                     matchLine("/tmp/app.log", 2, "erro");
  EXPECT_TRUE(waitFor([&] { return slurp(FILE_PRINTER) == want; }, 10000ms)) << slurp(FILE_PRINTER);
}

TEST_F(Remember, AFileReplacedOrCutWhileDownIsReadFromLineOne) {
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"deleted and written anew",
       [] {
         unlink("/tmp/r.log");
         writeFile("/tmp/r.log", "erro a\nerro b\nerro c\n");
       }},
      {"cut and written again", [] { writeFile("/tmp/r.log", "erro a\nerro b\nerro c\n"); }},
      {"rewritten in place, as long",
       [] {
         int fd = open("/tmp/r.log", O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(pwrite(fd, "erro a\nerro b\nerro c\n", 21, 0), 21);
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("/tmp/r.log", "erro 1\nerro 2 \n");
    auto ov = start({"--forget"});
    ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/r.log", {"erro"}}}));
    appendFile("/tmp/r.log", "more\n");
    ASSERT_NO_FATAL_FAILURE(shutdown(ov));
    unlink(FILE_PRINTER);  // from here on, what the next run shows
    c.change();
    ov = start();
    std::string want = matchLine("/tmp/r.log", 1, "erro") + matchLine("/tmp/r.log", 2, "erro") +
                       matchLine("/tmp/r.log", 3, "erro");
    EXPECT_TRUE(waitFor([&] { return slurp(FILE_PRINTER) == want; }, 10000ms))
        << slurp(FILE_PRINTER);
    ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  }
}

TEST_F(Remember, APathThatNamesNothingIsKeptUnwatchedAndTriedAgain) {
  writeFile("/tmp/gone.log", "");
  writeFile("/tmp/here.log", "");
  auto ov = start();
  ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/gone.log", {"erro"}}, {"/tmp/here.log", {"y"}}}));
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  ASSERT_EQ(unlink("/tmp/gone.log"), 0);
  std::string saved = stateFile();
  writeFile(kErr, "");
  ov = start();
  std::string l = listing();
  EXPECT_EQ(l.find("gone.log"), std::string::npos) << l;
  EXPECT_NE(l.find("/tmp/here.log"), std::string::npos) << l;
  std::string err = slurp(kErr);
  EXPECT_EQ(count(err, "/tmp/gone.log"), 1U) << err;
  EXPECT_NE(err.find("não existe"), std::string::npos) << err;
  // A change of the state keeps it.
  {
    Interp in;
    ASSERT_TRUE(connect(in));
    ASSERT_TRUE(addString(in, "/tmp/here.log", "z"));
  }
  EXPECT_TRUE(stateHolds("string literal - 1\nz\n")) << stateFile();
  EXPECT_NE(stateFile().find("/tmp/gone.log\nstring literal - 4\nerro\n"), std::string::npos)
      << stateFile();
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  // Back: watched again, with its strings.
  writeFile("/tmp/gone.log", "");
  ov = start();
  EXPECT_EQ(watchedStrings(listing())["/tmp/gone.log"], std::set<std::string>{"erro"});
  appendFile("/tmp/gone.log", "erro\n");
  EXPECT_TRUE(showsAll(matchLine("/tmp/gone.log", 1, "erro")));
}

TEST_F(Remember, TheStateChangesThroughRequestsOnly) {
  writeFile("/tmp/a.log", "");
  writeFile("/tmp/b.log", "");
  auto ov = start();
  ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/a.log", {"one", "two"}}, {"/tmp/b.log", {"x"}}}));
  {
    Interp in;
    ASSERT_TRUE(connect(in));
    EXPECT_EQ(in.ask(REMOVE_STRING, {"/tmp/a.log", "one"}), STRING_REMOVED);
    EXPECT_EQ(in.ask(REMOVE_FILE, {"/tmp/b.log"}), FILE_REMOVED);
    // Refused requests change nothing.
    EXPECT_EQ(in.ask(ADD_STRING, {"/tmp/b.log", "y"}), FILE_NOT_WATCHED);
    EXPECT_EQ(in.ask(ADD_FILE, {"/tmp/none.log"}), NO_FILE);
  }
  const std::string want =
      "vigilog-state 1\nfile path 10\n/tmp/a.log\nstring literal - 3\ntwo\nend 1\n";
  EXPECT_TRUE(waitFor([&] { return stateFile() == want; }, 5000ms)) << stateFile();
  // The position of b.log is gone with it.
  EXPECT_NE(access((kState + "/" + positionFileOf("/tmp/a.log")).c_str(), F_OK), -1);
  EXPECT_EQ(access((kState + "/" + positionFileOf("/tmp/b.log")).c_str(), F_OK), -1);
  // A file removed and added again starts afresh, not at its old position.
  appendFile("/tmp/b.log", "x 1\n");
  {
    Interp in;
    ASSERT_TRUE(connect(in));
    ASSERT_TRUE(addFile(in, "/tmp/b.log"));
    ASSERT_TRUE(addString(in, "/tmp/b.log", "x"));
    ASSERT_TRUE(sync(in, "/tmp/b.log"));
  }
  // shutdown keeps the state.
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  std::string kept = stateFile();
  ov = start();
  EXPECT_EQ(stateFile(), kept);
  appendFile("/tmp/b.log", "x 2\n");
  EXPECT_TRUE(showsAll(matchLine("/tmp/b.log", 2, "x")));
  EXPECT_EQ(linesOf(shown(), "/tmp/b.log"), matchLine("/tmp/b.log", 2, "x"));
}

TEST_F(Remember, ForgetStartsEmptyAndSaysSo) {
  writeFile("/tmp/a.log", "");
  auto ov = start();
  ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/a.log", {"erro"}}}));
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  ov = start({"--forget"});
  EXPECT_EQ(listing(), EMPTY_LISTING);
  EXPECT_NE(slurp(kErr).find("--forget: o estado guardado em /tmp/state foi esquecido"),
            std::string::npos)
      << slurp(kErr);
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  ov = start();
  EXPECT_EQ(listing(), EMPTY_LISTING);
}

// A watcher that ends unasked is started again at its position, with its
// strings, at most 5 times a minute; past that it is said and left ended.
TEST_F(Remember, AWatcherKilledIsStartedAgainFiveTimesAMinute) {
  writeFile("/tmp/a.log", "");
  auto ov = start();
  ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/a.log", {"erro"}}}));
  long line = 0;
  for (int kill_ = 0; kill_ <= 5; ++kill_) {
    pid_t w = watcherPids(listing())["/tmp/a.log"];
    ASSERT_GT(w, 0);
    appendFile("/tmp/a.log", "erro\n");
    ++line;
    ASSERT_TRUE(showsAll([&] {
      std::string s;
      for (long n = 1; n <= line; ++n) s += matchLine("/tmp/a.log", n, "erro");
      return s;
    }()))
        << kill_;
    ASSERT_EQ(kill(w, SIGKILL), 0);
    ASSERT_TRUE(gone(w));
    if (kill_ < 5) {
      ASSERT_TRUE(waitFor(
          [&] {
            pid_t again = watcherPids(listing())["/tmp/a.log"];
            return again > 0 && again != w && alive(again);
          },
          10000ms))
          << kill_;
    }
  }
  ASSERT_TRUE(
      waitFor([&] { return slurp(kErr).find("fica terminado") != std::string::npos; }, 10000ms))
      << slurp(kErr);
  Interp in;
  ASSERT_TRUE(connect(in));
  EXPECT_EQ(in.ask(ADD_STRING, {"/tmp/a.log", "y"}), WATCHER_GONE);
  std::string err = slurp(kErr);
  EXPECT_EQ(count(err, "terminou sem lho pedirem"), 5U) << err;
  // Every line, numbered as it was written; the ones after the last saved
  // position again after a kill.
  std::set<std::string> want, got;
  for (long n = 1; n <= line; ++n) want.insert(matchLine("/tmp/a.log", n, "erro"));
  for (const std::string& l : splitLines(linesOf(shown(), "/tmp/a.log"))) got.insert(l + "\n");
  EXPECT_EQ(got, want);
}

TEST_F(Remember, ABadStateFileIsKeptAsideAndTheOverseerStartsEmpty) {
  const std::string good = "vigilog-state 1\nfile path 10\n/tmp/a.log\nend 1\n";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* said;
  } cases[] = {
      {"corrupt", [&] { writeFile(kState + "/state", "vigilog-state 1\nfile?\n"); },
       "está corrompido"},
      {"truncated", [&] { writeFile(kState + "/state", good.substr(0, 30)); }, "está truncado"},
      {"of a newer format", [&] { writeFile(kState + "/state", "vigilog-state 2\nend 0\n"); },
       "é de uma versão mais recente do formato"},
      {"another user's",
       [&] {
         writeFile(kState + "/state", good);
         ASSERT_EQ(chown((kState + "/state").c_str(), 4242, 4242), 0);
       },
       "foi recusado: o caminho pertence a outro utilizador"},
      {"a symbolic link",
       [&] {
         writeFile("/tmp/elsewhere", good);
         ASSERT_EQ(symlink("/tmp/elsewhere", (kState + "/state").c_str()), 0);
       },
       "foi recusado: o caminho é uma ligação simbólica"},
  };
  writeFile("/tmp/a.log", "");
  mkdir(kState.c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(kErr, "");
    c.plant();
    std::string planted = slurp(kState + "/state");
    auto ov = start();
    ASSERT_TRUE(ov->session().running());
    EXPECT_EQ(listing(), EMPTY_LISTING);
    std::string err = slurp(kErr);
    EXPECT_NE(err.find("overseer: /tmp/state/state: " + std::string(c.said) +
                       "; posto de parte como /tmp/state/state.bad-"),
              std::string::npos)
        << err;
    // Kept aside, whole, never deleted; the name is free for the new state.
    std::string aside = err.substr(err.find("/tmp/state/state.bad-"));
    aside = aside.substr(0, aside.find(';'));
    struct stat st;
    EXPECT_EQ(lstat(aside.c_str(), &st), 0) << aside;
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(slurp(aside), planted);
    }
    // It serves, and remembers anew.
    ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/a.log", {}}}));
    EXPECT_TRUE(waitFor([&] { return stateFile() == good; }, 5000ms)) << stateFile();
    ASSERT_NO_FATAL_FAILURE(shutdown(ov));
    unlink((kState + "/state").c_str());
  }
}

TEST_F(Remember, AStateDirectoryThatIsNotOursIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* said;
  } cases[] = {
      {"a symbolic link",
       [] {
         mkdir("/tmp/real", 0700);
         symlink("/tmp/real", kState.c_str());
       },
       "o caminho é uma ligação simbólica"},
      {"open to others", [] { mkdir(kState.c_str(), 0777), chmod(kState.c_str(), 0777); },
       "outros utilizadores podem escrever no diretório"},
      {"another user's",
       [] {
         mkdir(kState.c_str(), 0700);
         chown(kState.c_str(), 4242, 4242);
       },
       "o caminho pertence a outro utilizador"},
      {"a file", [] { writeFile(kState, "x"); }, "o caminho não é um diretório"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kState.c_str());
    rmdir(kState.c_str());
    writeFile(kErr, "");
    c.plant();
    auto ov = start();
    EXPECT_EQ(ov->exitStatus(10000ms), 1 << 8);
    EXPECT_EQ(slurp(kErr), "overseer: --state /tmp/state: " + std::string(c.said) + "\n");
  }
}

TEST_F(Remember, ASecondOverseerOnTheSameStateIsRefused) {
  auto ov = start();
  ASSERT_TRUE(waitFor([] { return access((kState + "/lock").c_str(), F_OK) == 0; }, 5000ms));
  writeFile(kErr, "");
  // Another instance (its own FIFOs), the same state.
  mkdir("/tmp/other", 0700);
  OverseerStart how;
  how.argv = {"/usr/bin/env", "VIGILOG_DIR=/tmp/other", binDir() + "/overseer", "--state", kState};
  how.errPath = kErr;
  Overseer second(how);
  EXPECT_EQ(second.exitStatus(10000ms), 1 << 8);
  EXPECT_EQ(slurp(kErr),
            "overseer: /tmp/state/lock: já há outro a correr (o ficheiro está trancado)\n");
  EXPECT_TRUE(ov->session().running());
}

// A full disk under the state directory: the failed save is said once,
// the previous state stays whole, and the save is tried again until it
// goes through.
TEST_F(Remember, AFullDiskKeepsThePreviousStateAndIsRetried) {
  mkdir(kState.c_str(), 0700);
  if (mount("tmpfs", kState.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs of our own: " << std::strerror(errno);
  writeFile("/tmp/a.log", "");
  auto ov = start();
  ASSERT_NO_FATAL_FAILURE(watch({{"/tmp/a.log", {"kept"}}}));
  ASSERT_TRUE(stateHolds("kept"));
  std::string before = stateFile();
  // Fill it.
  int fill = open((kState + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::string block(4096, 'f');
  while (write(fill, block.data(), block.size()) > 0) {
  }
  close(fill);
  {
    Interp in;
    ASSERT_TRUE(connect(in));
    for (const char* s : {"one", "two", "three"}) EXPECT_TRUE(addString(in, "/tmp/a.log", s));
  }
  ASSERT_TRUE(waitFor(
      [&] { return slurp(kErr).find("não pôde ser guardado") != std::string::npos; }, 5000ms));
  EXPECT_EQ(stateFile(), before);
  EXPECT_EQ(count(slurp(kErr), "o estado não pôde ser guardado"), 1U) << slurp(kErr);
  // Room again: the save goes through on its own.
  ASSERT_EQ(unlink((kState + "/filler").c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return stateFile().find("three") != std::string::npos; }, 5000ms))
      << stateFile();
  EXPECT_TRUE(waitFor(
      [&] { return slurp(kErr).find("o estado voltou a ser guardado") != std::string::npos; },
      5000ms))
      << slurp(kErr);
  ASSERT_NO_FATAL_FAILURE(shutdown(ov));
  umount2(kState.c_str(), MNT_DETACH);
}

// A position is a place whose match lines have all been delivered: lines
// read and queued for a printer window that does not read yet are read
// again after a power cut, never lost.
TEST_F(Remember, LinesQueuedForAWindowThatDoesNotReadSurviveAPowerCut) {
  writeFile("/tmp/a.log", "");
  auto ov = start();
  Interp in;  // connected throughout: the watcher writes to the printer FIFO
  ASSERT_TRUE(connect(in));
  ASSERT_TRUE(addFile(in, "/tmp/a.log"));
  ASSERT_TRUE(addString(in, "/tmp/a.log", "erro"));
  // A first few lines are delivered, and their position saved.
  const std::string pos = kState + "/" + positionFileOf("/tmp/a.log");
  auto savedOffset = [&] {
    std::vector<std::string> w = splitLines(slurp(pos));
    if (w.size() != 3) return -1L;
    return std::atol(w[1].substr(w[1].rfind(' ', w[1].rfind(' ') - 1) + 1).c_str());
  };
  std::string text;
  for (long n = 1; n <= 100; ++n) text += std::to_string(n) + " erro\n";
  appendFile("/tmp/a.log", text);
  const long first = static_cast<long>(text.size());
  ASSERT_TRUE(waitFor([&] { return savedOffset() == first; }, 10000ms)) << slurp(pos);
  // Then more than the FIFO holds: the window reads nothing, the FIFO
  // fills, and the rest waits in the watcher's queue.
  constexpr long kLines = 10000;
  for (long n = 101; n <= kLines; ++n) text += std::to_string(n) + " erro\n";
  appendFile("/tmp/a.log", text.substr(static_cast<size_t>(first)));
  int look = open(PIPE_PRINTER, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(look, -1);
  ASSERT_TRUE(waitFor(
      [&] {
        int n = 0;
        return ioctl(look, FIONREAD, &n) == 0 && n > 60000;
      },
      10000ms));
  close(look);
  // The next save is due within a second: the position must not have moved
  // past what was delivered.
  waitFor([&] { return savedOffset() > first; }, 1500ms);
  EXPECT_EQ(savedOffset(), first);
  ov->session().killGroup(SIGKILL);
  ASSERT_NE(ov->exitStatus(10000ms), -1);
  in.disconnect();
  ov = start();
  std::string want;
  for (long n = 1; n <= kLines; ++n) want += matchLine("/tmp/a.log", n, "erro");
  EXPECT_TRUE(showsAll(want));
}

}  // namespace
}  // namespace fault
