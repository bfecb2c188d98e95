// Interpreters that stall, stop, time out or die: the overseer never
// waits on one for longer than its bound, the next interpreter is served,
// and every interpreter reads only the answers to its own requests.
// Ground truth: what each interpreter printed, its exit status, and what a
// stalled stand-in finds in its FIFOs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "fault_support.h"
#include "fixed_path.h"
#include "interp_turn.h"
#include "paths.h"
#include "protocol.h"

namespace fault {
namespace {

// A run of the real interp, its output collected as it goes.
class RealInterp {
 public:
  explicit RealInterp(const std::vector<std::string>& args, int in = -1,
                      const std::function<bool()>& inChild = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1) return;
    std::vector<std::string> argv = {binDir() + "/interp"};
    argv.insert(argv.end(), args.begin(), args.end());
    s_ = Session(argv, binDir(), Stdio{in, out[1], err[1]}, inChild);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~RealInterp() {
    if (out_ != -1) close(out_);
    if (err_ != -1) close(err_);
  }
  // Waits for its end; its wait status (-1 if it did not end).
  int finish(Millis timeout = 30000ms) {
    readUntil(
        out_, out, [](const std::string&) { return false; }, timeout);
    readUntil(
        err_, err, [](const std::string&) { return false; }, 1000ms);
    int st = -1;
    return s_.wait(&st, 5000ms) ? st : -1;
  }
  // Reads its standard output until pred holds.
  bool outputUntil(const std::function<bool(const std::string&)>& pred, Millis t = 10000ms) {
    return readUntil(out_, out, pred, t);
  }
  pid_t pid() const { return s_.pid(); }
  std::string out, err;

 private:
  Session s_;
  int out_ = -1, err_ = -1;
};

int exitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// For RealInterp's child: interp stops itself (SIGSTOP) just before it
// first opens path, as a Ctrl-Z at that moment would stop it.
std::function<bool()> stopBeforeOpening(const char* path) {
  return [path] {
    return setenv("LD_PRELOAD", STOP_BEFORE_OPEN, 1) == 0 &&
           setenv("VIGILOG_STOP_BEFORE_OPEN", path, 1) == 0;
  };
}

// Bytes waiting in the FIFO that fd is an end of; -1 when that cannot be
// told.
int queuedIn(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == -1 ? -1 : n;
}

// A stand-in that takes the interpreters' turn as interp does and then
// misbehaves.
struct TurnHolder {
  bool take() {
    fd = openSharedFile(INTERP_LOCK);
    if (fd == -1) return false;
    turn = currentTurn(fd);
    return takeTurn(fd, turn);
  }
  ~TurnHolder() {
    if (fd != -1) close(fd);
  }
  int fd = -1;
  uint64_t turn = 0;
};

std::string big(int i) {
  std::string s(250, 'x');
  return s + std::to_string(10000 + i);
}

class ClientStall : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(a, "");
    writeFile(b, "");
    ov = std::make_unique<Overseer>();  // it holds its lock once made
  }
  // A listing of about 78 KB: 300 strings of 255 bytes.
  void fillRegistry() {
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(addFile(in, a));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(addString(in, a, big(i)));
    ASSERT_TRUE(reconnect(in, ov->pid()));
    in.disconnect();
  }
  // The listing as a separate real interp prints it.
  std::string listing() {
    RealInterp r({"--timeout", "20", "status"});
    EXPECT_EQ(r.finish(), 0) << r.err;
    return r.out;
  }

  const std::string a = "/tmp/a.log", b = "/tmp/b.log";
  std::unique_ptr<Overseer> ov;
};

// (a) A reader of the listing that stops reading, (b) a client that sends
// requests and never reads the answers: each is dropped once the overseer's
// write to it has made no progress for its bound, and the next interp is
// served; the dropped one never sees a byte written for the next.
TEST_F(ClientStall, AStalledClientIsDroppedAndTheNextIsServed) {
  fillRegistry();
  std::string before = listing();
  ASSERT_GT(before.size(), 77000u);
  struct Case {
    const char* what;
    bool listing;
    const char* said;
  } cases[] = {{"listing never read", true, "não leu a listagem"},
               {"answers never read", false, "não leu as respostas"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnHolder stalled;
    ASSERT_TRUE(stalled.take());
    Interp in;
    ASSERT_TRUE(in.connect());
    int statusFd = -1;
    if (c.listing) {
      ASSERT_TRUE(in.send(encode(STATUS)));
      statusFd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
      ASSERT_NE(statusFd, -1);
    } else {
      std::string many;
      for (int i = 0; i < 1500; ++i) many += encode(REMOVE_STRING, {a, "never"});
      ASSERT_TRUE(in.send(many));
    }
    // The next interp waits for the turn, then is served: its own answer.
    std::string next = c.listing ? "next-listing" : "next-answers";
    RealInterp r({"--timeout", "30", "add-string", a, next});
    EXPECT_EQ(r.finish(), 0) << r.err;
    EXPECT_EQ(r.out, STRING_ADDED);
    EXPECT_NE(ov->stderrText().find(c.said), std::string::npos) << ov->stderrText();

    // What the dropped one holds: the start of the old listing, or answers
    // to its own requests, and nothing of the next interp's.
    if (c.listing) {
      std::string got;
      readUntil(
          statusFd, got, [](const std::string&) { return false; }, 2000ms);
      EXPECT_EQ(before.compare(0, got.size(), got), 0);
      EXPECT_LT(got.size(), before.size());
      close(statusFd);
    }
    for (;;) {
      std::optional<std::string> ans = in.answer(500ms);
      if (!ans) break;
      ASSERT_EQ(*ans, STRING_NOT_WATCHED);
    }
    ASSERT_EQ(in.ask(REMOVE_STRING, {a, next}, 1000ms), std::nullopt);
  }
  std::string after = listing();
  EXPECT_NE(after.find("next-listing"), std::string::npos);
  EXPECT_NE(after.find("next-answers"), std::string::npos);
}

// What stands at path: its inode, type and owner ("missing" when nothing).
std::string standing(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == -1) return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_uid);
}

// Names planted beside the interpreter FIFOs, where the overseer makes
// their replacements before it drops a stalled client: for the overseer's
// process id, each of the names that a replacement could once take in
// turn, by us and by another user.  The stalled client is dropped all the
// same, the FIFOs at the fixed paths are fresh ones, the next interp is
// served, and nothing planted is touched.
TEST_F(ClientStall, NamesPlantedBesideTheFifosDoNotStopTheirReplacement) {
  constexpr uid_t OTHER = 4242;
  struct Case {
    const char* what;
    bool foreign;
    void (*plant)(const std::string& at);
  } cases[] = {
      {"FIFOs of ours", false, [](const std::string& at) { mkfifo(at.c_str(), 0600); }},
      {"files of another user", true,
       [](const std::string& at) {
         writeFile(at, "");
         chown(at.c_str(), OTHER, OTHER);
       }},
      {"FIFOs of another user", true,
       [](const std::string& at) {
         mkfifo(at.c_str(), 0666);
         chown(at.c_str(), OTHER, OTHER);
       }},
  };
  const char* fifos[] = {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && geteuid() != 0)
      GTEST_SKIP() << "planting names as another user needs root (chown); only the names "
                      "planted as our own user were tried";
    std::map<std::string, std::string> planted;
    for (const char* fifo : fifos)
      for (int k = 0; k < 100; ++k) {
        std::string at =
            std::string(fifo) + ".new." + std::to_string(ov->pid()) + "." + std::to_string(k);
        c.plant(at);
        planted[at] = standing(at);
        ASSERT_NE(planted[at], "missing") << at;
      }
    std::map<std::string, std::string> before;
    for (const char* fifo : fifos) before[fifo] = standing(fifo);

    TurnHolder stalled;
    ASSERT_TRUE(stalled.take());
    Interp in;
    ASSERT_TRUE(in.connect());
    std::string many;
    for (int i = 0; i < 1500; ++i) many += encode(REMOVE_STRING, {a, "never"});
    ASSERT_TRUE(in.send(many));
    RealInterp r({"--timeout", "30", "add-file", a});
    EXPECT_EQ(r.finish(), 0) << r.err;
    EXPECT_EQ(r.out, FILE_ADDED);
    std::string said = ov->stderrText();
    EXPECT_NE(said.find("não leu as respostas"), std::string::npos) << said;
    for (const char* fifo : fifos) {
      EXPECT_EQ(said.find(std::string("overseer: ") + fifo + ":"), std::string::npos) << said;
      struct stat st;
      ASSERT_EQ(lstat(fifo, &st), 0) << fifo;
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo;
      EXPECT_NE(standing(fifo), before[fifo]) << fifo << " was not replaced";
    }
    for (const auto& [at, was] : planted) {
      EXPECT_EQ(standing(at), was) << at;
      unlink(at.c_str());
    }
    // Nothing of the replacements is left beside the FIFOs.
    if (DIR* d = opendir("/tmp")) {
      while (dirent* e = readdir(d))
        EXPECT_EQ(std::strstr(e->d_name, ".new."), nullptr) << e->d_name;
      closedir(d);
    }
    ASSERT_EQ(RealInterp({"--timeout", "30", "remove-file", a}).finish(), 0);
  }
}

// A real interp stopped (Ctrl-Z) between commands holds the turn; once
// another waits for it, the overseer drops the stopped one.  Running again,
// the stopped one connects anew and goes on.
TEST_F(ClientStall, AStoppedInterpDoesNotKeepTheNextOneOut) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  RealInterp first({"--timeout", "30"}, in[0]);
  close(in[0]);
  auto say = [&](const std::string& line) {
    return write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  ASSERT_TRUE(say("add-file " + a + "\n"));
  ASSERT_TRUE(first.outputUntil([](const std::string& t) { return t == FILE_ADDED; }));
  ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitFor([&] { return stateOf(first.pid()) == 'T'; }, 10000ms));
  RealInterp second({"--timeout", "30", "add-file", b});
  EXPECT_EQ(second.finish(), 0) << second.err;
  EXPECT_EQ(second.out, FILE_ADDED);
  EXPECT_NE(ov->stderrText().find("está parado"), std::string::npos) << ov->stderrText();
  ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(say("add-file " + b + "\n"));
  close(in[1]);
  EXPECT_EQ(first.finish(), 0) << first.err;
  EXPECT_EQ(first.out, FILE_ADDED + FILE_ALREADY);
}

// The voluntary context switches of pid so far: one for each wake-up
// from a wait.
long switchesOf(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("\nvoluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::stol(s.substr(at + 26));
}

// Whether pid wakes at most once over one of a few seconds: a wait without
// a timeout makes no switch, one that times out every 250 ms four a second.
bool sleepsASecond(pid_t pid) {
  for (int i = 0; i < 3; ++i) {
    long before = switchesOf(pid);
    std::this_thread::sleep_for(1000ms);
    if (before != -1 && switchesOf(pid) - before <= 1) return true;
  }
  return false;
}

// The overseer sleeps without a timeout while no interp waits for the
// turn: with no interp at all, and with one connected and idle, whose
// waiters it serves (a second interp's request goes through it and waits
// for nothing).  While a second one waits, behind a holder that takes no
// part in that (a stand-in), it looks at the holder every 250 ms; once that
// one has been served and both are gone, it sleeps again.
TEST_F(ClientStall, TheOverseerWakesOnlyWhileAnInterpWaitsForTheTurn) {
  EXPECT_TRUE(sleepsASecond(ov->pid())) << "no interp";
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  RealInterp first({"--timeout", "30"}, in[0]);
  close(in[0]);
  std::string line = "add-file " + a + "\n";
  ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(first.outputUntil([](const std::string& t) { return t == FILE_ADDED; }));
  EXPECT_TRUE(sleepsASecond(ov->pid())) << "one interp, connected and idle";
  RealInterp through({"--timeout", "30", "remove-file", b});
  EXPECT_EQ(exitCode(through.finish()), 1) << through.err;
  EXPECT_EQ(through.out, FILE_NOT_WATCHED);
  EXPECT_TRUE(sleepsASecond(ov->pid())) << "one interp, idle again";
  close(in[1]);
  EXPECT_EQ(first.finish(), 0) << first.err;

  auto holder = std::make_unique<TurnHolder>();
  ASSERT_TRUE(holder->take());
  Interp standIn;
  ASSERT_TRUE(standIn.connect());
  long before = switchesOf(ov->pid());
  RealInterp second({"--timeout", "30", "add-file", b});
  EXPECT_TRUE(waitFor([&] { return switchesOf(ov->pid()) - before >= 8; }, 10000ms))
      << "a second interp waits";
  standIn.disconnect();
  holder.reset();
  EXPECT_EQ(second.finish(), 0) << second.err;
  EXPECT_EQ(second.out, FILE_ADDED);
  EXPECT_TRUE(sleepsASecond(ov->pid())) << "both gone";
}

// A real interp stopped (Ctrl-Z) after it took the turn and before it
// connected: once it has been stopped for the overseer's bound, the next
// interp is served, whether it began to wait after the overseer started or
// before, and also by an overseer that has no inotify (it says so once);
// continued, the stopped one gives up without sending its request, and
// every later interp reads its own answers.
TEST(TurnTakenBeforeConnecting, AStoppedInterpDoesNotKeepTheNextOneOut) {
  struct Case {
    const char* what;
    bool nextBefore;      // the next interp waits for the turn before the overseer starts
    const char* limit;    // the inotify limit that is 0 for the overseer, if any
    const char* message;  // what the overseer then says
  } cases[] = {
      {"the next one comes after the overseer", false, nullptr, nullptr},
      {"the next one waits before the overseer", true, nullptr, nullptr},
      {"no inotify instance", false, "max_inotify_instances",
       "inotify_init1: Too many open files; o interp que tem a vez passa a ser visto a cada "
       "250 ms"},
      {"no inotify watch", true, "max_inotify_watches",
       "inotify_add_watch: No space left on device; o interp que tem a vez passa a ser visto "
       "a cada 250 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = "/tmp/a.log", b = "/tmp/b.log";
    writeFile(a, "");
    writeFile(b, "");
    // The test holds the overseer's lock in its place, with no FIFO open:
    // interp takes its turn and waits for the overseer's connection.
    int standIn = lockFixedFile(OVERSEER_LOCK);
    ASSERT_NE(standIn, -1);
    RealInterp first({"--timeout", "60", "add-file", a});
    int turnFd = openSharedFile(INTERP_LOCK);
    ASSERT_NE(turnFd, -1);
    ASSERT_TRUE(
        waitFor([&] { return turnHolder(turnFd, currentTurn(turnFd)) == first.pid(); }, 10000ms));
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    std::unique_ptr<RealInterp> second;
    auto startSecond = [&] {
      second = std::make_unique<RealInterp>(
          std::vector<std::string>{"--wait=10", "--timeout", "30", "add-file", b});
    };
    if (c.nextBefore) {
      startSecond();
      ASSERT_TRUE(waitFor([&] { return someoneWaits(turnFd); }, 10000ms));
    }
    close(standIn);
    OverseerStart how;
    if (c.limit != nullptr) how.inChild = withoutInotify(c.limit);
    Overseer ov(how);
    if (!c.nextBefore) startSecond();
    EXPECT_EQ(second->finish(), 0) << second->err;
    EXPECT_EQ(second->out, FILE_ADDED);
    std::string said = ov.stderrText();
    EXPECT_NE(said.find("antes de se ligar"), std::string::npos) << said;
    if (c.message != nullptr) {
      size_t at = said.find(c.message);
      EXPECT_NE(at, std::string::npos) << said;
      EXPECT_EQ(said.find("passa a ser visto", at + std::strlen(c.message)), std::string::npos)
          << said;
    } else {
      EXPECT_EQ(said.find("passa a ser visto"), std::string::npos) << said;
    }

    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(exitCode(first.finish()), 3) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_NE(first.err.find("perdeu a vez"), std::string::npos) << first.err;
    close(turnFd);

    RealInterp third({"--timeout", "30", "remove-file", a});
    EXPECT_EQ(exitCode(third.finish()), 1) << third.err;
    EXPECT_EQ(third.out, FILE_NOT_WATCHED);
    RealInterp fourth({"--timeout", "30", "remove-file", b});
    EXPECT_EQ(fourth.finish(), 0) << fourth.err;
    EXPECT_EQ(fourth.out, FILE_REMOVED);
  }
}

// A live reader of the listing loses nothing: one that takes it slowly,
// with pauses shorter than the bound, one that opens it late (but within
// the bound), and one that does both.
TEST_F(ClientStall, ASlowReaderGetsTheWholeListing) {
  fillRegistry();
  std::string want = listing();
  struct Case {
    const char* what;
    Millis openAfter;  // from the request to the open of PIPE_STATUS
    Millis pause;      // between reads
  } cases[] = {{"reads slowly", 0ms, 700ms},
               {"opens late", 1500ms, 0ms},
               {"opens late and reads slowly", 1500ms, 700ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnHolder mine;
    ASSERT_TRUE(mine.take());
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(in.send(encode(STATUS)));
    std::this_thread::sleep_for(c.openAfter);
    int fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    // No hang-up shows before the overseer has opened its end: the first
    // poll waits for the listing's first bytes.
    std::string got;
    char buf[8192];
    for (bool first = true;; first = false) {
      if (!first) std::this_thread::sleep_for(c.pause);
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(got, want);
    EXPECT_EQ(ov->stderrText().find("desligado"), std::string::npos) << ov->stderrText();
    // Still connected: the next request is answered.
    EXPECT_EQ(in.ask(REMOVE_STRING, {a, "never"}), STRING_NOT_WATCHED);
    in.disconnect();
  }
}

// A real interp stopped (Ctrl-Z) after it sent `status` and before it
// opened the listing's FIFO holds the overseer no longer than its bound:
// it is dropped like one that does not read, the next interp is served
// within 6 s, and shutdown gets through, also as the very next request.
// Continued, the stopped one says it was dropped, and prints nothing.
TEST(StatusAskerStopped, TheNextInterpIsServedAndShutdownWorks) {
  const std::string a = "/tmp/a.log";
  struct Case {
    const char* what;
    std::vector<std::string> next;
    std::string answer;
  } cases[] = {{"the next one adds a file", {"add-file", a}, FILE_ADDED},
               {"the next one shuts the system down", {"shutdown"}, "O sistema foi encerrado.\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(a, "");
    Overseer ov;
    RealInterp stopped({"--timeout", "60", "status"}, -1, stopBeforeOpening(PIPE_STATUS));
    ASSERT_TRUE(waitFor([&] { return stateOf(stopped.pid()) == 'T'; }, 10000ms));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {"--timeout", "20"};
    args.insert(args.end(), c.next.begin(), c.next.end());
    RealInterp next(args);
    int st = next.finish(20000ms);
    auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(exitCode(st), 0) << next.err;
    EXPECT_EQ(next.out, c.answer);
    EXPECT_LT(took, 6000ms) << "served after " << took.count() << " ms";
    if (c.next[0] != "shutdown") {
      RealInterp down({"--timeout", "20", "shutdown"});
      EXPECT_EQ(exitCode(down.finish()), 0) << down.err;
    }
    EXPECT_TRUE(gone(ov.pid(), 10000ms)) << "the overseer runs on";
    EXPECT_EQ(fixedLockHeld(OVERSEER_LOCK), 0);
    EXPECT_NE(ov.stderrText().find("o interp " + std::to_string(stopped.pid()) +
                                   " não abriu a listagem em 3 s: foi desligado"),
              std::string::npos)
        << ov.stderrText();

    ASSERT_EQ(kill(stopped.pid(), SIGCONT), 0);
    EXPECT_EQ(exitCode(stopped.finish()), 3) << stopped.err;
    EXPECT_EQ(stopped.out, "");
    EXPECT_NE(stopped.err.find("o overseer desligou este interp"), std::string::npos)
        << stopped.err;
  }
}

// The interp that asked is gone (timed out, or killed) before its answer
// came; the next interp reads its own answer, never that one.
TEST_F(ClientStall, AnAnswerIsReadOnlyByTheInterpThatAsked) {
  struct Case {
    const char* what;
    bool killed;
  } cases[] = {{"timed out", false}, {"killed", true}};
  Printer printer;
  ASSERT_TRUE(printer.open());
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string next = "/tmp/n" + std::to_string(round++) + ".log";
    writeFile(next, "");
    {
      RealInterp r({"--timeout", "20", "add-file", a});
      ASSERT_EQ(r.finish(), 0) << r.err;
    }
    Interp look;
    ASSERT_TRUE(look.connect());
    pid_t wa = watcherPids(look.status().value_or(""))[a];
    ASSERT_TRUE(reconnect(look, ov->pid()));
    look.disconnect();
    ASSERT_TRUE(waitWatching(wa));
    ASSERT_EQ(kill(wa, SIGSTOP), 0);
    {
      // Its hand-over waits for the stopped watcher (3 s).
      RealInterp asker({"--timeout", c.killed ? "30" : "1", "add-string", a, "foo"});
      if (c.killed) {
        ASSERT_TRUE(waitFor(
            [&] {
              std::string s = slurp("/proc/" + std::to_string(wa) + "/status");
              size_t at = s.find("ShdPnd:");
              return at != std::string::npos &&
                     (std::stoull(s.substr(at + 7), nullptr, 16) & (1ULL << (SIGUSR1 - 1)));
            },
            5000ms));
        kill(asker.pid(), SIGKILL);
        int st = asker.finish();
        EXPECT_TRUE(WIFSIGNALED(st)) << st;
      } else {
        EXPECT_EQ(exitCode(asker.finish()), 3) << asker.err;
      }
    }
    RealInterp after({"--timeout", "20", "add-file", next});
    EXPECT_EQ(after.finish(), 0) << after.err;
    EXPECT_EQ(after.out, FILE_ADDED);
    EXPECT_NE(ov->stderrText().find("a resposta não foi entregue"), std::string::npos)
        << ov->stderrText();
    RealInterp rm({"--timeout", "20", "remove-file", a});
    EXPECT_EQ(rm.finish(), 0) << rm.err;
  }
}

// A client that takes no turn stalls on a listing bigger than a FIFO holds
// (it opened PIPE_STATUS and reads nothing), so the overseer drops it and
// puts fresh FIFOs in place.  Real interps started meanwhile, at moments
// spread over that window, take the turn in order; the first connects to
// the old FIFOs, and its request waits there, unread, when the overseer
// lets go of them.  Each interp gets its own answer, with status 0, and
// each request is performed once: the racing one's is still in the old
// FIFO, whole (the kernel's count), and was performed from the fresh one.
TEST_F(ClientStall, AnInterpRacingTheDropOfAnotherClientIsServed) {
  fillRegistry();
  constexpr int kInterps = 3;
  const Millis startAfter[] = {0ms, 500ms, 1000ms, 1500ms};
  std::vector<std::string> added;
  int round = 0;
  for (Millis after : startAfter) {
    SCOPED_TRACE("interps started " + std::to_string(after.count()) + " ms into the stall");
    Interp stalled;  // takes no turn
    ASSERT_TRUE(stalled.connect());
    ASSERT_TRUE(stalled.send(encode(STATUS)));
    int statusFd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(statusFd, -1);
    // The overseer has read the request and writes the listing: it stalls
    // once the FIFO is full.
    ASSERT_TRUE(waitFor([&] { return queuedIn(statusFd) > 0; }, 10000ms));
    std::this_thread::sleep_for(after);
    std::vector<std::unique_ptr<RealInterp>> runs;
    std::vector<std::string> paths;
    for (int i = 0; i < kInterps; ++i) {
      paths.push_back("/tmp/r" + std::to_string(round) + "-" + std::to_string(i) + ".log");
      writeFile(paths.back(), "");
      runs.push_back(std::make_unique<RealInterp>(
          std::vector<std::string>{"--timeout", "30", "add-file", paths.back()}));
    }
    // The first one to take the turn has written its request into the old
    // request FIFO (the stalled client's write end shows it), all paths
    // being of one length.
    const int request = static_cast<int>(encode(ADD_FILE, {paths[0]}).size());
    EXPECT_TRUE(waitFor([&] { return queuedIn(stalled.requestFd()) == request; }, 10000ms));
    for (int i = 0; i < kInterps; ++i) {
      int st = runs[i]->finish(30000ms);
      EXPECT_EQ(exitCode(st), 0) << i << ": " << runs[i]->err;
      EXPECT_EQ(runs[i]->out, FILE_ADDED) << i;
      EXPECT_EQ(runs[i]->err.find("terminou"), std::string::npos) << i << ": " << runs[i]->err;
    }
    // Never read from the old FIFO: it holds the request still, whole.
    EXPECT_EQ(queuedIn(stalled.requestFd()), request);
    EXPECT_EQ(count(ov->stderrText(), "o interp não leu a listagem em 3 s: foi desligado"),
              static_cast<size_t>(round + 1))
        << ov->stderrText();
    close(statusFd);
    added.insert(added.end(), paths.begin(), paths.end());
    ++round;
  }
  std::string after = listing();
  for (const auto& p : added) EXPECT_EQ(count(after, "FILEPATH: " + p + "\n"), 1u) << p;
}

// Interps started at once each read the answer to their own request.
TEST_F(ClientStall, InterpsStartedAtOnceReadTheirOwnAnswers) {
  constexpr int kInterps = 12;
  std::vector<std::unique_ptr<RealInterp>> runs;
  std::vector<std::string> want;
  for (int i = 0; i < kInterps; ++i) {
    std::string path = "/tmp/c" + std::to_string(i) + ".log";
    if (i % 2 == 0) {
      writeFile(path, "");
      runs.push_back(std::make_unique<RealInterp>(
          std::vector<std::string>{"--timeout", "60", "add-file", path}));
      want.push_back(FILE_ADDED);
    } else {
      writeFile(path, "");
      runs.push_back(std::make_unique<RealInterp>(
          std::vector<std::string>{"--timeout", "60", "remove-file", path}));
      want.push_back(FILE_NOT_WATCHED);
    }
  }
  for (int i = 0; i < kInterps; ++i) {
    int st = runs[i]->finish(60000ms);
    EXPECT_EQ(runs[i]->out, want[i]) << i << " " << runs[i]->err;
    EXPECT_EQ(exitCode(st), i % 2 == 0 ? 0 : 1) << i;
  }
}

// ---- Requests forwarded by the turn holder --------------------------------

// A pipe whose read end is a script's standard input, the script written
// whole and the write end closed: the script ends at its last line.
int scriptInput(const std::string& lines) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) == -1) return -1;
  bool whole = write(p[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  close(p[1]);
  if (whole) return p[0];
  close(p[0]);
  return -1;
}

// The process that holds the interpreters' turn, once one holds it and
// listens for the interps that wait (0: none within the bound).
pid_t listeningHolder() {
  int fd = openSharedFile(INTERP_LOCK);
  if (fd == -1) return 0;
  pid_t holder = 0;
  waitFor(
      [&] {
        struct stat st;
        holder = turnHolder(fd, currentTurn(fd));
        return holder > 0 && lstat(INTERP_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode);
      },
      10000ms);
  close(fd);
  return holder;
}

// A real interactive interp on a pseudo-terminal of its own (its
// controlling terminal), and what it has shown.
struct sTerminalInterp {
  sPty t;
  Session s;
  std::string screen;
  sTerminalInterp() {
    if (t.slave == -1) return;
    s = Session({"/usr/bin/setsid", "--ctty", "--wait", binDir() + "/interp", "--timeout", "30"},
                binDir(), Stdio{t.slave, t.slave, t.slave});
    close(t.slave);
    t.slave = -1;
  }
  bool shows(const std::string& what, size_t times = 1) {
    return readUntil(
        t.master, screen, [&](const std::string& d) { return count(d, what) >= times; }, 10000ms);
  }
  void type(const std::string& keys) const { t.type(keys); }
};

// Twenty scripts sent at once beside an interactive interp that holds the
// turn and sits at its prompt: each script is served while the holder
// stays connected, every answer and listing reaches only the script that
// asked (each adds its own string twice: "added", then "already"), their
// report blocks go to the printer window, the holder's own session goes on, a second interactive
// interp begins at once and is served through it too, and a shutdown sent by a script ends the
// system, said by the script and by the holder.
TEST(ForwardedRequests, TwentyScriptsBesideAnIdleInteractiveInterpEachGetTheirOwn) {
  const std::string a = "/tmp/a.log";
  writeFile(a, "");
  Overseer ov;
  Printer printer;
  ASSERT_TRUE(printer.open());
  sTerminalInterp holder;
  ASSERT_TRUE(holder.shows("interp> ")) << holder.screen;
  holder.type("add-file " + a + "\n");
  ASSERT_TRUE(holder.shows("interp> ", 2)) << holder.screen;
  pid_t holderPid = listeningHolder();
  ASSERT_GT(holderPid, 0);
  // A line of the last 60 s, so that every report makes a block.
  holder.type("add-string " + a + " erro\n");
  ASSERT_TRUE(holder.shows("interp> ", 3)) << holder.screen;
  int n = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        appendFile(a, "erro " + std::to_string(++n) + "\n");
        std::string want = matchLine(a, n, "erro");
        return printer.waitFor(
            [&](const std::string& t) { return t.find(want) != std::string::npos; }, 200ms);
      },
      10000ms))
      << printer.text();

  constexpr int kScripts = 20;
  std::vector<std::unique_ptr<RealInterp>> runs;
  for (int i = 0; i < kScripts; ++i) {
    std::string s = "s" + std::to_string(i);
    int in = scriptInput("add-string " + a + " " + s + "\nadd-string " + a + " " + s +
                         "\nstatus\nreport " + a + " " + s + "\n");
    ASSERT_NE(in, -1);
    runs.push_back(std::make_unique<RealInterp>(std::vector<std::string>{"--timeout", "30"}, in));
    close(in);
  }
  const std::string head = STRING_ADDED + STRING_ALREADY;
  for (int i = 0; i < kScripts; ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    RealInterp& r = *runs[i];
    EXPECT_EQ(exitCode(r.finish()), 0) << r.err;
    ASSERT_GE(r.out.size(), head.size() + REPORTED.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - REPORTED.size()), REPORTED) << r.out;
    std::string listing = r.out.substr(head.size(), r.out.size() - head.size() - REPORTED.size());
    EXPECT_EQ(listing.rfind("PID: ", 0), 0u) << listing;
    EXPECT_NE(listing.find("\"s" + std::to_string(i) + "\""), std::string::npos) << listing;
    EXPECT_EQ(r.err, "");
  }
  // Their report blocks went to the printer window, as the holder's would.
  for (int i = 0; i < kScripts; ++i) {
    std::string header = reportHeader("s" + std::to_string(i), a);
    EXPECT_TRUE(printer.waitFor([&](const std::string& t) { return count(t, header) == 1; }))
        << header;
  }
  // The holder held the turn throughout, and its own session goes on.
  int turnFd = openSharedFile(INTERP_LOCK);
  ASSERT_NE(turnFd, -1);
  EXPECT_EQ(turnHolder(turnFd, currentTurn(turnFd)), holderPid);
  close(turnFd);
  holder.type("status\n");
  EXPECT_TRUE(holder.shows("\"s19\", \"s2\"")) << holder.screen;
  {
    sTerminalInterp second;
    EXPECT_TRUE(second.shows("o interp " + std::to_string(holderPid) +
                             " tem a vez; os pedidos passam por ele."))
        << second.screen;
    ASSERT_TRUE(second.shows("interp> ")) << second.screen;
    second.type("remove-string " + a + " s0\n");
    EXPECT_TRUE(second.shows(STRING_REMOVED.substr(0, STRING_REMOVED.size() - 1))) << second.screen;
    second.type("quit\n");
    int st;
    EXPECT_TRUE(second.s.wait(&st, 10000ms));
  }
  EXPECT_EQ(ov.stderrText().find("desligado"), std::string::npos) << ov.stderrText();

  RealInterp down({"--timeout", "30", "shutdown"});
  EXPECT_EQ(exitCode(down.finish()), 0) << down.err;
  EXPECT_EQ(down.out, "O sistema foi encerrado.\n");
  EXPECT_TRUE(gone(ov.pid(), 10000ms));
  EXPECT_TRUE(holder.shows("interp: o interp " + std::to_string(down.pid()) +
                           " pediu o encerramento do sistema"))
      << holder.screen;
  holder.type("quit\n");
  int st;
  EXPECT_TRUE(holder.s.wait(&st, 10000ms));
}

// The holder ends while one-shot interps send through it: it quits (end of
// its input), or it is killed.  None of them hangs; a request is never
// performed twice (each adds a string of its own: a second performance
// would answer "already"); one the holder had not taken goes to the
// overseer through the turn, as without a holder; after a quit, every one
// is served.  One whose request the killed holder had taken, and which got
// no answer, says that it may have been performed.
TEST(ForwardedRequests, UnderAHolderThatEndsNoneHangsAndNoneIsPerformedTwice) {
  struct Case {
    const char* what;
    bool killed;
  } cases[] = {{"the holder quits", false}, {"the holder is killed", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = "/tmp/a" + std::to_string(round++) + ".log";
    writeFile(a, "");
    Overseer ov;
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    RealInterp holder({"--timeout", "30"}, in[0]);
    close(in[0]);
    std::string line = "add-file " + a + "\n";
    ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(holder.outputUntil([](const std::string& t) { return t == FILE_ADDED; }));
    ASSERT_GT(listeningHolder(), 0);

    constexpr int kInterps = 20;
    std::vector<std::unique_ptr<RealInterp>> runs;
    for (int i = 0; i < kInterps; ++i)
      runs.push_back(std::make_unique<RealInterp>(
          std::vector<std::string>{"--timeout", "30", "add-string", a, "s" + std::to_string(i)}));
    // Once the first has been served through the holder, the holder ends.
    ASSERT_TRUE(runs[0]->outputUntil([](const std::string& t) { return t == STRING_ADDED; }));
    if (c.killed) kill(holder.pid(), SIGKILL);
    close(in[1]);
    holder.finish();

    std::vector<std::string> performed;
    for (int i = 0; i < kInterps; ++i) {
      SCOPED_TRACE(i);
      int code = exitCode(runs[i]->finish(40000ms));
      if (code == 0) {
        EXPECT_EQ(runs[i]->out, STRING_ADDED);
        performed.push_back("\"s" + std::to_string(i) + "\"");
        continue;
      }
      EXPECT_TRUE(c.killed) << code << " " << runs[i]->out << runs[i]->err;
      EXPECT_EQ(code, 3) << runs[i]->err;
      EXPECT_EQ(runs[i]->out, "");
      EXPECT_NE(runs[i]->err.find("não entregou a resposta; o pedido pode ter sido feito"),
                std::string::npos)
          << runs[i]->err;
    }
    RealInterp look({"--timeout", "30", "status"});
    EXPECT_EQ(look.finish(), 0) << look.err;
    for (const auto& s : performed) EXPECT_NE(look.out.find(s), std::string::npos) << s;
  }
}

// A request that comes while the holder waits for the answer to its own
// (its watcher is stopped: the hand-over takes the overseer's 3 s) is
// served after it, and each gets its own answer.  A listing larger than
// one message between the two comes whole through the holder.
TEST_F(ClientStall, AWaiterIsServedAfterTheHoldersOwnRequestAndGetsItsOwn) {
  fillRegistry();
  std::string want = listing();
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  RealInterp holder({"--timeout", "30"}, in[0]);
  close(in[0]);
  auto say = [&](const std::string& line) {
    return write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  ASSERT_TRUE(say("remove-file " + b + "\n"));
  ASSERT_TRUE(holder.outputUntil([](const std::string& t) { return t == FILE_NOT_WATCHED; }));
  ASSERT_GT(listeningHolder(), 0);
  EXPECT_EQ(listing(), want);

  pid_t wa = watcherPids(want)[a];
  ASSERT_GT(wa, 0);
  ASSERT_EQ(kill(wa, SIGSTOP), 0);
  ASSERT_TRUE(say("add-string " + a + " mine\n"));
  ASSERT_TRUE(waitFor(
      [&] {
        std::string st = slurp("/proc/" + std::to_string(wa) + "/status");
        size_t at = st.find("ShdPnd:");
        return at != std::string::npos &&
               (std::stoull(st.substr(at + 7), nullptr, 16) & (1ULL << (SIG_ADD_STRING - 1)));
      },
      5000ms));
  RealInterp waiter({"--timeout", "30", "remove-file", b});
  EXPECT_EQ(exitCode(waiter.finish()), 1) << waiter.err;
  EXPECT_EQ(waiter.out, FILE_NOT_WATCHED);
  close(in[1]);
  EXPECT_EQ(exitCode(holder.finish()), 1) << holder.err;
  EXPECT_EQ(holder.out, FILE_NOT_WATCHED + WATCHER_GONE);
}

// The holder is stopped (Ctrl-Z) while a waiter's request waits for it,
// not yet taken (the holder waited for its own answer: its watcher is
// stopped).  The waiter takes its request back and waits for the turn as
// without a holder: the overseer drops the stopped holder after its bound,
// and the waiter is served, once.  Continued, the holder reads its own
// answer and nothing of the waiter's.
TEST_F(ClientStall, AWaiterTakesItsRequestBackFromAStoppedHolder) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  RealInterp holder({"--timeout", "30"}, in[0]);
  close(in[0]);
  auto say = [&](const std::string& line) {
    return write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  ASSERT_TRUE(say("add-file " + a + "\n"));
  ASSERT_TRUE(holder.outputUntil([](const std::string& t) { return t == FILE_ADDED; }));
  ASSERT_GT(listeningHolder(), 0);
  pid_t wa = watcherPids(listing())[a];
  ASSERT_GT(wa, 0);
  ASSERT_EQ(kill(wa, SIGSTOP), 0);
  ASSERT_TRUE(say("add-string " + a + " mine\n"));
  ASSERT_TRUE(waitFor(
      [&] {
        std::string st = slurp("/proc/" + std::to_string(wa) + "/status");
        size_t at = st.find("ShdPnd:");
        return at != std::string::npos &&
               (std::stoull(st.substr(at + 7), nullptr, 16) & (1ULL << (SIG_ADD_STRING - 1)));
      },
      5000ms));
  RealInterp waiter({"--timeout", "30", "add-file", b});
  // Its request sent: it holds a socket, connected to the holder's.
  ASSERT_TRUE(waitFor(
      [&] {
        for (int fd = 3; fd < 32; ++fd)
          if (fdTarget(waiter.pid(), fd).rfind("socket:", 0) == 0) return true;
        return false;
      },
      5000ms));
  ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);
  EXPECT_EQ(waiter.finish(), 0) << waiter.err;
  EXPECT_EQ(waiter.out, FILE_ADDED);
  EXPECT_NE(ov->stderrText().find("está parado"), std::string::npos) << ov->stderrText();
  ASSERT_EQ(kill(holder.pid(), SIGCONT), 0);
  close(in[1]);
  // Its answer waited in the FIFO it holds, and is its own.
  EXPECT_EQ(exitCode(holder.finish()), 1) << holder.err;
  EXPECT_EQ(holder.out, FILE_ADDED + WATCHER_GONE);
  RealInterp again({"--timeout", "30", "add-file", b});
  EXPECT_EQ(again.finish(), 0) << again.err;
  EXPECT_EQ(again.out, FILE_ALREADY);
}

// A peer of our uid that sends the holder something other than one whole
// request with its token: a request cut short, one with a byte after it, an
// unknown code, no token, a token that is no eventfd.  The holder sends
// none of it on (the overseer would read the next request out of step): it
// closes the connection with no reply and leaves the token's count, and
// its own commands and a real waiter's are answered as before.
TEST_F(ClientStall, TheHolderSendsOnOnlyAWholeRequestWithItsToken) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  RealInterp holder({"--timeout", "30"}, in[0]);
  close(in[0]);
  auto say = [&](const std::string& line) {
    return write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  ASSERT_TRUE(say("add-file " + a + "\n"));
  ASSERT_TRUE(holder.outputUntil([](const std::string& t) { return t == FILE_ADDED; }));
  ASSERT_GT(listeningHolder(), 0);
  const std::string whole = encode(ADD_FILE, {b});
  struct Case {
    const char* what;
    std::string bytes;
    int token;  // 0: none, 1: an eventfd, 2: a pipe's end
  } cases[] = {{"cut short", whole.substr(0, whole.size() - 1), 1},
               {"a byte after it", whole + "x", 1},
               {"an unknown code", std::string(1, static_cast<char>(99)), 1},
               {"no token", whole, 0},
               {"a pipe for a token", whole, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_NE(s, -1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, INTERP_SOCKET, sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int token = -1, other = -1;
    if (c.token == 1) token = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.token == 2) {
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
      token = p[0];
      other = p[1];
      ASSERT_EQ(write(other, "12345678", 8), 8);
    }
    iovec iov{const_cast<char*>(c.bytes.data()), c.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (token != -1) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* h = CMSG_FIRSTHDR(&m);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(h), &token, sizeof token);
    }
    ASSERT_EQ(sendmsg(s, &m, MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char reply[64];
    EXPECT_EQ(recv(s, reply, sizeof reply, MSG_DONTWAIT), 0) << "a reply came";
    if (token != -1) {
      uint64_t count = 0;
      EXPECT_EQ(read(token, &count, sizeof count), 8) << "the token was taken";
      close(token);
    }
    if (other != -1) close(other);
    close(s);
  }
  EXPECT_EQ(listing().find("FILEPATH: " + b + "\n"), std::string::npos) << "sent on";
  ASSERT_TRUE(say("remove-file " + b + "\n"));
  ASSERT_TRUE(
      holder.outputUntil([](const std::string& t) { return t == FILE_ADDED + FILE_NOT_WATCHED; }));
  close(in[1]);
  EXPECT_EQ(exitCode(holder.finish()), 1) << holder.err;
}

}  // namespace
}  // namespace fault
