// The follower without a process: files in a directory of the test's own,
// changed as writers and logrotate change them, and the follower's steps
// called as the watch loop calls them.  Each turn reads every generation
// with bytes left, as the loop steps them, and tells which lines of which
// generation were read, in order ("GEN LINE TEXT").
#include "following.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "format.h"
#include "history.h"
#include "matcher.h"
#include "monotonic_clock.h"
#include "output_queue.h"
#include "position.h"

namespace {

class Following : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vigilog-following.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
    path = dir + "/log";
    showLineText(true);
  }
  void TearDown() override {
    showLineText(false);
    for (int fd : writers) close(fd);
    removeAll(dir);
  }
  static void removeAll(const std::string& d) {
    DIR* dp = opendir(d.c_str());
    if (dp == nullptr) return;
    while (dirent* e = readdir(dp)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = d + "/" + name;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        removeAll(p);
      else
        unlink(p.c_str());
    }
    closedir(dp);
    rmdir(d.c_str());
  }

  std::string at(const char* name) const { return dir + "/" + name; }

  // A writer of a file, as a program that logs holds one (O_APPEND).
  int writer(const std::string& p) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_NE(fd, -1) << p;
    writers.push_back(fd);
    return fd;
  }
  static void put(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The watch starts on the file at the path, as the watcher's start does.
  void begin(size_t budget = kMostHeld, bool fresh = false) {
    struct stat st;
    PathNote note;
    int fd = openPath(path.c_str(), Owner{}, st, note, false);
    ASSERT_NE(fd, -1);
    follower.begin(path, st, budget);
    follower.start(fd, st, fresh);
  }

  // One turn of the loop: the events, the measures due (every one: a
  // signal is such a moment), then reading until no generation has bytes
  // left.  The lines read, each after its generation.
  std::string turn() {
    int efd = follower.eventsFd();
    pollfd p{efd, POLLIN, 0};
    if (efd != -1 && poll(&p, 1, 0) == 1) follower.onFileEvents();
    follower.measureDue(true);
    std::string got;
    while (Generation* g = follower.busy()) {
      uint32_t id = g->id;
      g->read->step(matcher, queue, SIZE_MAX, "f");
      std::string lines(queue.nextWrite(queue.size()));
      queue.consume(queue.size());
      // "f:     N [x] TEXT\n" -> "ID N TEXT\n"
      for (size_t from = 0; from < lines.size();) {
        size_t end = lines.find('\n', from);
        std::string line = lines.substr(from, end - from);
        size_t mark = line.find(" [x] ");
        std::string number = line.substr(2, mark - 2);
        number.erase(0, number.find_first_not_of(' '));
        got += std::to_string(id) + " " + number + " " + line.substr(mark + 5) + "\n";
        from = end + 1;
      }
    }
    return got;
  }

  // What the follower said since the last call, one note a line.
  std::string notes() {
    std::string all;
    for (const std::string& s : said) all += s + "\n";
    said.clear();
    return all;
  }

  // begin(), with no descriptor left for the inotify instance.
  void beginWithoutInotify(size_t budget = kMostHeld) {
    struct stat st;
    PathNote note;
    int fd = openPath(path.c_str(), Owner{}, st, note, false);
    ASSERT_NE(fd, -1);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(probe, -1);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    follower.begin(path, st, budget);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    follower.start(fd, st, false);
    ASSERT_TRUE(follower.polled());
    EXPECT_EQ(notes(),
              "inotify_init: Too many open files; o ficheiro passa a ser medido a cada 100 ms, e "
              "o caminho visto a cada medida\n");
  }

  size_t held() const { return follower.generations().size(); }

  std::string dir, path;
  std::vector<int> writers;
  std::vector<std::string> said;
  int heldCalls = 0;  // new files' readings handed to the loop
  Follower follower{{[this](const std::string& s) { said.push_back(s); },
                     [this](WatchedFile&) { ++heldCalls; }, [] {}}};
  Matcher matcher{{"x"}};
  OutputQueue queue;
};

const char* const kNewFile = "o caminho designa outro ficheiro, lido desde o início\n";
const char* const kEarlierDone = "o ficheiro anterior deixou de ser escrito; já não é lido\n";

TEST_F(Following, AppendedLinesAreReadOnceInOrderAndWhatWasThereIsCounted) {
  int w = writer(path);
  put(w, "x before\nx before\n");
  begin();
  EXPECT_EQ(turn(), "");
  put(w, "x one\nx tw");
  EXPECT_EQ(turn(), "0 3 x one\n");
  put(w, "o\n");
  put(w, "x three\n");
  EXPECT_EQ(turn(), "0 4 x two\n0 5 x three\n");
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(notes(), "");
  EXPECT_EQ(heldCalls, 1);
}

TEST_F(Following, FromTheStartEveryLineIsNew) {
  int w = writer(path);
  put(w, "x there\n");
  begin(kMostHeld, true);
  EXPECT_EQ(turn(), "0 1 x there\n");
}

// logrotate's create mode: the file renamed away, a new one at the path;
// the writer still appends to the old one for a while.
TEST_F(Following, ARenamedFileIsReadOnAndTheNewOneFromItsStart) {
  int old = writer(path);
  put(old, "x 1\n");
  begin();
  put(old, "x 2\n");
  ASSERT_EQ(rename(path.c_str(), at("log.1").c_str()), 0);
  int now = writer(path);
  put(now, "x new 1\n");
  put(old, "x 3\n");
  EXPECT_EQ(turn(), "0 2 x 2\n0 3 x 3\n1 1 x new 1\n");
  EXPECT_EQ(notes(), kNewFile);
  EXPECT_EQ(heldCalls, 2);  // the new file's reading, before its first byte
  put(now, "x new 2\n");
  put(old, "x 4\n");
  EXPECT_EQ(turn(), "0 4 x 4\n1 2 x new 2\n");
  ASSERT_EQ(held(), 2u);
  EXPECT_FALSE(follower.generations()[0]->current);
  EXPECT_TRUE(follower.generations()[1]->current);

  // Quiet for kQuietMs: its reading ends, its descriptor stays while a
  // report may reach its records, then it goes.
  time_t t = time(nullptr);
  follower.generations()[0]->lastRecord = t;
  EXPECT_GT(follower.letGo(nowMs(), t), 0);
  EXPECT_EQ(notes(), "");
  follower.letGo(nowMs() + kQuietMs, t);
  EXPECT_EQ(notes(), kEarlierDone);
  ASSERT_EQ(held(), 2u);
  EXPECT_EQ(follower.generations()[0]->read, nullptr);
  put(old, "x 5\n");
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(follower.letGo(nowMs() + kQuietMs, t + static_cast<time_t>(kHistSeconds) + 1), -1);
  ASSERT_EQ(held(), 1u);
  EXPECT_TRUE(follower.generations()[0]->current);
  put(now, "x new 3\n");
  EXPECT_EQ(turn(), "1 3 x new 3\n");
}

// copytruncate: the file is copied, then cut; its writer goes on at its
// start.  Every line is new, numbered from 1, under a new generation.
TEST_F(Following, ACutFileIsReadAgainFromItsStartAsANewGeneration) {
  int w = writer(path);
  put(w, "x 1\nx 2\n");
  begin();
  put(w, "x 3\n");
  EXPECT_EQ(turn(), "0 3 x 3\n");
  ASSERT_EQ(ftruncate(w, 0), 0);
  put(w, "x a\n");
  EXPECT_EQ(turn(), "1 1 x a\n");
  put(w, "x b\n");
  EXPECT_EQ(turn(), "1 2 x b\n");
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(notes(), "");
}

TEST_F(Following, ADeletedFileIsReadWhileWrittenAndItsPathFollowedWhenItComesBack) {
  int old = writer(path);
  begin();
  ASSERT_EQ(unlink(path.c_str()), 0);
  put(old, "x after\n");
  EXPECT_EQ(turn(), "0 1 x after\n");
  EXPECT_EQ(notes(), "o caminho deixou de existir; será seguido quando voltar\n");
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(notes(), "");  // said once
  int back = writer(path);
  put(back, "x back\n");
  put(old, "x late\n");
  EXPECT_EQ(turn(), "0 2 x late\n1 1 x back\n");
  EXPECT_EQ(notes(), kNewFile);
}

// Something that is not a regular file at the path is never opened for
// reading; a regular file there later is followed from its start.
TEST_F(Following, APathThatNamesNoRegularFileIsFollowedWhenItDoesAgain) {
  struct Case {
    const char* what;
    bool fifo;  // or a directory
  };
  const Case cases[] = {{"a FIFO", true}, {"a directory", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = at(c.fifo ? "fifo-log" : "dir-log");
    Follower f{{[this](const std::string& s) { said.push_back(s); }, [](WatchedFile&) {}, [] {}}};
    int w = writer(p);
    put(w, "x 1\n");
    struct stat st;
    PathNote note;
    int fd = openPath(p.c_str(), Owner{}, st, note, false);
    ASSERT_NE(fd, -1);
    f.begin(p, st, kMostHeld);
    f.start(fd, st, false);
    ASSERT_EQ(unlink(p.c_str()), 0);
    ASSERT_EQ(c.fifo ? mkfifo(p.c_str(), 0644) : mkdir(p.c_str(), 0755), 0);
    f.onFileEvents();
    f.measureDue(true);
    EXPECT_EQ(notes(), "o caminho não designa um ficheiro regular; será seguido quando designar\n");
    EXPECT_EQ(f.generations().size(), 1u);
    EXPECT_FALSE(f.generations()[0]->current);
    ASSERT_EQ(c.fifo ? unlink(p.c_str()) : rmdir(p.c_str()), 0);
    int again = writer(p);
    put(again, "x again\n");
    f.onFileEvents();
    f.measureDue(true);
    EXPECT_EQ(notes(), kNewFile);
    ASSERT_EQ(f.generations().size(), 2u);
    EXPECT_TRUE(f.generations()[1]->current);
    EXPECT_TRUE(f.generations()[1]->read->busy());
  }
}

// Past the budget of earlier files, the one quiet the longest is let go
// (said once); one with bytes left to read is kept, whatever the budget.
TEST_F(Following, TheBudgetLetsGoOfTheQuietestEarlierFileNeverOfALine) {
  int w0 = writer(path);
  begin(2);
  ASSERT_EQ(rename(path.c_str(), at("log.1").c_str()), 0);
  int w1 = writer(path);
  put(w1, "x g1\n");
  EXPECT_EQ(turn(), "1 1 x g1\n");
  EXPECT_EQ(held(), 2u);

  ASSERT_EQ(rename(path.c_str(), at("log.2").c_str()), 0);
  int w2 = writer(path);
  put(w2, "x g2\n");
  EXPECT_EQ(turn(), "2 1 x g2\n");
  EXPECT_EQ(notes(),
            std::string(kNewFile) + kNewFile +
                "são guardados no máximo 2 ficheiros anteriores; o que está quieto há mais tempo "
                "é largado antes, e a sua parte de um relatório perde-se\n");
  ASSERT_EQ(held(), 2u);  // the first file went
  EXPECT_EQ(follower.generations()[0]->id, 1u);
  put(w0, "x lost\n");

  // The older earlier file has a line left when the path moves on: the
  // other one goes instead.
  put(w1, "x left\n");
  ASSERT_EQ(rename(path.c_str(), at("log.3").c_str()), 0);
  int w3 = writer(path);
  put(w3, "x g3\n");
  EXPECT_EQ(turn(), "1 2 x left\n3 1 x g3\n");
  EXPECT_EQ(notes(), kNewFile);  // the budget's note is said once
  ASSERT_EQ(held(), 2u);
  EXPECT_EQ(follower.generations()[0]->id, 1u);
  EXPECT_EQ(follower.generations()[1]->id, 3u);
  put(w2, "x gone\n");
  put(w3, "x g3 2\n");
  EXPECT_EQ(turn(), "3 2 x g3 2\n");
}

// Without an inotify instance the files are measured, and the path looked
// at, on the timer: appends and a rotation are all seen.
TEST_F(Following, WithoutInotifyTheTimerSeesEverything) {
  int w = writer(path);
  put(w, "x 1\n");
  beginWithoutInotify();
  EXPECT_EQ(follower.eventsFd(), -1);
  int64_t us = follower.wakeInUs();
  EXPECT_GE(us, 0);
  EXPECT_LE(us, kPolledMs * 1000);

  put(w, "x 2\n");
  EXPECT_EQ(turn(), "0 2 x 2\n");
  ASSERT_EQ(rename(path.c_str(), at("log.1").c_str()), 0);
  int now = writer(path);
  put(now, "x new\n");
  put(w, "x 3\n");
  EXPECT_EQ(turn(), "0 3 x 3\n1 1 x new\n");
  EXPECT_EQ(notes(), kNewFile);
  // A rewrite that keeps the size is seen by the file's mtime: its lines
  // are counted again, not scanned.
  int over = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_NE(over, -1);
  ASSERT_EQ(pwrite(over, "x\nx\nx\n", 6, 0), 6);
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(futimens(over, later), 0);
  close(over);
  EXPECT_EQ(turn(), "");
  put(now, "x next\n");
  EXPECT_EQ(turn(), "1 4 x next\n");
}

// On the timer, the path is looked at before the files are measured: an
// earlier file that grew unmeasured is read on, not let go by the budget.
TEST_F(Following, WithoutInotifyTheBudgetNeverCostsALineNotYetMeasured) {
  int w = writer(path);
  beginWithoutInotify(1);
  put(w, "x last\n");
  ASSERT_EQ(rename(path.c_str(), at("log.1").c_str()), 0);
  int now = writer(path);
  put(now, "x new\n");
  EXPECT_EQ(turn(), "0 1 x last\n1 1 x new\n");
  EXPECT_EQ(notes(), kNewFile);
  ASSERT_EQ(held(), 2u);

  // Read to their ends, both earlier files are let go at the next
  // rotation: before a file is followed, fewer than the budget are held.
  ASSERT_EQ(rename(path.c_str(), at("log.2").c_str()), 0);
  int next = writer(path);
  put(next, "x next\n");
  EXPECT_EQ(turn(), "2 1 x next\n");
  EXPECT_EQ(notes(), std::string(kNewFile) +
                         "são guardados no máximo 1 ficheiros anteriores; o que está quieto há "
                         "mais tempo é largado antes, e a sua parte de um relatório perde-se\n");
  EXPECT_EQ(held(), 1u);
}

// Resumed at saved positions: the path's file on from its place; a saved
// file now under another name is read on first, and the path's other file
// from its start.
TEST_F(Following, ResumedAtTheSavedPositionsAndASavedFileUnderAnotherName) {
  auto positionOf = [this](int64_t offset, int64_t lines) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(fd, -1);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    SavedPosition p;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.offset = offset;
    p.lines = lines;
    EXPECT_TRUE(headOf(fd, st.st_size, p.headBytes, p.head));
    close(fd);
    return p;
  };
  int old = writer(path);
  put(old, "x 1\nx 2\nx 3\n");
  SavedPosition saved = positionOf(4, 1);  // "x 2" not yet delivered
  ASSERT_EQ(rename(path.c_str(), at("log.1").c_str()), 0);
  int now = writer(path);
  put(now, "x new\n");

  struct stat st;
  PathNote note;
  int fd = openPath(path.c_str(), Owner{}, st, note, false);
  ASSERT_NE(fd, -1);
  follower.begin(path, st, kMostHeld);
  follower.resume(fd, st, {saved});
  EXPECT_EQ(notes(),
            "o ficheiro guardado tem agora outro nome; o que lhe faltava ler é lido primeiro\n" +
                std::string(kNewFile));
  EXPECT_EQ(turn(), "0 2 x 2\n0 3 x 3\n1 1 x new\n");
  ASSERT_EQ(held(), 2u);
  EXPECT_FALSE(follower.generations()[0]->current);

  // The path's own file, saved: on from its place, nothing said.
  Follower again{{[this](const std::string& s) { said.push_back(s); }, [](WatchedFile&) {}, [] {}}};
  put(now, "x new 2\n");
  SavedPosition mine = positionOf(6, 1);
  int fd2 = openPath(path.c_str(), Owner{}, st, note, false);
  ASSERT_NE(fd2, -1);
  again.begin(path, st, kMostHeld);
  again.resume(fd2, st, {mine});
  EXPECT_EQ(notes(), "");
  ASSERT_EQ(again.generations().size(), 1u);
  Generation* g = again.busy();
  ASSERT_NE(g, nullptr);
  g->read->step(matcher, queue, SIZE_MAX, "f");
  EXPECT_EQ(std::string(queue.nextWrite(queue.size())), "f:     2 [x] x new 2\n");
  queue.consume(queue.size());
}

}  // namespace
