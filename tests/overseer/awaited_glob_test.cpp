// Watching what is not there yet: an awaited file (add-file --wait) and a
// glob (add-glob), whose watchers the overseer starts and ends as files
// appear in, and leave, their directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "overseer_fixture.h"

namespace {

using namespace overseer_sys;

const std::string LOGS = WD + "/logs";

// The listing block of a glob with its files (pid, path), newest first.
std::string globEntry(const std::string& pattern,
                      const std::vector<std::pair<pid_t, std::string>>& files,
                      const std::string& strings) {
  std::string out = "GLOB: " + pattern + "\n";
  if (files.empty()) out += LISTING_GLOB_NO_FILES;
  for (const auto& [pid, path] : files)
    out += "PID: " + std::to_string(pid) + "\nFILEPATH: " + path + "\n";
  return out + "STRINGS: " + strings;
}

class AwaitedTest : public OverseerTest {
 protected:
  void SetUp() override {
    OverseerTest::SetUp();
    mkdirs(LOGS);
  }
  // Whether a watcher of path runs, looked at once.
  bool watched(const std::string& path) {
    for (pid_t c : childrenOf(ov_->pid()))
      if (argvOf(c) == Strings{"daemon", path} && running(c)) return true;
    return false;
  }
  // Creates a file of name in LOGS that the glob (or awaited entry) sees,
  // and waits for its watcher: the overseer has then taken every event of
  // the directory made before it.
  pid_t barrier(const std::string& path) {
    writeFile(path, "");
    return watcherOf(path);
  }
  // Appends line to path, a file of the glob pattern, and gives the
  // strings of the match lines its watcher wrote for it, in order: once a
  // string handed to every file of the glob and taken back is answered,
  // the line has been scanned.
  Strings globMatchesFor(const std::string& pattern, const std::string& path,
                         const std::string& line) {
    appendFile(path, line + "\n");
    std::string head = matchLine(path, lineCount(path), "");
    head.resize(head.size() - 2);
    EXPECT_EQ(in.ask(ADD_STRING, {pattern, "\x01sync"}), STRING_ADDED);
    EXPECT_EQ(in.ask(REMOVE_STRING, {pattern, "\x01sync"}), STRING_REMOVED);
    std::istringstream text(printer.settle(50ms));
    Strings found;
    for (std::string l; std::getline(text, l);)
      if (l.starts_with(head) && l.ends_with("]"))
        found.push_back(l.substr(head.size(), l.size() - head.size() - 1));
    return found;
  }
};

TEST_F(AwaitedTest, AnAwaitedFileIsWatchedFromItsStartOnceItAppears) {
  const std::string later = LOGS + "/later.log";
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {later}), FILE_AWAITED);
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {later}), FILE_ALREADY);
  EXPECT_EQ(in.ask(ADD_STRING, {later, "erro"}), STRING_ADDED);
  EXPECT_EQ(in.ask(ADD_STRING, {later, "erro"}), STRING_ALREADY);
  EXPECT_EQ(in.ask(ADD_STRING, {later, "aviso"}), STRING_ADDED);
  EXPECT_EQ(in.ask(REMOVE_STRING, {later, "aviso"}), STRING_REMOVED);
  EXPECT_EQ(in.ask(REMOVE_STRING, {later, "aviso"}), STRING_NOT_WATCHED);
  EXPECT_EQ(in.ask(RECENT_REPORT, {later, "erro"}), AWAITED_NO_REPORT);
  EXPECT_EQ(in.ask(ADD_FILE, {later}), NO_FILE);  // today's rule, unchanged
  // A pattern is kept too, and one the engine refuses is not.
  const std::string regex(1, '\x02');
  EXPECT_EQ(in.ask(ADD_PATTERN, {regex, later, "do(is|ze)"}), STRING_ADDED);
  EXPECT_EQ(in.ask(ADD_PATTERN, {regex, later, "x*"}), PATTERN_EMPTY);
  EXPECT_EQ(in.status(), "PID: -\nFILEPATH: " + later + "\n" + LISTING_AWAITED +
                             "STRINGS: \"erro\", /do(is|ze)/\n\n");
  // Lines already in it when it appears are shown, numbered from 1.
  writeFile(later + ".tmp", "um erro\nnada\ndois erro\n");
  ASSERT_EQ(rename((later + ".tmp").c_str(), later.c_str()), 0);
  pid_t w = watcherOf(later);
  ASSERT_NE(w, -1);
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) {
    return t.find(matchLine(later, 1, "erro")) != std::string::npos &&
           t.find(matchLine(later, 3, "erro")) != std::string::npos &&
           t.find(matchLine(later, 3, "/do(is|ze)/")) != std::string::npos;
  })) << printer.text();
  EXPECT_EQ(in.status(), entry(w, later, "\"erro\", /do(is|ze)/\n\n"));
  EXPECT_TRUE(appendUntilShown(later, "erro"));
}

TEST_F(AwaitedTest, WaitingEndsWithRemoveFileAndAsksForADirectory) {
  const std::string a = LOGS + "/a.log", b = LOGS + "/b.log";
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {a}), FILE_AWAITED);
  EXPECT_EQ(in.ask(REMOVE_FILE, {a}), FILE_REMOVED);
  EXPECT_EQ(in.ask(REMOVE_FILE, {a}), NO_FILE);
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {b}), FILE_AWAITED);
  writeFile(a, "x\n");
  ASSERT_NE(barrier(b), -1);
  EXPECT_FALSE(watched(a));
  // A directory that is not there, a control byte: refused.
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {WD + "/nodir/x.log"}), NO_DIR);
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {LOGS + "/x\n.log"}), PATH_CONTROL);
  // A file that is there is watched as add-file watches it.
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {"f.log"}), FILE_ADDED);
  // A relative path is the overseer's working directory's.
  EXPECT_EQ(in.ask(ADD_FILE_WAIT, {"here.log"}), FILE_AWAITED);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"here.log"}), FILE_REMOVED);
}

// While no interpreter is connected the overseer waits in its opens of the
// interpreter FIFOs: the directory's events are served there too.
TEST_F(AwaitedTest, AFileThatAppearsWhileNoInterpreterIsThereIsWatched) {
  const std::string later = LOGS + "/later.log";
  ASSERT_EQ(in.ask(ADD_FILE_WAIT, {later}), FILE_AWAITED);
  ASSERT_EQ(in.ask(ADD_STRING, {later, "erro"}), STRING_ADDED);
  pid_t f = watch("f.log");
  in.disconnect();
  // Once the watchers write to the fallback file, the overseer has met the
  // end of file and waits for an interpreter.
  ASSERT_TRUE(outputAt(f, FILE_PRINTER));
  writeFile(later, "um erro\n");
  pid_t w = watcherOf(later);
  ASSERT_NE(w, -1);
  EXPECT_TRUE(waitFor(
      [&] { return slurp(FILE_PRINTER).find(matchLine(later, 1, "erro")) != std::string::npos; },
      10000ms));
}

TEST_F(AwaitedTest, AGlobWatchesEveryRegularFileThatMatchesNowOrLater) {
  const std::string pattern = LOGS + "/*.log";
  writeFile(LOGS + "/a.log", "old erro\n");
  writeFile(LOGS + "/other.txt", "");
  mkdirs(LOGS + "/sub.log");
  mkfifo((LOGS + "/fifo.log").c_str(), 0600);
  EXPECT_EQ(in.ask(ADD_GLOB, {pattern}), GLOB_ADDED);
  EXPECT_EQ(in.ask(ADD_GLOB, {pattern}), GLOB_ALREADY);
  pid_t a = watcherOf(LOGS + "/a.log");
  ASSERT_NE(a, -1);
  EXPECT_EQ(in.ask(ADD_STRING, {pattern, "erro"}), STRING_ADDED);
  EXPECT_EQ(in.ask(ADD_STRING, {pattern, "erro"}), STRING_ALREADY);
  EXPECT_EQ(in.status(), globEntry(pattern, {{a, LOGS + "/a.log"}}, "\"erro\"\n\n"));
  // A pattern given the glob reaches its files, and those still to come.
  const std::string caseless(1, '\x01');
  EXPECT_EQ(in.ask(ADD_PATTERN, {caseless, pattern, "novo"}), STRING_ADDED);
  std::string err = ov_->stderrText();
  EXPECT_NE(err.find(LOGS + "/sub.log: não é um ficheiro regular"), std::string::npos) << err;
  EXPECT_NE(err.find(LOGS + "/fifo.log: não é um ficheiro regular"), std::string::npos) << err;
  // A file present at add-glob is watched from its end, as add-file does.
  EXPECT_TRUE(appendUntilShown(LOGS + "/a.log", "erro"));
  EXPECT_EQ(printer.text().find(matchLine(LOGS + "/a.log", 1, "erro")), std::string::npos);
  // One that comes later is read from its start, with the glob's strings.
  writeFile(LOGS + "/b.log", "novo erro\n");
  pid_t b = watcherOf(LOGS + "/b.log");
  ASSERT_NE(b, -1);
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) {
    return t.find(matchLine(LOGS + "/b.log", 1, "erro")) != std::string::npos &&
           t.find(matchLine(LOGS + "/b.log", 1, "\"novo\"i")) != std::string::npos;
  })) << printer.text();
  EXPECT_EQ(in.ask(REMOVE_PATTERN, {caseless, pattern, "novo"}), STRING_REMOVED);
  EXPECT_EQ(in.status(),
            globEntry(pattern, {{b, LOGS + "/b.log"}, {a, LOGS + "/a.log"}}, "\"erro\"\n\n"));
  // A string request given the pattern reaches every file.
  EXPECT_EQ(in.ask(ADD_STRING, {pattern, "aviso"}), STRING_ADDED);
  EXPECT_EQ(globMatchesFor(pattern, LOGS + "/a.log", "aviso e erro"), (Strings{"aviso", "erro"}));
  EXPECT_EQ(globMatchesFor(pattern, LOGS + "/b.log", "um aviso"), (Strings{"aviso"}));
  EXPECT_EQ(in.ask(REMOVE_STRING, {pattern, "aviso"}), STRING_REMOVED);
  EXPECT_EQ(in.ask(REMOVE_STRING, {pattern, "aviso"}), STRING_NOT_WATCHED);
  EXPECT_EQ(globMatchesFor(pattern, LOGS + "/b.log", "aviso e erro"), (Strings{"erro"}));
  EXPECT_EQ(in.ask(RECENT_REPORT, {pattern, "erro"}), REPORTED);
  // Removed, or renamed away from the pattern: ended after the grace.
  ASSERT_EQ(unlink((LOGS + "/b.log").c_str()), 0);
  ASSERT_EQ(rename((LOGS + "/a.log").c_str(), (LOGS + "/a.txt").c_str()), 0);
  EXPECT_TRUE(waitFor([&] { return !running(a) && !running(b); }, 15000ms));
  EXPECT_EQ(in.status(), globEntry(pattern, {}, "\"erro\"\n\n"));
  // remove-glob ends them all.
  pid_t c = barrier(LOGS + "/c.log");
  ASSERT_NE(c, -1);
  EXPECT_EQ(in.ask(REMOVE_GLOB, {pattern}), GLOB_REMOVED);
  EXPECT_TRUE(gone(c));
  EXPECT_EQ(in.ask(REMOVE_GLOB, {pattern}), GLOB_NOT_WATCHED);
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

// A rotated name that still matches is not watched a second time: the
// watcher of the name it left follows it.
TEST_F(AwaitedTest, ARenameWithinThePatternIsNotWatchedTwice) {
  const std::string log = LOGS + "/app.log", pattern = LOGS + "/app.log*";
  writeFile(log, "");
  ASSERT_EQ(in.ask(ADD_GLOB, {pattern}), GLOB_ADDED);
  pid_t w = watcherOf(log);
  ASSERT_NE(w, -1);
  ASSERT_EQ(in.ask(ADD_STRING, {pattern, "erro"}), STRING_ADDED);
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  appendFile(log + ".1", "erro tardio\n");
  writeFile(log, "erro novo\n");
  pid_t x = barrier(log + "-barrier");
  ASSERT_NE(x, -1);
  EXPECT_FALSE(watched(log + ".1"));
  EXPECT_TRUE(running(w));
  // The old file's line and the new file's, each once, from one watcher.
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) {
    return count(t, matchLine(log, 1, "erro")) == 2u;
  })) << printer.text();
  EXPECT_EQ(count(printer.settle(), matchLine(log + ".1", 1, "erro")), 0u);
  EXPECT_EQ(in.status(), globEntry(pattern, {{x, log + "-barrier"}, {w, log}}, "\"erro\"\n\n"));
}

TEST_F(AwaitedTest, BadPatternsAreRefused) {
  struct Case {
    std::string pattern;
    std::string answer;
  } cases[] = {
      {WD + "/l*gs/x.log", GLOB_IN_DIR},
      {WD + "/[a]/*.log", GLOB_IN_DIR},
      {LOGS + "/../*.log", GLOB_BAD},
      {"../*.log", GLOB_BAD},
      {LOGS + "/..", GLOB_BAD},
      {LOGS + "/x\x1b*.log", PATH_CONTROL},
      {"", NO_FILE},
      {LOGS + "/", NO_FILE},
      {WD + "/nodir/*.log", NO_DIR},
      {WD + "/f.log/*.log", NO_DIR},
  };
  for (const auto& c : cases) EXPECT_EQ(in.ask(ADD_GLOB, {c.pattern}), c.answer) << c.pattern;
  // A NUL within the field cuts the text: the pattern is refused, not cut.
  ASSERT_TRUE(in.send(encode(ADD_GLOB, {LOGS + std::string("/*.log\0.txt", 11)})));
  EXPECT_EQ(in.answer(), GLOB_BAD);
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

// The instance's own FIFOs and fallback file are never watched.
TEST_F(AwaitedTest, AGlobNeverWatchesTheInstancesOwnFiles) {
  writeFile(FILE_PRINTER, "");
  writeFile("/tmp/mon_x.log", "");
  ASSERT_EQ(in.ask(ADD_GLOB, {"/tmp/mon_*"}), GLOB_ADDED);
  pid_t x = watcherOf("/tmp/mon_x.log");
  ASSERT_NE(x, -1);
  EXPECT_EQ(in.status(), globEntry("/tmp/mon_*", {{x, "/tmp/mon_x.log"}}, NO_STRINGS));
  std::string err = ov_->stderrText();
  for (const char* own : {FILE_PRINTER, PIPE_PRINTER, PIPE_FROM_INT, OVERSEER_LOCK})
    EXPECT_NE(err.find(std::string(own) + ": é um ficheiro do próprio vigilog"), std::string::npos)
        << own << "\n"
        << err;
}

// A directory removed and made again: its files end, and the new ones in
// it are watched from their start.
TEST_F(AwaitedTest, ADirectoryRemovedAndMadeAgainKeepsWorking) {
  const std::string pattern = LOGS + "/*.log";
  writeFile(LOGS + "/a.log", "");
  ASSERT_EQ(in.ask(ADD_GLOB, {pattern}), GLOB_ADDED);
  ASSERT_EQ(in.ask(ADD_STRING, {pattern, "erro"}), STRING_ADDED);
  pid_t a = watcherOf(LOGS + "/a.log");
  ASSERT_NE(a, -1);
  std::filesystem::remove_all(LOGS);
  EXPECT_TRUE(waitFor([&] { return !running(a); }, 15000ms));
  mkdirs(LOGS);
  writeFile(LOGS + "/c.log", "erro um\n");
  pid_t c = watcherOf(LOGS + "/c.log");
  ASSERT_NE(c, -1);
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) {
    return t.find(matchLine(LOGS + "/c.log", 1, "erro")) != std::string::npos;
  }));
  std::string err = ov_->stderrText();
  EXPECT_NE(err.find("o diretório " + LOGS + " deixou de existir"), std::string::npos) << err;
}

class GlobLimitTest : public AwaitedTest {
 protected:
  void SetUp() override {
    AwaitedTest::SetUp();
    in.disconnect();
    ov_.reset();
    OverseerStart how = startIn();
    how.argv.push_back("--glob-limit");
    how.argv.push_back("3");
    ov_ = std::make_unique<Overseer>(how);
    ASSERT_TRUE(in.connect());
  }
};

TEST_F(GlobLimitTest, TheCapHoldsAndIsSaidOnce) {
  for (int i = 0; i < 5; ++i) writeFile(LOGS + "/" + std::to_string(i) + ".log", "");
  EXPECT_EQ(in.ask(ADD_GLOB, {LOGS + "/*.log"}), GLOB_CAPPED);
  writeFile(LOGS + "/later.log", "");
  // Another glob's file, seen once the events before it are.
  ASSERT_EQ(in.ask(ADD_GLOB, {LOGS + "/*.txt"}), GLOB_ADDED);
  ASSERT_NE(barrier(LOGS + "/x.txt"), -1);
  EXPECT_FALSE(watched(LOGS + "/later.log"));
  std::string listing = *in.status();
  EXPECT_EQ(count(listing, "FILEPATH: " + LOGS + "/"), 4u) << listing;
  EXPECT_EQ(count(ov_->stderrText(), "chegou ao limite de 3 ficheiros"), 1u);
}

// A glob of * in a directory of 100,000 entries: answered, the cap held.
TEST_F(GlobLimitTest, AHugeDirectoryIsServedWithinTheCap) {
  const std::string big = WD + "/big";
  mkdirs(big);
  for (int i = 0; i < 100000; ++i) {
    int fd = open((big + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1);
    close(fd);
  }
  EXPECT_EQ(in.ask(ADD_GLOB, {big + "/*"}, 30000ms), GLOB_CAPPED);
  std::string listing = *in.status();
  EXPECT_EQ(count(listing, "FILEPATH: "), 3u);
  EXPECT_EQ(in.ask(REMOVE_GLOB, {big + "/*"}), GLOB_REMOVED);
}

}  // namespace
