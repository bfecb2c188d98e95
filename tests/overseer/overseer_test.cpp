// The real overseer, driven over the real FIFOs (in a private /tmp) by an
// interpreter stand-in, with the real watcher as its ./daemon.  What a
// hand-over or a switch did to a watcher shows in the watcher's match
// lines (on a printer window stand-in or in the fallback file), in the
// status listing, and in what /proc shows of the processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "fixed_path.h"
#include "paths.h"
#include "peers.h"
#include "process_view.h"
#include "answers.h"
#include "system.h"

namespace {

using namespace answers;

using namespace testsys;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string WD = "/tmp/wd";

const std::string NO_STRINGS = "Não estão a ser monitorizadas strings.\n\n";
const std::string REPORT_TITLE = "Ocorrências nos últimos 60 segundos da string \"";

enum { ADD_FILE, REMOVE_FILE, ADD_STRING, REMOVE_STRING, RECENT_REPORT, STATUS, SHUTDOWN };

// The match line a watcher of path writes for its line n and string s.
std::string matchLine(const std::string& path, long n, const std::string& s) {
  char num[32];
  std::snprintf(num, sizeof num, "%5ld", n);
  return path + ": " + num + " [" + s + "]\n";
}

std::string reportHeader(const std::string& s, const std::string& path) {
  return "\n" + REPORT_TITLE + s + "\"\nno ficheiro \"" + path + "\":\n\n";
}

// One entry of a status listing.
std::string entry(pid_t pid, const std::string& path, const std::string& strings) {
  return "PID: " + std::to_string(pid) + "\nFILEPATH: " + path + "\nSTRINGS: " + strings;
}

// Where the test reaches a path that the overseer, in WD, was given.
std::string inWd(const std::string& path) { return path.starts_with('/') ? path : WD + "/" + path; }

long lineCount(const std::string& path) {
  std::string text = slurp(inWd(path));
  return std::count(text.begin(), text.end(), '\n');
}

std::string linkOf(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool gone(pid_t pid) {
  return waitFor([&] { return kill(pid, 0) == -1 && errno == ESRCH; }, 5000ms);
}

bool running(pid_t pid) {
  char s = stateOf(pid);
  return s != 0 && s != 'Z';
}

// The newest watcher of path that the overseer ov started and that still
// runs (waiting for one); -1 if none.
pid_t watcherPid(pid_t ov, const std::string& path) {
  pid_t pid = -1;
  waitFor(
      [&] {
        for (pid_t c : childrenOf(ov)) {
          Strings argv = argvOf(c);
          if (argv == Strings{"daemon", path} && running(c)) pid = c;
        }
        return pid != -1;
      },
      10000ms);
  return pid;
}

// Waits until the watcher's output slot (its descriptor 0) is open on dest.
bool outputAt(pid_t pid, const std::string& dest) {
  return waitFor([&] { return descriptorsOf(pid)[0] == dest; }, 10000ms);
}

bool signalsWaiting(pid_t pid) { return pending(pid, {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE}); }

// Stops pid: signals sent to it then stay pending, in view.
bool stop(pid_t pid) {
  kill(pid, SIGSTOP);
  return waitFor([&] { return stateOf(pid) == 'T'; }, 5000ms);
}

// Waits, once no more signals come, until a watcher has taken every one
// and is back in its loop with no hand-over under way.  Looked at in this
// order: nothing pending, asleep, PIPE_STRING not held (a watcher that took
// a hand-over signal holds PIPE_STRING before it sleeps).
bool idle(pid_t pid) {
  return waitFor(
      [&] { return !signalsWaiting(pid) && stateOf(pid) == 'S' && !holds(pid, PIPE_STRING); },
      10000ms);
}

void mkdirs(const std::string& d) { mkdir(d.c_str(), 0755); }

// An overseer started in dir (its ./daemon: a link to the real watcher,
// unless told otherwise), its standard error collected.
class Overseer {
 public:
  explicit Overseer(const std::string& dir = WD, bool linkDaemon = true,
                    const std::string& exe = binDir() + "/overseer", bool dropCaps = false) {
    mkdirs(dir);
    if (linkDaemon) symlink((binDir() + "/daemon").c_str(), (dir + "/daemon").c_str());
    int ends[2];
    pipe2(ends, O_CLOEXEC);
    errFd_ = ends[0];
    std::vector<std::string> argv{exe};
    if (dropCaps) argv.insert(argv.begin(), DROPCAPS);
    session_ = Session(argv, dir, Stdio{-1, -1, ends[1]});
    close(ends[1]);
  }
  ~Overseer() { close(errFd_); }
  pid_t pid() const { return session_.pid(); }
  // Waits for the overseer to end; its wait status, -1 if it did not.
  int exitStatus(Millis timeout = 10000ms) {
    int st = -1;
    return session_.wait(&st, timeout) ? st : -1;
  }
  std::string stderrText() {
    readUntil(
        errFd_, err_, [](const std::string&) { return false; }, 2000ms);
    return err_;
  }

 private:
  Session session_;
  int errFd_ = -1;
  std::string err_;
};

// A printer window, then a fresh overseer in WD and an interpreter
// connected to it.
class OverseerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdirs(WD);
    writeFile(WD + "/f.log", "one\n");
    writeFile(WD + "/g.log", "");
    // A watcher begins to watch once a printer window reads.
    ASSERT_TRUE(printer.open());
    ov_ = std::make_unique<Overseer>();
    ASSERT_TRUE(in.connect());
  }
  pid_t watcherOf(const std::string& path) { return watcherPid(ov_->pid(), path); }
  // Adds path and gives its watcher's pid.
  pid_t watch(const std::string& path) {
    EXPECT_EQ(in.ask(ADD_FILE, {path}), FILE_ADDED);
    return watcherOf(path);
  }

  // Appends lines holding s to path until the match line of one shows at
  // dest: the printer window (PIPE_PRINTER) or the fallback file
  // (FILE_PRINTER).  A watcher scans only what is appended once it has
  // begun to watch, a little after it starts, and after a switch its
  // lines go the new way.
  bool appendUntilShown(const std::string& path, const std::string& s,
                        const std::string& dest = PIPE_PRINTER) {
    Strings wanted;
    auto shown = [&](const std::string& text) {
      return std::any_of(wanted.begin(), wanted.end(),
                         [&](const std::string& w) { return text.find(w) != std::string::npos; });
    };
    for (int k = 0; k < 40; ++k) {
      appendFile(inWd(path), "probe " + std::to_string(k) + " " + s + "\n");
      wanted.push_back(matchLine(path, lineCount(path), s));
      if (dest == PIPE_PRINTER ? printer.waitFor(shown, 250ms)
                               : waitFor([&] { return shown(slurp(FILE_PRINTER)); }, 250ms))
        return true;
    }
    return false;
  }

  // Two hand-overs to the watcher of path that change nothing: once the
  // second is answered, the watcher has scanned what was appended before
  // the first and written its match lines out.
  void sync(const std::string& path) {
    ASSERT_EQ(in.ask(ADD_STRING, {path, "\x01sync"}), STRING_ADDED);
    ASSERT_EQ(in.ask(REMOVE_STRING, {path, "\x01sync"}), STRING_REMOVED);
  }

  // Appends line to path, whose watcher scans it, and gives the strings of
  // the match lines it wrote for that line to the printer window, in order.
  Strings matchesFor(const std::string& path, const std::string& line) {
    appendFile(inWd(path), line + "\n");
    std::string head = matchLine(path, lineCount(path), "");
    head.resize(head.size() - 2);  // "path: <number> ["
    sync(path);
    std::istringstream text(printer.settle(50ms));
    Strings found;
    for (std::string l; std::getline(text, l);)
      if (l.starts_with(head) && l.ends_with("]"))
        found.push_back(l.substr(head.size(), l.size() - head.size() - 1));
    return found;
  }

  Printer printer;
  std::unique_ptr<Overseer> ov_;
  Interp in;
};

TEST_F(OverseerTest, AnswersEveryRequestByteForByte) {
  mkdirs(WD + "/dir");
  mkfifo((WD + "/fifo").c_str(), 0600);
  symlink("loop", (WD + "/loop").c_str());
  struct Step {
    int code;
    std::vector<std::string> args;
    std::string answer;
  } steps[] = {
      {ADD_FILE, {""}, NO_FILE},
      {ADD_FILE, {"missing.log"}, NO_FILE},
      {ADD_FILE, {"f.log/below"}, NO_FILE},
      {ADD_FILE, {"dir"}, NOT_REGULAR},
      {ADD_FILE, {"fifo"}, NOT_REGULAR},
      {ADD_FILE, {"/dev/null"}, NOT_REGULAR},
      {ADD_FILE, {"loop"}, UNREADABLE},
      {ADD_FILE, {"f.log"}, FILE_ADDED},
      {ADD_FILE, {"f.log"}, FILE_ALREADY},
      {ADD_STRING, {"missing.log", "erro"}, NO_FILE},
      {ADD_STRING, {"g.log", "erro"}, FILE_NOT_WATCHED},
      {ADD_STRING, {"fifo", "erro"}, FILE_NOT_WATCHED},
      {ADD_STRING, {"f.log", "erro"}, STRING_ADDED},
      {ADD_STRING, {"f.log", "erro"}, STRING_ALREADY},
      {ADD_STRING, {"f.log", ""}, STRING_ADDED},
      {REMOVE_STRING, {"f.log", "aviso"}, STRING_NOT_WATCHED},
      {REMOVE_STRING, {"dir", "erro"}, FILE_NOT_WATCHED},
      {REMOVE_STRING, {"f.log", "erro"}, STRING_REMOVED},
      {RECENT_REPORT, {"f.log", "not watched"}, REPORTED},
      {RECENT_REPORT, {"g.log", "x"}, FILE_NOT_WATCHED},
      {RECENT_REPORT, {"missing.log", "x"}, NO_FILE},
      {REMOVE_FILE, {"missing.log"}, NO_FILE},
      {REMOVE_FILE, {"loop"}, UNREADABLE},
      {REMOVE_FILE, {"g.log"}, FILE_NOT_WATCHED},
      {REMOVE_FILE, {"fifo"}, FILE_NOT_WATCHED},
  };
  for (const auto& s : steps) {
    std::string bytes = std::string(1, static_cast<char>(s.code));
    for (const auto& a : s.args) bytes += std::string(1, static_cast<char>(a.size())) + a;
    ASSERT_TRUE(in.send(bytes));
    EXPECT_EQ(in.answer(), s.answer) << s.code << " " << s.args[0];
  }
  // The watcher took the texts: it watches the empty string alone.
  pid_t pid = watcherOf("f.log");
  ASSERT_TRUE(appendUntilShown("f.log", ""));
  EXPECT_EQ(matchesFor("f.log", "erro"), Strings{""});
  // A status listing and a shutdown put nothing on the answer FIFO: the
  // next answer is the next request's.
  EXPECT_EQ(in.status(), entry(pid, "f.log", "\"\"\n\n"));
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(in.status(), EMPTY_LISTING);
  // The FIFOs that the overseer made are private.
  for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING}) {
    struct stat st;
    ASSERT_EQ(lstat(p, &st), 0) << p;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  ASSERT_TRUE(in.send(std::string(1, SHUTDOWN)));
  EXPECT_EQ(in.answer(), std::nullopt);  // end of file, no byte
  int st = ov_->exitStatus();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

TEST_F(OverseerTest, StatusListsTheRegistryNewestFirst) {
  EXPECT_EQ(in.status(), EMPTY_LISTING);
  pid_t f = watch("f.log");
  pid_t g = watch(WD + "/g.log");
  pid_t f2 = watch("./f.log");  // the same file under another text: its own entry
  for (const char* s : {"c", "a", "b", "say \"x\", y", "two\nlines"})
    EXPECT_EQ(in.ask(ADD_STRING, {"f.log", s}), STRING_ADDED);
  EXPECT_EQ(in.ask(ADD_STRING, {WD + "/g.log", "only"}), STRING_ADDED);
  std::string want = entry(f2, "./f.log", NO_STRINGS) + entry(g, WD + "/g.log", "\"only\"\n\n") +
                     entry(f, "f.log", "\"a\", \"b\", \"c\", \"say \"x\", y\", \"two\nlines\"\n\n");
  EXPECT_EQ(in.status(), want);
  // An ended watcher is listed with the pid it had.
  kill(g, SIGKILL);
  ASSERT_TRUE(gone(g));
  EXPECT_EQ(in.status(), want);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  ASSERT_TRUE(gone(f));
  // A new watcher, and no strings.
  pid_t f3 = watch("f.log");
  EXPECT_NE(f3, f);
  EXPECT_EQ(in.status(), entry(f3, "f.log", NO_STRINGS) +
                             want.substr(0, want.find("PID: " + std::to_string(f) + "\n")));
}

TEST_F(OverseerTest, BadInputIsAnsweredOrDroppedAndServingGoesOn) {
  writeFile(WD + "/a", "");
  // Unknown codes are one byte each and get no answer: the next answer is
  // the valid request's.
  ASSERT_TRUE(in.send("\x07\x80\xff\x09" + encode(ADD_FILE, {"missing"})));
  EXPECT_EQ(in.answer(), NO_FILE);
  // A NUL ends the text; the request still ends after all its bytes.
  ASSERT_TRUE(in.send(std::string("\x00\x05"
                                  "a\0bcd",
                                  7) +
                      encode(ADD_STRING, {"a", std::string("s\0t", 3)})));
  EXPECT_EQ(in.answer(), FILE_ADDED);
  EXPECT_EQ(in.answer(), STRING_ADDED);
  // A request that arrives in pieces is read whole.
  std::string slow = encode(ADD_STRING, {"a", "in pieces"});
  for (char c : slow) {
    ASSERT_TRUE(in.send(std::string(1, c)));
    std::this_thread::sleep_for(2ms);  // shapes the input; nothing waits on it
  }
  EXPECT_EQ(in.answer(), STRING_ADDED);
  pid_t pid = watcherOf("a");
  EXPECT_EQ(in.status(), entry(pid, "a", "\"in pieces\", \"s\"\n\n"));
  // Garbage requests of every length and code but the two that change the
  // connection (status, shutdown): each of codes 0..4 gets one known answer.
  std::mt19937 rng(7);
  std::string garbage;
  int answered = 0;
  for (int i = 0; i < 300; ++i) {
    int code;
    do code = static_cast<int>(rng() % 256);
    while (code == STATUS || code == SHUTDOWN);
    garbage += static_cast<char>(code);
    int fields = code < 2 ? 1 : code < 5 ? 2 : 0;
    for (int f = 0; f < fields; ++f) {
      std::string arg(rng() % 256, '\0');
      for (auto& c : arg) c = static_cast<char>(rng() % 256);
      garbage += static_cast<char>(arg.size()) + arg;
    }
    if (code < 5) ++answered;
  }
  std::thread sender([&] { in.send(garbage); });
  for (int i = 0; i < answered; ++i) {
    auto a = in.answer();
    ASSERT_TRUE(a == NO_FILE || a == UNREADABLE || a == FILE_NOT_WATCHED)
        << i << ": " << a.value_or("none");
  }
  sender.join();
  EXPECT_EQ(in.ask(RECENT_REPORT, {"a", "still here"}), REPORTED);
}

TEST_F(OverseerTest, CutShortRequestIsDroppedAndTheOverseerReconnects) {
  pid_t pid = watch("f.log");
  ASSERT_TRUE(outputAt(pid, PIPE_PRINTER));
  const std::string cuts[] = {std::string(1, ADD_STRING), std::string("\x02\x05", 2),
                              "\x02\x05"
                              "f.l",
                              encode(ADD_STRING, {"f.log"}),
                              encode(ADD_STRING, {"f.log"}) +
                                  "\x09"
                                  "ab"};
  int i = 0;
  for (const auto& cut : cuts) {
    ++i;
    ASSERT_TRUE(in.send(cut)) << i;
    in.disconnect();
    // Connecting again before the overseer has met the end of file would
    // make us the writer that it goes on reading from: wait until it has
    // sent its watcher to the fallback file, and once connected, back.
    ASSERT_TRUE(outputAt(pid, FILE_PRINTER)) << i;
    ASSERT_TRUE(in.connect()) << i;
    ASSERT_TRUE(outputAt(pid, PIPE_PRINTER)) << i;
    EXPECT_EQ(in.status(), entry(pid, "f.log", NO_STRINGS));
  }
  // No part of a dropped request reached the watcher.
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("f.log", "s"));
  EXPECT_EQ(matchesFor("f.log", "f.l ab s"), Strings{"s"});
}

TEST_F(OverseerTest, ReconnectionSwitchesTheWatchersOutputAndKeepsTheRegistry) {
  pid_t pid = watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("f.log", "s"));
  EXPECT_EQ(slurp(FILE_PRINTER), "");
  // While no interpreter is there the watchers write to the fallback file,
  // and once one is back, to the printer window again.  (Each switch is
  // seen taken before the next is caused: two that wait at once have lost
  // their order.)
  in.disconnect();
  ASSERT_TRUE(appendUntilShown("f.log", "s", FILE_PRINTER)) << slurp(FILE_PRINTER);
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(appendUntilShown("f.log", "s")) << printer.text();
  std::string away = slurp(FILE_PRINTER);
  EXPECT_EQ(matchesFor("f.log", "s"), Strings{"s"});
  EXPECT_EQ(slurp(FILE_PRINTER), away);
  EXPECT_EQ(in.status(), entry(pid, "f.log", "\"s\"\n\n"));
}

TEST_F(OverseerTest, AnswerToAClosedAnswerFifoIsDroppedAndTheOverseerReconnects) {
  // Once an answer came, the overseer holds the answer FIFO open.
  ASSERT_EQ(in.ask(ADD_FILE, {"missing"}), NO_FILE);
  in.closeAnswers();
  ASSERT_TRUE(in.send(encode(ADD_FILE, {"f.log"})));
  // The watcher that this very request started is sent to the fallback
  // file too: the signal waits, blocked, until the watcher collects it.
  pid_t pid = watcherOf("f.log");
  ASSERT_TRUE(outputAt(pid, FILE_PRINTER));
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(outputAt(pid, PIPE_PRINTER));
  // The request was performed; its answer is not sent again.
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ALREADY);
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  EXPECT_TRUE(appendUntilShown("f.log", "s"));
}

TEST_F(OverseerTest, HandOverToAnEndedWatcherChangesNothing) {
  watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "kept"}), STRING_ADDED);
  std::string before = in.status().value_or("none");
  pid_t pid = std::atoi(before.c_str() + std::strlen("PID: "));  // as listed
  ASSERT_GT(pid, 0) << before;
  kill(pid, SIGKILL);
  ASSERT_TRUE(gone(pid));
  auto t0 = Clock::now();
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "new"}), WATCHER_GONE);
  EXPECT_EQ(in.ask(REMOVE_STRING, {"f.log", "kept"}), WATCHER_GONE);
  EXPECT_EQ(in.ask(RECENT_REPORT, {"f.log", "kept"}), WATCHER_GONE);
  // At once: the signal that cannot be delivered tells, with no wait for
  // a reader (that wait is bounded by 3 s for each).
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(in.status(), before);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

TEST_F(OverseerTest, HandOverToAWatcherThatNeverReadsIsBounded) {
  pid_t pid = watch("f.log");
  // Stopped, it takes no signal and never opens PIPE_STRING.
  ASSERT_TRUE(stop(pid));
  auto t0 = Clock::now();
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "lost"}), WATCHER_GONE);
  EXPECT_LT(Clock::now() - t0, 9s);
  // It did not take its text, so it was ended for it: the answer is true,
  // and it can never take a later text.  The next request needing it is
  // answered at once; its entry stays, as it was, until the path is added
  // again, which starts a new watch in its place.
  EXPECT_TRUE(gone(pid));
  t0 = Clock::now();
  EXPECT_EQ(in.ask(RECENT_REPORT, {"f.log", "lost"}), WATCHER_GONE);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(in.status(), entry(pid, "f.log", NO_STRINGS));
  pid_t again = watch("f.log");
  ASSERT_NE(again, pid);
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "next"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("f.log", "next"));
  EXPECT_EQ(matchesFor("f.log", "lost next"), Strings{"next"});
  EXPECT_EQ(in.status(), entry(again, "f.log", "\"next\"\n\n"));
}

TEST_F(OverseerTest, ReaderThatHoldsTheStringFifoGetsNothingAndTheWaitIsBounded) {
  pid_t pid = watch("f.log");
  struct Case {
    const char* text;
    bool letsGo;  // the foreign reader lets go while the overseer waits
    std::string answer;
  } cases[] = {{"kept out", false, WATCHER_GONE}, {"let in", true, STRING_ADDED}};
  for (const auto& c : cases) {
    // Stopped, the watcher keeps any signal sent to it in view.
    ASSERT_TRUE(stop(pid)) << c.text;
    int intruder = openOrCreateFifo(PIPE_STRING, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(intruder, -1);
    auto t0 = Clock::now();
    ASSERT_TRUE(in.send(encode(ADD_STRING, {"f.log", c.text})));
    // The overseer waits for the reader to go, writing nothing, and has
    // not signalled the watcher.
    bool waiting = waitFor([&] { return holds(ov_->pid(), PIPE_STRING); }, 5000ms);
    char buf[64];
    EXPECT_LE(read(intruder, buf, sizeof buf), 0) << c.text;
    EXPECT_FALSE(signalsWaiting(pid)) << c.text;
    ASSERT_TRUE(waiting) << c.text;
    if (c.letsGo) {
      kill(pid, SIGCONT);
      close(intruder);
    }
    EXPECT_EQ(in.answer(10000ms), c.answer) << c.text;
    EXPECT_LT(Clock::now() - t0, 9s) << c.text;
    if (!c.letsGo) {
      EXPECT_LE(read(intruder, buf, sizeof buf), 0);
      EXPECT_FALSE(signalsWaiting(pid));
      close(intruder);
      kill(pid, SIGCONT);
    }
  }
  // The registry and the watcher have the text that was let in, only.
  EXPECT_EQ(in.status(), entry(pid, "f.log", "\"let in\"\n\n"));
  ASSERT_TRUE(appendUntilShown("f.log", "let in"));
  EXPECT_EQ(matchesFor("f.log", "kept out, let in"), Strings{"let in"});
}

TEST_F(OverseerTest, ConsecutiveHandOversNeverMerge) {
  constexpr int kRounds = 10;
  pid_t f = watch("f.log");
  pid_t g = watch("g.log");
  // g watches, with a history to report on.
  ASSERT_EQ(in.ask(ADD_STRING, {"g.log", "g"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("g.log", "g"));
  // Back to back, a hand-over may begin while the watcher of the one before
  // still holds PIPE_STRING: its text must not be joined by the next one,
  // nor the next one reach it.  An empty text is told by the end of file
  // alone, which the next hand-over must not hide: g is asked, over and
  // over, for a report on the empty text and then given a string.
  std::string batch = encode(ADD_STRING, {"f.log", "a"}) + encode(ADD_STRING, {"f.log", "b"}) +
                      encode(ADD_STRING, {"f.log", ""}) + encode(REMOVE_STRING, {"f.log", "a"});
  Strings answers = {STRING_ADDED, STRING_ADDED, STRING_ADDED, STRING_REMOVED};
  std::string gStrings;
  for (int k = 0; k < kRounds; ++k) {
    std::string s = "c" + std::to_string(k);
    batch += encode(RECENT_REPORT, {"g.log", ""}) + encode(ADD_STRING, {"g.log", s});
    answers.insert(answers.end(), {REPORTED, STRING_ADDED});
    gStrings += "\"" + s + "\", ";
  }
  ASSERT_TRUE(in.send(batch));
  for (const auto& want : answers) EXPECT_EQ(in.answer(10000ms), want);
  EXPECT_EQ(in.status(),
            entry(g, "g.log", gStrings + "\"g\"\n\n") + entry(f, "f.log", "\"\", \"b\"\n\n"));
  // Every report is g's, for the empty text (its children, which write
  // the reports, have all ended).
  EXPECT_TRUE(waitFor([&] { return childrenOf(g).empty(); }, 10000ms));
  printer.settle(50ms);
  EXPECT_EQ(count(printer.text(), reportHeader("", "g.log")), size_t{kRounds}) << printer.text();
  EXPECT_EQ(count(printer.text(), REPORT_TITLE), size_t{kRounds});
  // Each watcher has its own texts, whole.
  ASSERT_TRUE(appendUntilShown("f.log", ""));
  EXPECT_EQ(matchesFor("f.log", "ab c0 g"), (Strings{"", "b"}));
  EXPECT_EQ(matchesFor("g.log", "ab c0 c9 g"), (Strings{"c0", "c9", "g"}));
}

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
    // its inotify instance and the watched file.  None of the overseer's
    // FIFOs or pipes.
    Strings want = {"anon_inode:[signalfd]", "anon_inode:inotify", WD + "/" + file};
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

TEST_F(OverseerTest, SignalsBeforeAWatcherIsReadyDoItNoHarm) {
  // Every child of the overseer is sent the five hand-over and switch
  // signals, over and over, from its fork until its loop has collected
  // them for a while.  Before the watcher is ready they wait, blocked.
  constexpr int kWatchers = 5, kVolleysOnceReady = 50;
  std::atomic<int> served{0};
  std::atomic<bool> done{false};
  std::thread shooter([&] {
    std::map<pid_t, int> volleys;  // per child: volleys since its signalfd was seen
    while (!done) {
      for (pid_t c : childrenOf(ov_->pid())) {
        int& after = volleys[c];
        if (after >= kVolleysOnceReady) continue;
        // Through a pidfd taken while c is still the overseer's child, so
        // that a pid freed and reused meanwhile is never signalled.
        int fd = static_cast<int>(syscall(SYS_pidfd_open, c, 0));
        if (fd == -1) continue;
        std::vector<pid_t> children = childrenOf(ov_->pid());
        if (std::find(children.begin(), children.end(), c) != children.end())
          for (int s : {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE})
            syscall(SYS_pidfd_send_signal, fd, s, nullptr, 0);
        close(fd);
        bool ready = false;
        for (const auto& [n, target] : descriptorsOf(c))
          ready = ready || target == "anon_inode:[signalfd]";
        if (ready && ++after == kVolleysOnceReady) ++served;
      }
    }
  });
  Strings paths;
  for (int i = 0; i < kWatchers; ++i) {
    paths.push_back("w" + std::to_string(i) + ".log");
    writeFile(inWd(paths.back()), "");
    EXPECT_EQ(in.ask(ADD_FILE, {paths.back()}), FILE_ADDED);
  }
  bool all = waitFor([&] { return served == kWatchers; }, 20000ms);
  done = true;
  shooter.join();
  // (A watcher that a signal killed is never seen ready.)
  ASSERT_TRUE(all) << served << " of " << kWatchers << " watchers seen ready";
  // Every watcher still runs, takes its texts and watches.  (The last
  // signal of each volley, SIGPIPE, left its output on the printer FIFO.)
  for (const auto& path : paths) {
    pid_t pid = watcherOf(path);
    ASSERT_GT(pid, 0) << path;
    ASSERT_TRUE(idle(pid)) << path;
    EXPECT_EQ(in.ask(ADD_STRING, {path, "s"}), STRING_ADDED) << path;
    EXPECT_TRUE(appendUntilShown(path, "s")) << path;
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
    Overseer ov(dir, false, c.exe);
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
  Overseer ov(dir, false, exe);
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
  Overseer ov(WD, true, binDir() + "/overseer", true);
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
      // The open of a FIFO waits for the other side before the FIFO can be
      // looked at: the refusal comes when a writer opens it.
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
    Overseer ov;
    Interp in;
    c.drive(in);
    int st = ov.exitStatus();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.what << ": " << st;
    EXPECT_EQ(ov.stderrText(), c.message) << c.what;
    EXPECT_EQ(slurp("/tmp/victim"), "v") << c.what;
  }
}

}  // namespace
