// End-to-end runs of the turn-taking demonstration `main` and of the FIFO
// reader `pipe_sem_reader`.
//
// Each test has a private /tmp and a private /dev/shm (where the named
// semaphore lives), so runs in parallel never share the FIFO or the
// semaphore.  main runs in a session of its own: its final SIGKILL takes its
// whole process group, never the test.  A normal run lasts about 5 seconds
// (10 at most).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "system.h"

namespace {

using namespace testsys;

const char* const PIPE_SEM = "/tmp/pipe_sem";
const char* const kSemName = "/semaforo";

// The phrase of child k, as it must arrive: 55 bytes, º as ISO-8859-1.
std::string phrase(int k) {
  return std::string("FRASE POLITICAMENTE CORRECTA, cortesia do processo n\xBA") +
         static_cast<char>('0' + k) + "\n";
}

// The console lines of a child that has taken its whole turn; fd is what
// its open returned, n what its write returned.
std::vector<std::string> childTurn(int k, const std::string& fd, const std::string& n) {
  std::string me = "[Filho #" + std::to_string(k) + "] ";
  return {me + "Vou ficar em pausa.", me + "Sai de pausa.",
          me + "\t\tsem_wait()",      me + "open() == " + fd,
          me + "write() == " + n,     me + "\t\tsem_post()[Filho] -------------- MATEI-ME"};
}

// The parent's console lines: mkfifoError is the errno of the FIFO's
// creation, values the semaphore values the reset reads.
std::vector<std::string> parentLines(int mkfifoError, const std::vector<int>& values) {
  std::vector<std::string> v = {"", std::string("[Pai] mkfifo: ") + strerror(mkfifoError),
                                "[Pai] sem_open: Success"};
  for (int i : values) {
    v.push_back("[Pai] sem_getvalue: Success");
    v.push_back("[Pai] i = " + std::to_string(i));
  }
  for (int i = 0; i < 3; i++) v.push_back("[Pai] Criei um filho.");
  v.push_back("[Pai] Vou dormir 3 seg.");
  v.push_back("[Pai] Vou chamar os filhos todos.");
  v.push_back("[Pai] -------------- MATEI-ME");
  return v;
}

// Where main's console goes: a pipe or a pseudo-terminal.  The test reads
// `rd`; main gets `wr` as its standard output and standard error.
struct Console {
  int rd = -1;
  int wr = -1;
  bool terminal = false;
  explicit Console(bool term) : terminal(term) {
    if (term) {
      if (openpty(&rd, &wr, nullptr, nullptr, nullptr) == -1) return;
      fcntl(rd, F_SETFD, FD_CLOEXEC);
      fcntl(wr, F_SETFD, FD_CLOEXEC);
    } else {
      int p[2];
      if (pipe2(p, O_CLOEXEC) == -1) return;
      rd = p[0];
      wr = p[1];
    }
  }
  ~Console() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
};

// What one run of main showed.
struct Outcome {
  std::vector<std::string> lines;  // console lines, without their line ends
  std::vector<std::string> opens;  // bytes read from the FIFO, one entry per open (own reader)
  bool ended = false;              // main's leader ended by itself within the bound
  int status = 0;                  // its wait status when it ended
  bool consoleClosed = false;      // every process of the run has let go of the console

  // The lines of one process: the parent's (with the blank line its first
  // report begins with) or child k's.
  std::vector<std::string> of(int k) const {
    std::string me = k == 0 ? "[Pai]" : "[Filho #" + std::to_string(k) + "]";
    std::vector<std::string> v;
    for (const auto& l : lines)
      if (l.rfind(me, 0) == 0 || (k == 0 && l.empty())) v.push_back(l);
    return v;
  }
  // Index of the first console line equal to line, or -1.
  int at(const std::string& line) const {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
};

std::vector<std::string> splitLines(std::string text) {
  // A terminal turns each line end into CR LF.
  std::string plain;
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t nl; (nl = plain.find('\n', start)) != std::string::npos; start = nl + 1)
    v.push_back(plain.substr(start, nl - start));
  if (start < plain.size()) v.push_back(plain.substr(start));
  return v;
}

// Runs argv (main, or main behind a launcher) in its own session with its
// console on a pipe or a terminal.  With ownReader, the test itself reads
// the FIFO as a user's reader would: it opens it once it exists and opens it
// again after each end of file (the new descriptor before closing the old).  Returns once the run
// has ended and every process has let go of the console, or after a bound well above a run's 10
// seconds.
Outcome runMain(bool terminal, bool ownReader,
                std::vector<std::string> argv = {binDir() + "/main"}) {
  Outcome run;
  Console con(terminal);
  EXPECT_GE(con.rd, 0) << strerror(errno);
  Session s(argv, binDir(), Stdio{-1, con.wr, con.wr});
  close(con.wr);
  con.wr = -1;
  fcntl(con.rd, F_SETFL, fcntl(con.rd, F_GETFL) | O_NONBLOCK);

  std::string text;
  std::string current;  // what the present open of the FIFO has brought
  int fifo = -1;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end && !(run.ended && run.consoleClosed)) {
    if (ownReader && fifo == -1) {
      // Non-blocking, so that the wait stays bounded; Linux reports no hang-up
      // on it before a writer has come.
      fifo = open(PIPE_SEM, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    }
    pollfd p[2] = {{run.consoleClosed ? -1 : con.rd, POLLIN, 0}, {fifo, POLLIN, 0}};
    poll(p, 2, 10);
    if (p[0].revents) {
      ssize_t n = read(con.rd, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR))
        run.consoleClosed = true;  // EIO: terminal hung up
    }
    if (fifo >= 0 && p[1].revents) {
      ssize_t n = read(fifo, buf, sizeof buf);
      if (n > 0) current.append(buf, static_cast<size_t>(n));
      if (n == 0) {
        // End of file: open again before closing, so that a child that
        // opens in between still finds a reader at its write.
        run.opens.push_back(current);
        current.clear();
        int next = open(PIPE_SEM, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        close(fifo);
        fifo = next;
      }
    }
    if (!run.ended) run.ended = s.wait(&run.status, 0ms);
  }
  if (fifo >= 0) close(fifo);
  if (!current.empty()) run.opens.push_back(current);
  run.lines = splitLines(text);
  return run;
}

// Every line of every process of a normal run, each exactly once, in each
// process's own order, and the cross-process order the semaphore and the
// wake-up impose.  Returns the children in the order they took their turns.
std::vector<int> checkNormalNarration(const Outcome& run, int mkfifoError,
                                      const std::vector<int>& values) {
  EXPECT_EQ(run.of(0), parentLines(mkfifoError, values));
  size_t counted = run.of(0).size();
  std::vector<std::pair<int, int>> turns;  // (line of its sem_wait, k)
  for (int k = 1; k <= 3; k++) {
    auto mine = run.of(k);
    counted += mine.size();
    if (mine.size() != 6) {
      ADD_FAILURE() << "child " << k << " has " << mine.size() << " lines";
      continue;
    }
    // The descriptor is whatever the open returned, as long as it worked.
    std::string fdText = mine[3].substr(mine[3].rfind(' ') + 1);
    EXPECT_GE(atoi(fdText.c_str()), 0) << mine[3];
    EXPECT_EQ(mine, childTurn(k, fdText, "55"));
    // Woken only by the parent's call.
    EXPECT_GT(run.at(mine[1]), run.at("[Pai] Vou chamar os filhos todos.")) << k;
    turns.push_back({run.at(mine[2]), k});
  }
  EXPECT_EQ(counted, run.lines.size()) << "stray console lines";
  std::sort(turns.begin(), turns.end());
  std::vector<int> order;
  for (auto [line, k] : turns) order.push_back(k);
  // One turn at a time: each child's write is reported before the next
  // child reports it has the semaphore.
  for (size_t i = 0; i + 1 < order.size(); i++) {
    int done = run.at("[Filho #" + std::to_string(order[i]) + "] write() == 55");
    EXPECT_LT(done, turns[i + 1].first)
        << "turns of " << order[i] << " and " << order[i + 1] << " overlap";
  }
  return order;
}

void expectKilledByItself(const Outcome& run) {
  ASSERT_TRUE(run.ended) << "main did not end by itself";
  EXPECT_TRUE(run.consoleClosed) << "a process of the run outlived it";
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
}

// The semaphore's value as another process sees it; -1 when it is missing.
int semaphoreValue() {
  sem_t* sem = sem_open(kSemName, 0);
  if (sem == SEM_FAILED) return -1;
  int v = -1;
  sem_getvalue(sem, &v);
  sem_close(sem);
  return v;
}

class Demo : public ::testing::Test {
 protected:
  // A fresh /tmp and /dev/shm for this test alone (the process already has
  // a private mount namespace).
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(mountFreshTmp(why)) << why;
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
  }
  void TearDown() override {
    reapAll();
    umount2("/dev/shm", MNT_DETACH);
    umount2("/tmp", MNT_DETACH);
  }
};

// A fresh system, console on a pipe (fully buffered by default), then a
// second run that finds the FIFO and the semaphore of the first.
TEST_F(Demo, TwoRunsOnAPipeConsole) {
  std::vector<int> resetValues = {0};
  int mkfifoError = 0;
  for (int runNo = 1; runNo <= 2; runNo++) {
    SCOPED_TRACE("run " + std::to_string(runNo));
    Outcome run = runMain(false, true);
    expectKilledByItself(run);
    std::vector<int> order = checkNormalNarration(run, mkfifoError, resetValues);
    // Whole phrases, each within one open of the FIFO, in turn order.
    std::string all, want;
    for (const auto& o : run.opens) {
      EXPECT_EQ(o.size() % 55, 0u) << "a phrase was split";
      all += o;
    }
    for (int k : order) want += phrase(k);
    EXPECT_EQ(all, want);
    EXPECT_EQ(all.size(), 3u * 55);
    // Every child took the semaphore from 1 to 0 and gave it back.
    int left = semaphoreValue();
    EXPECT_EQ(left, 1);
    if (HasFailure()) return;
    mkfifoError = EEXIST;
    resetValues.clear();
    for (int i = left; i >= 0; i--) resetValues.push_back(i);
  }
}

// Console on a terminal, the semaphore left above 1 by something else, and
// the user's reader started first (it creates the FIFO; main uses it).
TEST_F(Demo, TerminalConsoleLeftOverSemaphoreAndReader) {
  sem_t* sem = sem_open(kSemName, O_CREAT, 0600, 0);
  ASSERT_NE(sem, SEM_FAILED) << strerror(errno);
  for (int i = 0; i < 3; i++) sem_post(sem);
  sem_close(sem);
  ASSERT_EQ(semaphoreValue(), 3);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Session reader({binDir() + "/pipe_sem_reader"}, binDir(), Stdio{-1, out[1], -1});
  close(out[1]);
  struct stat st;
  ASSERT_TRUE(waitFor([&] { return lstat(PIPE_SEM, &st) == 0; }, 5000ms));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  Outcome run = runMain(true, false);
  expectKilledByItself(run);
  std::vector<int> order = checkNormalNarration(run, EEXIST, {3, 2, 1, 0});
  EXPECT_EQ(semaphoreValue(), 1);

  // The reader shows each phrase once, readable in UTF-8, in turn order.
  std::string want;
  for (int k : order)
    want += "FRASE POLITICAMENTE CORRECTA, cortesia do processo nº" + std::to_string(k) + "\n";
  std::string got;
  readUntil(
      out[0], got, [&](const std::string& d) { return d.size() >= want.size(); }, 5000ms);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(reader.running()) << "the reader must outlive the run, waiting for the next";
  close(out[0]);
}

// Without the semaphore nothing is attempted: no child, no FIFO use; main
// ends at once with status 1.
TEST_F(Demo, SemaphoreCannotBeOpened) {
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", MS_RDONLY, "mode=1777"), 0) << strerror(errno);
  Outcome run = runMain(false, false);
  ASSERT_TRUE(run.ended);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  std::vector<std::string> want = {"", "[Pai] mkfifo: Success",
                                   std::string("[Pai] sem_open: ") + strerror(EROFS)};
  EXPECT_EQ(run.lines, want);
  umount2("/dev/shm", MNT_DETACH);
}

// Every fork fails: the parent narrates as always but does not wait for a
// child's end that cannot come; it ends itself by the SIGKILL.
TEST_F(Demo, NoChildCanBeCreated) {
  Outcome run = runMain(false, false, {binDir() + "/tests/forkless", binDir() + "/main"});
  if (run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77)
    GTEST_SKIP() << "no seccomp filter on this machine";
  expectKilledByItself(run);
  EXPECT_EQ(run.lines, parentLines(0, {0}));
}

// Something planted at the FIFO's path is never written: each child reports
// a failed open and a failed write, still gives the semaphore back, and the
// run ends by itself.  The victim is /tmp/victim, a regular file or a FIFO
// that the test keeps open for reading (so that an open through a link to
// it would not wait).
struct Planted {
  const char* what;
  bool fifoVictim;
  void (*plant)();
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.what; }

class PlantedAtFifoPath : public Demo, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedAtFifoPath, IsNeverWrittenTo) {
  const Planted& p = GetParam();
  if (p.fifoVictim)
    ASSERT_EQ(mkfifo("/tmp/victim", 0600), 0);
  else
    writeFile("/tmp/victim", "not yours\n");
  int victimReader = p.fifoVictim ? open("/tmp/victim", O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  p.plant();
  Outcome run = runMain(false, false);
  expectKilledByItself(run);
  if (p.fifoVictim) {
    char c;
    EXPECT_LE(read(victimReader, &c, 1), 0) << "bytes arrived in the victim FIFO";
    close(victimReader);
  } else {
    EXPECT_EQ(slurp("/tmp/victim"), "not yours\n");
  }
  EXPECT_EQ(run.of(0), parentLines(EEXIST, {0}));
  for (int k = 1; k <= 3; k++) EXPECT_EQ(run.of(k), childTurn(k, "-1", "-1")) << "child " << k;
  EXPECT_EQ(run.lines.size(), run.of(0).size() + 3 * 6) << "stray console lines";
}

INSTANTIATE_TEST_SUITE_P(
    Demo, PlantedAtFifoPath,
    ::testing::Values(Planted{"LinkToFile", false, [] { symlink("/tmp/victim", PIPE_SEM); }},
                      Planted{"LinkToFifo", true, [] { symlink("/tmp/victim", PIPE_SEM); }},
                      Planted{"RegularFile", false, [] { link("/tmp/victim", PIPE_SEM); }}),
    [](const auto& info) { return std::string(info.param.what); });

// The reader refuses anything at the path that is not a FIFO.
TEST_F(Demo, ReaderRefusesWhatIsNotAFifo) {
  struct Case {
    const char* what;
    void (*plant)();
  } cases[] = {
      {"symbolic link to a FIFO",
       [] {
         mkfifo("/tmp/elsewhere", 0600);
         symlink("/tmp/elsewhere", PIPE_SEM);
       }},
      {"symbolic link to a file",
       [] {
         writeFile("/tmp/elsewhere", "x");
         symlink("/tmp/elsewhere", PIPE_SEM);
       }},
      {"regular file", [] { writeFile(PIPE_SEM, "x"); }},
      {"directory", [] { mkdir(PIPE_SEM, 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(PIPE_SEM);
    rmdir(PIPE_SEM);
    unlink("/tmp/elsewhere");
    c.plant();
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    Session reader({binDir() + "/pipe_sem_reader"}, binDir(), Stdio{-1, -1, err[1]});
    close(err[1]);
    int status = 0;
    ASSERT_TRUE(reader.wait(&status, 5000ms)) << "the reader waited instead of refusing";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string msg;
    readUntil(
        err[0], msg, [](const std::string&) { return false; }, 2000ms);
    EXPECT_EQ(msg, "pipe_sem_reader: /tmp/pipe_sem: not a FIFO\n");
    close(err[0]);
  }
}

// After each end of file the reader opens the FIFO again before it lets go
// of the old descriptor: a writer never finds the FIFO without a reader,
// however its opens fall, and nothing written is lost.
TEST_F(Demo, ReaderNeverLeavesTheFifoWithoutAReader) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Session reader({binDir() + "/pipe_sem_reader"}, binDir(), Stdio{-1, out[1], -1});
  close(out[1]);
  auto openWriter = [] { return open(PIPE_SEM, O_WRONLY | O_NONBLOCK | O_CLOEXEC); };
  int fd = -1;
  ASSERT_TRUE(waitFor([&] { return (fd = openWriter()) >= 0; }, 5000ms))
      << "the reader never opened";
  close(fd);
  const int writers = 2000;
  int missed = 0;
  for (int i = 0; i < writers; i++) {
    fd = openWriter();  // ENXIO when no reader has the FIFO open
    if (fd == -1) {
      missed++;
      continue;
    }
    EXPECT_EQ(write(fd, "\xBA\n", 2), 2);
    close(fd);
  }
  EXPECT_EQ(missed, 0);
  std::string got;
  size_t want = 3u * (writers - missed);  // "º\n" in UTF-8
  readUntil(
      out[0], got, [&](const std::string& d) { return d.size() >= want; }, 5000ms);
  EXPECT_EQ(got.size(), want);
  EXPECT_EQ(got.substr(0, 3), "\xC2\xBA\n");
  close(out[0]);
}

}  // namespace
