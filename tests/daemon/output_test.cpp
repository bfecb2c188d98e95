// The watcher's output slot: the printer FIFO, the fallback file, and no
// line lost or repeated when the printer window goes away and comes back.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "daemon_fixture.h"
#include "fixed_path.h"
#include "paths.h"

namespace testsys {
namespace {

class Output : public DaemonTest {};

TEST_F(Output, SigfpeMovesMatchLinesToTheFallbackFileAndSigpipeBack) {
  writeFile(FILE_PRINTER, "earlier\n");
  start("");
  ASSERT_TRUE(w->add("x"));
  w->broadcast(SIGFPE);
  ASSERT_TRUE(w->waitOutput(FILE_PRINTER));
  appendFile(file, "x\n");
  EXPECT_TRUE(
      testsys::waitFor([&] { return slurp(FILE_PRINTER) == "earlier\n" + ml(1, "x"); }, 5000ms))
      << slurp(FILE_PRINTER);
  w->broadcast(SIGPIPE);
  ASSERT_TRUE(w->waitOutput(PIPE_PRINTER));
  appendFile(file, "x\n");
  expectPrinted(ml(2, "x"));
  EXPECT_EQ(slurp(FILE_PRINTER), "earlier\n" + ml(1, "x"));
}

TEST_F(Output, TheFallbackFileIsCreatedPrivateWhenMissing) {
  start("");
  w->broadcast(SIGFPE);
  ASSERT_TRUE(w->waitOutput(FILE_PRINTER));
  struct stat st;
  ASSERT_EQ(lstat(FILE_PRINTER, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two switches pending at once keep no order: the overseer's present
// state decides, seen in whether it holds the answer FIFO (it does exactly
// while an interpreter is connected).  Here the test is the overseer.
TEST_F(Output, WhenBothSwitchesComeTogetherTheOverseersStateDecides) {
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "interpreter connected" : "interpreter away");
    SetUp();
    unlink(PIPE_TO_INT);
    int answers = -1;
    if (connected) {
      ASSERT_EQ(mkfifo(PIPE_TO_INT, 0600), 0);
      answers = open(PIPE_TO_INT, O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_NE(answers, -1);
    }
    start("");
    // While the watcher waits in a hand-over, both switches queue up; it
    // then takes them in one drain.
    w->signal(SIGUSR1);
    ASSERT_TRUE(testsys::waitFor([&] { return w->holds(PIPE_STRING); }, 3000ms));
    w->signal(SIGPIPE);
    w->signal(SIGFPE);
    int fd = openOrCreateFifo(PIPE_STRING, O_WRONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    ASSERT_TRUE(w->sync());
    appendFile(file, "x\n");
    if (connected) {
      expectPrinted(ml(1, "x"));
      struct stat st;
      EXPECT_EQ(lstat(FILE_PRINTER, &st), -1);  // never opened
      close(answers);
    } else {
      EXPECT_TRUE(testsys::waitFor([&] { return slurp(FILE_PRINTER) == ml(1, "x"); }, 5000ms))
          << slurp(FILE_PRINTER);
      EXPECT_EQ(printer.settle(50ms), "");
    }
    w.reset();
    printer.close();
    printer.clear();
  }
}

// Bytes a printer window has not read yet stay in the FIFO while the
// output goes to the fallback file, and reach the next printer window.
TEST_F(Output, WhatTheFifoHoldsSurvivesATurnToTheFallbackFile) {
  start("");
  ASSERT_TRUE(w->add("x"));
  appendFile(file, "x\n");
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(w->sync());
  // The line sits in the FIFO, unread; the printer window goes, and the
  // interpreter with it.
  int fifo = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
  printer.close();
  w->broadcast(SIGFPE);
  ASSERT_TRUE(w->waitOutput(FILE_PRINTER));
  ASSERT_NE(fifo, -1);
  close(fifo);  // no reader left at all: only the watcher's kept descriptor holds the FIFO
  ASSERT_TRUE(printer.open());
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) { return t == ml(1, "x"); }, 5000ms))
      << printer.text();
}

TEST_F(Output, OutputWaitsForTheNextPrinterWindowAndLosesNothing) {
  start("");
  ASSERT_TRUE(w->add("x"));
  printer.close();
  std::string want;
  for (int i = 1; i <= 50; ++i) {
    appendFile(file, "x\n");
    want += ml(i, "x");
  }
  ASSERT_TRUE(w->sync());
  // SIGPIPE while no printer reads: it waits for one.
  w->broadcast(SIGPIPE);
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(printer.open());
  expectPrinted(want);
}

TEST_F(Output, WhatThePrinterFifoCouldNotTakeGoesToTheFallbackFile) {
  start("");
  ASSERT_TRUE(w->add("x"));
  printer.close();
  appendFile(file, "x\n");
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(w->sync());
  w->broadcast(SIGFPE);
  ASSERT_TRUE(w->waitOutput(FILE_PRINTER));
  appendFile(file, "x\n");
  EXPECT_TRUE(
      testsys::waitFor([&] { return slurp(FILE_PRINTER) == ml(1, "x") + ml(2, "x"); }, 5000ms))
      << slurp(FILE_PRINTER);
}

TEST_F(Output, SigfpeWhileWaitingForAPrinterWindowStartsTheWatchOnTheFile) {
  start("", false);
  ASSERT_TRUE(w->add("x"));
  w->broadcast(SIGFPE);
  ASSERT_TRUE(w->waitOutput(FILE_PRINTER));
  ASSERT_TRUE(w->sync());
  appendFile(file, "x\n");
  EXPECT_TRUE(testsys::waitFor([&] { return slurp(FILE_PRINTER) == ml(1, "x"); }, 5000ms))
      << slurp(FILE_PRINTER);
  // Back to waiting for a printer window: the next line waits with it.
  w->broadcast(SIGPIPE);
  ASSERT_TRUE(w->sync());
  appendFile(file, "x\n");
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(printer.open());
  expectPrinted(ml(2, "x"));
  EXPECT_EQ(slurp(FILE_PRINTER), ml(1, "x"));
}

// The SIGPIPE a failed write raises in the watcher is its own: a SIGFPE
// of the overseer that is pending at that moment still moves the output.
TEST_F(Output, AnOwnSigpipeNeverHidesTheOverseersSigfpe) {
  start("", false);
  int reader = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
  ASSERT_NE(reader, -1);
  ASSERT_TRUE(w->waitOutput(PIPE_PRINTER));
  ASSERT_TRUE(w->add("x"));
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "x\n";
  appendFile(file, lines);
  int avail = 0;
  ASSERT_TRUE(testsys::waitFor(
      [&] { return ioctl(reader, FIONREAD, &avail) == 0 && avail >= 65536 - 64; }, 5000ms));
  // While it waits in a hand-over: the printer window goes and the
  // overseer's SIGFPE comes.  Its next write then fails (EPIPE).
  w->signal(SIGUSR1);
  ASSERT_TRUE(testsys::waitFor([&] { return w->holds(PIPE_STRING); }, 3000ms));
  close(reader);
  w->signal(SIGFPE);
  int fd = openOrCreateFifo(PIPE_STRING, O_WRONLY | O_NONBLOCK);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(write(fd, "q", 1), 1);
  close(fd);
  EXPECT_TRUE(w->waitOutput(FILE_PRINTER));
  EXPECT_TRUE(testsys::waitFor([&] { return count(slurp(FILE_PRINTER), " [x]\n") > 0; }, 5000ms));
}

// Printer windows that each read a little and go away, with bytes still in
// the FIFO, while lines keep coming: all of them arrive, once, in order.
TEST_F(Output, APrinterWindowKilledAndRestartedLosesAndRepeatsNothing) {
  start("");
  ASSERT_TRUE(w->add("x"));
  printer.close();
  const int total = 20000;
  std::string want;
  for (int i = 1; i <= total; ++i) want += ml(i, "x");
  std::thread appender([&] {
    for (int i = 1; i <= total; i += 100) {
      std::string batch;
      for (int j = i; j < i + 100; ++j) batch += "x " + std::to_string(j) + "\n";
      appendFile(file, batch);
    }
  });
  std::string got;
  for (int round = 0; round < 30; ++round) {
    int fd = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    char buf[3000];
    ssize_t n = -1;
    testsys::waitFor(
        [&] {
          n = read(fd, buf, 1 + round * 97 % sizeof buf);
          return n > 0;
        },
        2000ms);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);  // what it did not read stays for the next window
  }
  appender.join();
  ASSERT_TRUE(printer.open());
  printer.waitFor([&](const std::string& t) { return got.size() + t.size() >= want.size(); },
                  20000ms);
  printer.settle(100ms);
  EXPECT_EQ(got + printer.text(), want);
}

}  // namespace
}  // namespace testsys
