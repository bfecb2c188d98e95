// The overseer's start and its watchers': what a watcher inherits, which
// daemon program runs, files it cannot read, and what it refuses to find at
// its fixed paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

#include "overseer_fixture.h"

namespace {

using namespace overseer_sys;

TEST_F(OverseerTest, WatchersInheritNoDescriptor) {
  pid_t f = watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  EXPECT_TRUE(in.status().has_value());
  // g starts after the overseer has had PIPE_STRING and PIPE_STATUS open.
  pid_t g = watch("g.log");
  std::map<int, std::string> overseer = descriptorsOf(ov_->pid());
  ASSERT_TRUE(overseer.count(1) && overseer.count(2));
  for (const auto& [pid, file] : {std::pair{f, "f.log"}, std::pair{g, "g.log"}}) {
    // Beyond 0, 1 and 2 only what the watcher opens itself: its signalfd,
    // the eventfd of its matcher's making, its inotify instance and the
    // watched file.  None of the overseer's FIFOs or pipes.
    Strings want = {"anon_inode:[signalfd]", "anon_inode:[eventfd]", "anon_inode:inotify",
                    WD + "/" + file};
    std::sort(want.begin(), want.end());
    Strings others;
    bool own = waitFor(
        [&, pid = pid] {
          others.clear();
          std::map<int, std::string> now = descriptorsOf(pid);
          for (const auto& [fd, target] : now)
            if (fd > 2) others.push_back(target);
          std::sort(others.begin(), others.end());
          // The watcher watches its file before a printer window is
          // there: wait for its output slot too.
          return others == want && now[0] == PIPE_PRINTER;
        },
        10000ms);
    std::string shown;
    for (const auto& o : others) shown += o + " ";
    EXPECT_TRUE(own) << file << ": " << shown;
    // 0 is its output slot, on the printer FIFO; 1 and 2 are the
    // overseer's, inherited on purpose.
    std::map<int, std::string> fds = descriptorsOf(pid);
    EXPECT_EQ(fds[0], PIPE_PRINTER) << file;
    EXPECT_EQ(fds[1], overseer[1]) << file;
    EXPECT_EQ(fds[2], overseer[2]) << file;
  }
}

// A copy of the overseer in dir, so that the daemon beside its executable
// is the one in dir.
std::string copyOverseer(const std::string& dir) {
  mkdirs(dir);
  std::string to = dir + "/overseer";
  writeFile(to, slurp(binDir() + "/overseer"));
  chmod(to.c_str(), 0755);
  return to;
}

TEST(OverseerStart, NoWatcherProgramMeansNoEntry) {
  // No ./daemon and none beside the overseer; then a ./daemon that cannot
  // be executed, which is not passed over for the one beside the overseer.
  std::string bare = copyOverseer("/tmp/bare");
  std::string beside = copyOverseer("/tmp/beside");
  symlink((binDir() + "/daemon").c_str(), "/tmp/beside/daemon");
  struct Case {
    const char* what;
    std::string exe;
    bool plantNonExecutable;
  } cases[] = {{"no daemon at all", bare, false}, {"./daemon not executable", beside, true}};
  int i = 0;
  for (const auto& c : cases) {
    std::string dir = "/tmp/run" + std::to_string(i++);
    mkdirs(dir);
    writeFile(dir + "/f.log", "");
    if (c.plantNonExecutable) {
      writeFile(dir + "/daemon", "#!/bin/sh\n");
      chmod((dir + "/daemon").c_str(), 0644);
    }
    Overseer ov(startIn(dir, false, c.exe));
    Interp in;
    ASSERT_TRUE(in.connect()) << c.what;
    EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), START_FAILED) << c.what;
    EXPECT_EQ(in.status(), EMPTY_LISTING) << c.what;
    EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "x"}), FILE_NOT_WATCHED) << c.what;
    // The child that could not exec has ended.
    EXPECT_TRUE(waitFor([&] { return childrenOf(ov.pid()).empty(); }, 5000ms)) << c.what;
  }
}

TEST(OverseerStart, FallsBackToTheDaemonBesideItsExecutable) {
  std::string exe = copyOverseer("/tmp/bin");
  symlink((binDir() + "/daemon").c_str(), "/tmp/bin/daemon");  // and none in the working directory
  const std::string dir = "/tmp/elsewhere";
  mkdirs(dir);
  writeFile(dir + "/f.log", "");
  Overseer ov(startIn(dir, false, exe));
  Interp in;
  ASSERT_TRUE(in.connect());
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ADDED);
  // That daemon runs, in the overseer's working directory, with the
  // relative path.
  pid_t pid = watcherPid(ov.pid(), "f.log");
  ASSERT_GT(pid, 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath((binDir() + "/daemon").c_str(), real), nullptr);
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(linkOf(proc + "/exe"), real);
  EXPECT_EQ(linkOf(proc + "/cwd"), dir);
}

TEST(OverseerStart, UnreadableFilesAreAnsweredAndServingGoesOn) {
  // Without the capabilities that let root read anything, a mode 000 file
  // cannot be read by the overseer.
  mkdirs(WD);
  writeFile(WD + "/secret", "s");
  chmod((WD + "/secret").c_str(), 0);
  writeFile(WD + "/f.log", "");
  writeFile(WD + "/g.log", "");
  Overseer ov(startIn(WD, true, binDir() + "/overseer", true));
  Interp in;
  ASSERT_TRUE(in.connect());
  EXPECT_EQ(in.ask(ADD_FILE, {"secret"}), UNREADABLE);
  EXPECT_EQ(in.ask(ADD_STRING, {"secret", "x"}), UNREADABLE);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"secret"}), UNREADABLE);
  // A watched file that became unreadable, or was deleted, can still be
  // removed, and its watcher goes; other requests about it get the probe's
  // answer.
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ADDED);
  EXPECT_EQ(in.ask(ADD_FILE, {"g.log"}), FILE_ADDED);
  pid_t f = watcherPid(ov.pid(), "f.log"), g = watcherPid(ov.pid(), "g.log");
  chmod((WD + "/f.log").c_str(), 0);
  unlink((WD + "/g.log").c_str());
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "x"}), UNREADABLE);
  EXPECT_EQ(in.ask(ADD_STRING, {"g.log", "x"}), NO_FILE);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"g.log"}), FILE_REMOVED);
  EXPECT_TRUE(gone(f));
  EXPECT_TRUE(gone(g));
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

// Opens PIPE_FROM_INT for writing, as an interpreter does first, once the
// overseer waits in its open (the descriptor stays open for the test).
void openRequestFifo(Interp&) {
  waitFor([] { return open(PIPE_FROM_INT, O_WRONLY | O_NONBLOCK | O_CLOEXEC) != -1; }, 5000ms);
}

TEST(OverseerStart, RefusesWhatDoesNotBelongAtItsFixedPaths) {
  struct Case {
    const char* what;
    void (*plant)();
    void (*drive)(Interp& in);  // brings the overseer to the open
    std::string message;
  } cases[] = {
      {"link at PIPE_FROM_INT", [] { symlink("/tmp/victim", PIPE_FROM_INT); }, [](Interp&) {},
       "Open PIPE_FROM_INT : : o caminho é uma ligação simbólica\n"},
      {"file at PIPE_FROM_INT", [] { writeFile(PIPE_FROM_INT, "v"); }, [](Interp&) {},
       "Open PIPE_FROM_INT : : o caminho não é um FIFO\n"},
      // PIPE_FROM_INT is opened without waiting for a writer, and refused
      // at once; the writer's open only bounds the case.
      {"foreign FIFO at PIPE_FROM_INT",
       [] {
         mkfifo(PIPE_FROM_INT, 0666);
         chown(PIPE_FROM_INT, 4242, 4242);
       },
       openRequestFifo, "Open PIPE_FROM_INT : : o caminho pertence a outro utilizador\n"},
      {"file at PIPE_TO_INT", [] { writeFile(PIPE_TO_INT, "v"); }, openRequestFifo,
       "Open PIPE_TO_INT :: o caminho não é um FIFO\n"},
      {"link at PIPE_STATUS", [] { symlink("/tmp/victim", PIPE_STATUS); },
       [](Interp& in) {
         ASSERT_TRUE(in.connect());
         in.send(encode(STATUS));
       },
       "Open PIPE_STATUS :: o caminho é uma ligação simbólica\n"},
      {"file at PIPE_STRING", [] { writeFile(PIPE_STRING, "v"); },
       [](Interp& in) {
         ASSERT_TRUE(in.connect());
         ASSERT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ADDED);
         in.send(encode(ADD_STRING, {"f.log", "s"}));
       },
       "Open PIPE_STRING :: o caminho não é um FIFO\n"},
  };
  for (const auto& c : cases) {
    for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING}) unlink(p);
    writeFile("/tmp/victim", "v");
    c.plant();
    mkdirs(WD);
    writeFile(WD + "/f.log", "");
    Overseer ov(startIn());
    Interp in;
    c.drive(in);
    int st = ov.exitStatus();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.what << ": " << st;
    EXPECT_EQ(ov.stderrText(2000ms), c.message) << c.what;
    EXPECT_EQ(slurp("/tmp/victim"), "v") << c.what;
  }
}

}  // namespace
