// The wait with a deadline: FIFOs whose peer is there, comes, or never
// comes; a deadline that passes; a signal that comes meanwhile; a child's
// end through its pidfd.  The peers are child processes of the test's own.
#include "deadline_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fd.h"
#include "fixed_path.h"
#include "monotonic_clock.h"

namespace {

volatile sig_atomic_t gotSignal = 0;
void onSignal(int) { gotSignal = 1; }

class DeadlineWait : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deadline_wait.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fifo_ = dir_ + "/fifo";
  }
  void TearDown() override {
    if (opens_.notify >= 0) close(opens_.notify);
    for (pid_t c : children_) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
    unlink(fifo_.c_str());
    unlink((dir_ + "/fifo.new").c_str());
    rmdir(dir_.c_str());
  }
  // A child that runs body after ms milliseconds and ends with its status.
  pid_t child(int ms, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      sleepMs(ms);
      _exit(body());
    }
    children_.push_back(pid);
    return pid;
  }
  // The exit status of a child of child(), awaited (at most 10 s).
  int statusOf(pid_t pid) {
    int st = 0;
    for (int64_t end = nowMs() + 10000; nowMs() < end;) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        std::erase(children_, pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      sleepMs(5);
    }
    return -1;
  }
  // A reader that opens the FIFO, reads it to its end and ends with 0 when
  // it read want.
  std::function<int()> readerWanting(std::string want) {
    std::string path = fifo_;
    return [path, want] {
      int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd == -1) return 2;
      fcntl(fd, F_SETFL, 0);
      std::string got;
      char buf[64];
      for (int64_t end = nowMs() + 10000; nowMs() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      return got == want ? 0 : 1;
    };
  }
  // The write end of the FIFO once read, as the overseer waits for it.
  FifoWait openWriter(int* fd, int64_t deadline, pollfd* also = nullptr, nfds_t n = 0) {
    return openFifoWriterWhenRead(fifo_.c_str(), opens_, fd, also, n, deadline);
  }
  std::string dir_, fifo_;
  sFifoOpens opens_;
  std::vector<pid_t> children_;
};

TEST(DeadlineArithmetic, TimeoutsAndTheEarlierDeadline) {
  EXPECT_EQ(msUntil(kNoDeadline), -1);
  EXPECT_EQ(msUntil(nowMs() - 5), 0);
  EXPECT_EQ(msUntil(0), 0);
  int left = msUntil(nowMs() + 60000);
  EXPECT_GT(left, 50000);
  EXPECT_LE(left, 60000);
  struct Case {
    int64_t a, b, earlier;
  } cases[] = {{kNoDeadline, kNoDeadline, kNoDeadline},
               {kNoDeadline, 7, 7},
               {7, kNoDeadline, 7},
               {3, 7, 3},
               {7, 3, 3},
               {0, 7, 0}};
  for (const auto& c : cases) EXPECT_EQ(earlierDeadline(c.a, c.b), c.earlier) << c.a << " " << c.b;
}

TEST_F(DeadlineWait, AWaitOnNothingEndsAtItsDeadline) {
  int64_t deadline = nowMs() + 100;
  EXPECT_EQ(waitUntil(nullptr, 0, deadline), 0);
  EXPECT_GE(nowMs(), deadline);
}

// A read end opened at once: no hang-up and nothing to read before a
// writer has come; its end of file once the writer has gone.
TEST_F(DeadlineWait, AReadEndOpensAtOnceAndSeesNoHangUpBeforeAWriter) {
  Fd r(openFifoReaderNow(fifo_.c_str()));
  ASSERT_TRUE(r.valid()) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(fifo_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(fcntl(r.get(), F_GETFL) & O_NONBLOCK, 0)
      << "reads are to block, as after a blocking open";
  pollfd p{r.get(), POLLIN, 0};
  int64_t deadline = nowMs() + 150;
  EXPECT_EQ(waitUntil(&p, 1, deadline), 0);
  EXPECT_GE(nowMs(), deadline);
  pid_t w = child(0, [this] {
    int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    return fd != -1 && write(fd, "ab", 2) == 2 ? 0 : 1;
  });
  ASSERT_EQ(statusOf(w), 0);
  p = {r.get(), POLLIN, 0};
  ASSERT_EQ(waitUntil(&p, 1, nowMs() + 10000), 1);
  char buf[8];
  EXPECT_EQ(read(r.get(), buf, sizeof buf), 2);
  p = {r.get(), POLLIN, 0};
  ASSERT_EQ(waitUntil(&p, 1, nowMs() + 10000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  EXPECT_EQ(read(r.get(), buf, sizeof buf), 0);
}

// The write end: at once with a reader there, once a reader comes, never
// without one (the deadline passes).  The FIFO is made when missing.
TEST_F(DeadlineWait, AWriteEndOpensOnceAReaderHasTheFifo) {
  struct Case {
    const char* what;
    int readerAfterMs;  // -1: no reader
    FifoWait want;
    int64_t waitMs;
  } cases[] = {{"reader there", 0, FIFO_OPENED, 10000},
               {"reader comes", 200, FIFO_OPENED, 10000},
               {"no reader", -1, FIFO_DEADLINE, 200}};
  for (const auto& c : cases) {
    unlink(fifo_.c_str());
    pid_t reader = -1;
    Fd ours;  // the reader already there: our own
    if (c.readerAfterMs == 0) {
      ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
      ours.reset(open(fifo_.c_str(), O_RDONLY | O_NONBLOCK));
      ASSERT_TRUE(ours.valid());
    } else if (c.readerAfterMs > 0) {
      ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
      reader = child(c.readerAfterMs, readerWanting("text"));
    }
    markFifoOpens(opens_, fifo_.c_str());
    int fd = -1;
    int64_t deadline = nowMs() + c.waitMs;
    FifoWait got = openWriter(&fd, deadline);
    EXPECT_EQ(got, c.want) << c.what;
    if (c.want == FIFO_DEADLINE) {
      EXPECT_GE(nowMs(), deadline) << c.what;
      EXPECT_EQ(fd, -1) << c.what;
      struct stat st;
      EXPECT_EQ(stat(fifo_.c_str(), &st), 0) << c.what;
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.what;
    }
    if (got == FIFO_OPENED) {
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.what;
      EXPECT_EQ(write(fd, "text", 4), 4) << c.what;
      close(fd);
    }
    if (ours.valid()) {
      char buf[8];
      EXPECT_EQ(read(ours.get(), buf, sizeof buf), 4) << c.what;
    }
    if (reader != -1) {
      EXPECT_EQ(statusOf(reader), 0) << c.what;
    }
  }
}

// A FIFO put in place of the one waited on before (rename): the wait
// watches the one at the path now.
TEST_F(DeadlineWait, AReplacedFifoIsWaitedOnAnew) {
  int fd = -1;
  markFifoOpens(opens_, fifo_.c_str());
  EXPECT_EQ(openWriter(&fd, nowMs() + 100), FIFO_DEADLINE);
  std::string fresh = dir_ + "/fifo.new";
  ASSERT_EQ(mkfifo(fresh.c_str(), 0600), 0);
  ASSERT_EQ(rename(fresh.c_str(), fifo_.c_str()), 0);
  markFifoOpens(opens_, fifo_.c_str());
  pid_t reader = child(200, readerWanting("x"));
  ASSERT_EQ(openWriter(&fd, nowMs() + 10000), FIFO_OPENED);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(statusOf(reader), 0);
}

// Whether a writer has the FIFO, seen from its read end without taking
// anything from it; and the wait for one.
TEST_F(DeadlineWait, AWriterIsSeenFromTheReadEndAndWaitedFor) {
  Fd r(openFifoReaderNow(fifo_.c_str()));
  ASSERT_TRUE(r.valid());
  markFifoOpens(opens_, fifo_.c_str());
  EXPECT_EQ(fifoWriterThere(r.get()), 0);
  int64_t deadline = nowMs() + 150;
  EXPECT_EQ(waitFifoWriter(r.get(), opens_, nullptr, 0, deadline), FIFO_DEADLINE);
  EXPECT_GE(nowMs(), deadline);
  {
    Fd w(open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(fifoWriterThere(r.get()), 1) << "a writer holding it";
    EXPECT_EQ(waitFifoWriter(r.get(), opens_, nullptr, 0, nowMs() + 10000), FIFO_OPENED);
    ASSERT_EQ(write(w.get(), "ab", 2), 2);
  }
  EXPECT_EQ(fifoWriterThere(r.get()), 1) << "data left by a writer gone";
  EXPECT_EQ(waitFifoWriter(r.get(), opens_, nullptr, 0, nowMs() + 10000), FIFO_OPENED);
  char buf[8];
  EXPECT_EQ(read(r.get(), buf, sizeof buf), 2) << "nothing was taken";
  EXPECT_EQ(fifoWriterThere(r.get()), 0) << "the writer gone, nothing left";
  EXPECT_EQ(waitFifoWriter(r.get(), opens_, nullptr, 0, nowMs() + 10000), FIFO_GONE);

  // One that comes while the wait is on, and holds the FIFO without a word.
  r.reset(openFifoReaderNow(fifo_.c_str()));
  markFifoOpens(opens_, fifo_.c_str());
  std::string path = fifo_;
  pid_t writer = child(200, [path] {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    sleepMs(10000);
    return fd == -1 ? 1 : 0;
  });
  EXPECT_EQ(waitFifoWriter(r.get(), opens_, nullptr, 0, nowMs() + 10000), FIFO_OPENED);
  kill(writer, SIGKILL);
  statusOf(writer);
}

// What is not a FIFO at the path is refused as the open refuses it.
TEST_F(DeadlineWait, WhatIsNoFifoIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  markFifoOpens(opens_, fifo_.c_str());
  unlink(fifo_.c_str());
  Fd file(open(fifo_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  int fd = -1;
  EXPECT_EQ(openWriter(&fd, nowMs() + 10000), FIFO_FAILED);
  EXPECT_EQ(errno, kFixedNotFifo);
}

// A child's end, through its pidfd, ends the waits; so does another
// descriptor's event.
TEST_F(DeadlineWait, AChildsEndEndsTheWaitThroughItsPidfd) {
  for (bool onFifo : {false, true}) {
    pid_t c = child(200, [] { return 0; });
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, c, 0)));
    ASSERT_TRUE(pidfd.valid()) << std::strerror(errno);
    pollfd p{pidfd.get(), POLLIN, 0};
    if (onFifo) {
      int fd = -1;
      markFifoOpens(opens_, fifo_.c_str());
      EXPECT_EQ(openWriter(&fd, nowMs() + 10000, &p, 1), FIFO_OTHER);
      EXPECT_EQ(fd, -1);
    } else {
      EXPECT_EQ(waitUntil(&p, 1, nowMs() + 10000), 1);
    }
    EXPECT_TRUE(p.revents & POLLIN) << onFifo;
    EXPECT_EQ(statusOf(c), 0);
  }
}

// A signal whose handler runs during a wait ends it (EINTR), whatever
// SA_RESTART says; one taken by a signalfd is an event like another.
TEST_F(DeadlineWait, ASignalMeanwhileEndsTheWait) {
  for (int flags : {0, SA_RESTART}) {
    for (bool onFifo : {false, true}) {
      struct sigaction sa = {}, saved;
      sa.sa_handler = onSignal;
      sa.sa_flags = flags;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGUSR1, &sa, &saved);
      gotSignal = 0;
      // Sent again and again, so that one comes while the wait is on.
      pid_t parent = getpid();
      pid_t c = child(50, [parent] {
        for (int i = 0; i < 500; ++i) {
          kill(parent, SIGUSR1);
          sleepMs(20);
        }
        return 0;
      });
      int64_t deadline = nowMs() + 20000;
      if (onFifo) {
        int fd = -1;
        EXPECT_EQ(openWriter(&fd, deadline), FIFO_INTERRUPTED);
      } else {
        EXPECT_EQ(waitUntil(nullptr, 0, deadline), -1);
        EXPECT_EQ(errno, EINTR);
      }
      EXPECT_TRUE(gotSignal) << flags << " " << onFifo;
      kill(c, SIGKILL);
      statusOf(c);
      sigaction(SIGUSR1, &saved, nullptr);
    }
  }
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t savedMask;
  sigprocmask(SIG_BLOCK, &usr2, &savedMask);
  Fd sfd(signalfd(-1, &usr2, SFD_CLOEXEC | SFD_NONBLOCK));
  ASSERT_TRUE(sfd.valid());
  pid_t parent = getpid();
  pid_t c = child(100, [parent] { return kill(parent, SIGUSR2) == 0 ? 0 : 1; });
  pollfd p{sfd.get(), POLLIN, 0};
  EXPECT_EQ(waitUntil(&p, 1, nowMs() + 10000), 1);
  signalfd_siginfo si;
  EXPECT_EQ(read(sfd.get(), &si, sizeof si), static_cast<ssize_t>(sizeof si));
  EXPECT_EQ(si.ssi_signo, static_cast<uint32_t>(SIGUSR2));
  EXPECT_EQ(statusOf(c), 0);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
}

}  // namespace
