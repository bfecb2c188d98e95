// The command interpreter killed (SIGKILL) in the middle of a request, in
// the middle of connecting, and between requests: the overseer serves the
// next interpreter, and the watchers' output goes to the fallback file
// while none is connected and back to the printer window once one is.
// The ground truth is where the match lines land.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "fault_support.h"
#include "fixed_path.h"
#include "paths.h"

namespace fault {
namespace {

const std::string A = "/tmp/a.log";  // watched for x: its lines show where output goes
const std::string B = "/tmp/b.log";  // its watcher is held up for the requests that wait

// A process of the test that plays an interpreter up to a point, tells
// that it got there, and waits there to be killed.
class Victim {
 public:
  explicit Victim(const std::function<void()>& upTo) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      upTo();
      (void)!write(ends[1], "r", 1);
      for (;;) pause();
    }
    close(ends[1]);
    pollfd p{ends[0], POLLIN, 0};
    char c;
    reached_ = poll(&p, 1, 10000) == 1 && read(ends[0], &c, 1) == 1;
    close(ends[0]);
  }
  ~Victim() { kill(); }
  bool reached() const { return reached_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool reached_ = false;
};

// Whether sig is pending for pid (sent to it, not yet taken).
bool pending(pid_t pid, int sig) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("ShdPnd:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return mask & (1ULL << (sig - 1));
}

class InterpKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(FILE_PRINTER);  // (tests run one after another share one /tmp)
    writeFile(A, "");
    writeFile(B, "");
    ASSERT_TRUE(printer.open());
    ov = std::make_unique<Overseer>();
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(addFile(in, A));
    ASSERT_TRUE(addFile(in, B));
    ASSERT_TRUE(addString(in, A, "x"));
    auto pids = watcherPids(in.status().value_or(""));
    wa = pids[A];
    wb = pids[B];
    ASSERT_GT(wa, 0);
    ASSERT_GT(wb, 0);
    // The interpreter goes: output to the fallback file.
    in.disconnect();
    ASSERT_TRUE(waitOutput(wa, FILE_PRINTER));
  }

  // Appends a line with x to A and checks that its match line lands in
  // dest (the printer window or the fallback file) and nowhere else.
  void expectLineLandsIn(const std::string& dest) {
    appendFile(A, "x\n");
    ++lines;
    std::string want = matchLine(A, lines, "x");
    if (dest == FILE_PRINTER) {
      fileText += want;
      EXPECT_TRUE(waitFor([&] { return slurp(FILE_PRINTER) == fileText; }, 10000ms))
          << slurp(FILE_PRINTER);
      EXPECT_EQ(printer.settle(20ms), fifoText);
    } else {
      fifoText += want;
      EXPECT_TRUE(printer.waitFor([&](const std::string& t) { return t == fifoText; }, 10000ms))
          << printer.text();
      EXPECT_EQ(slurp(FILE_PRINTER), fileText);
    }
  }

  // After an interpreter was killed: output goes to the fallback file; the
  // next interpreter is served, and output comes back to the printer
  // window while it is connected; it leaves again.
  void expectTheNextInterpreterServed(const std::string& state) {
    ASSERT_TRUE(waitOutput(wa, FILE_PRINTER));
    expectLineLandsIn(FILE_PRINTER);
    Interp next;
    ASSERT_TRUE(next.connect());
    EXPECT_EQ(next.ask(ADD_FILE, {A}), FILE_ALREADY);
    EXPECT_EQ(next.status(), state);
    ASSERT_TRUE(waitOutput(wa, PIPE_PRINTER));
    expectLineLandsIn(PIPE_PRINTER);
    next.disconnect();
    ASSERT_TRUE(waitOutput(wa, FILE_PRINTER));
    expectLineLandsIn(FILE_PRINTER);
  }

  std::string listing(const std::string& bStrings = LISTING_NO_STRINGS) {
    return "PID: " + std::to_string(wb) + "\nFILEPATH: " + B + "\nSTRINGS: " + bStrings + "\n" +
           "PID: " + std::to_string(wa) + "\nFILEPATH: " + A + "\nSTRINGS: \"x\"\n\n";
  }

  Printer printer;
  std::unique_ptr<Overseer> ov;
  pid_t wa = -1, wb = -1;
  int lines = 0;  // lines of A
  std::string fifoText, fileText;
};

TEST_F(InterpKilled, InTheMiddleOfARequest) {
  struct Case {
    const char* what;
    std::function<void()> upTo;
    bool connects;  // the overseer takes it as connected (output to the printer window)
  } cases[] = {
      {"with a request cut short",
       [] {
         Interp& c = *new Interp;  // kept connected until the kill
         if (!c.connect()) _exit(1);
         c.send(encode(ADD_STRING, {A, "never"}).substr(0, 6));
       },
       true},
      {"before it opened the status FIFO",
       [] {
         Interp& c = *new Interp;  // kept connected until the kill
         if (!c.connect()) _exit(1);
         c.send(encode(STATUS));
       },
       true},
      {"before it read its answer",
       [] {
         Interp& c = *new Interp;  // kept connected until the kill
         if (!c.connect()) _exit(1);
         c.send(encode(ADD_FILE, {A}));
       },
       true},
      {"in the middle of connecting",
       [] {
         int fd = -1;
         waitFor(
             [&] { return (fd = openOrCreateFifo(PIPE_FROM_INT, O_WRONLY | O_NONBLOCK)) != -1; },
             5000ms);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Victim v(c.upTo);
    ASSERT_TRUE(v.reached());
    if (c.connects) {
      ASSERT_TRUE(waitOutput(wa, PIPE_PRINTER));
    }
    v.kill();
    expectTheNextInterpreterServed(listing());
  }
}

TEST_F(InterpKilled, WhileItReadsALongListing) {
  // A listing longer than a FIFO holds: the overseer is still writing it
  // when the reader dies.  (Spread over several watchers, each with a
  // modest set of strings.)
  std::string state;
  {
    Interp in;
    ASSERT_TRUE(in.connect());
    for (int f = 0; f < 8; ++f) {
      std::string path = "/tmp/long" + std::to_string(f) + ".log";
      writeFile(path, "");
      ASSERT_TRUE(addFile(in, path));
      for (int i = 0; i < 34; ++i)
        ASSERT_TRUE(addString(in, path, std::to_string(1000 + i) + std::string(240, 's')));
    }
    state = in.status().value_or("");
    ASSERT_GT(state.size(), 65536u);
  }
  ASSERT_TRUE(waitOutput(wa, FILE_PRINTER));
  Victim v([] {
    Interp& c = *new Interp;  // kept connected until the kill
    if (!c.connect()) _exit(1);
    c.send(encode(STATUS));
    int fd = -1;
    waitFor([&] { return (fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK)) != -1; },
            5000ms);
    std::string got;
    readUntil(
        fd, got, [](const std::string& t) { return t.size() >= 1000; }, 5000ms);
  });
  ASSERT_TRUE(v.reached());
  ASSERT_TRUE(waitOutput(wa, PIPE_PRINTER));
  v.kill();
  expectTheNextInterpreterServed(state);
}

// One killed after asking for the listing, while another interpreter has
// connected too: the overseer gives the listing up and serves the other.
TEST_F(InterpKilled, BeforeItOpenedTheStatusFifoWhileAnotherIsConnected) {
  Victim v([] {
    Interp& c = *new Interp;  // kept connected until the kill
    if (!c.connect()) _exit(1);
    c.send(encode(STATUS));
  });
  ASSERT_TRUE(v.reached());
  Interp other;
  ASSERT_TRUE(other.connect());
  v.kill();
  EXPECT_EQ(other.ask(ADD_FILE, {A}), FILE_ALREADY);
  EXPECT_EQ(other.status(), listing());
  ASSERT_TRUE(waitOutput(wa, PIPE_PRINTER));
  expectLineLandsIn(PIPE_PRINTER);
}

TEST_F(InterpKilled, TheRealInterpWhileItWaitsForAHandOver) {
  // B's watcher is held up (stopped): the overseer waits for it in the
  // hand-over of the request, and the interp waits for the answer.
  kill(wb, SIGSTOP);
  Session interp({binDir() + "/interp", "--timeout", "20", "add-string", B, "z"});
  ASSERT_TRUE(waitFor([&] { return pending(wb, SIGUSR1); }, 10000ms));
  ASSERT_TRUE(waitOutput(wa, PIPE_PRINTER));
  interp.killGroup(SIGKILL);
  int st;
  ASSERT_TRUE(interp.wait(&st, 5000ms));
  kill(wb, SIGCONT);
  // The request was performed; only its answer was lost.
  expectTheNextInterpreterServed(listing("\"z\"\n"));
}

TEST_F(InterpKilled, TheRealInterpBetweenRequests) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Session interp({binDir() + "/interp"}, binDir(), Stdio{in[0], out[1], -1});
  close(in[0]);
  close(out[1]);
  std::string script = "add-string " + B + " w\nstatus\n";
  ASSERT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string shown;
  ASSERT_TRUE(readUntil(
      out[0], shown,
      [&](const std::string& t) { return t.find(listing("\"w\"\n")) != std::string::npos; },
      10000ms))
      << shown;
  // Connected and idle: output goes to the printer window.
  ASSERT_TRUE(waitOutput(wa, PIPE_PRINTER));
  expectLineLandsIn(PIPE_PRINTER);
  interp.killGroup(SIGKILL);
  int st;
  ASSERT_TRUE(interp.wait(&st, 5000ms));
  close(in[1]);
  close(out[0]);
  expectTheNextInterpreterServed(listing("\"w\"\n"));
}

}  // namespace
}  // namespace fault
