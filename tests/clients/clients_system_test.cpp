// The real interp and printer against the real overseer and daemon, each
// test in a private /tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "answers.h"
#include "fifo_peers.h"
#include "fixed_path.h"
#include "json_value.h"
#include "match_line.h"
#include "paths.h"
#include "process_view.h"
#include "request_codes.h"
#include "system.h"

namespace {

using namespace testsys;

const std::string LOG = "/tmp/app.log";

std::string bin(const char* name) { return binDir() + "/" + name; }

// An answer as a terminal shows it: without its line feed.
std::string shown(const std::string& answer) { return answer.substr(0, answer.size() - 1); }

// How a program run to its end went.
struct sRun {
  bool ended = false;  // it ended within the bound
  int status = -1;     // its exit status (128 + signal when killed)
  std::string out, err;
};

int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Runs argv with input on its standard input, to its end (bounded).
sRun runToEnd(const std::vector<std::string>& argv, const std::string& input = "",
              Millis timeout = 20000ms) {
  sPipe in, out, err;
  Session s(argv, binDir(), Stdio{in.r, out.w, err.w});
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  if (!input.empty()) (void)!write(in.w, input.data(), input.size());
  in.closeWrite();
  sRun r;
  auto never = [](const std::string&) { return false; };
  readUntil(out.r, r.out, never, timeout);
  readUntil(err.r, r.err, never, 2000ms);
  int st;
  r.ended = s.wait(&st, timeout);
  if (r.ended) r.status = exitStatus(st);
  return r;
}

sRun interp(const std::vector<std::string>& args, Millis timeout = 20000ms) {
  std::vector<std::string> argv{bin("interp"), "--timeout", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToEnd(argv, "", timeout);
}

// argv run with the instance directory dir (VIGILOG_DIR); as it is for "".
std::vector<std::string> inInstance(const std::string& dir, std::vector<std::string> argv) {
  if (dir.empty()) return argv;
  argv.insert(argv.begin(), {"/usr/bin/env", "VIGILOG_DIR=" + dir});
  return argv;
}

// The real printer, its output collected from a pipe.
struct sPrinterWindow {
  sPipe out;
  Session s;
  std::string text;
  explicit sPrinterWindow(const std::vector<std::string>& options = {}, const std::string& dir = "")
      : s(inInstance(dir, argv(options)), binDir(), Stdio{-1, out.w, out.w}) {
    out.closeWrite();
  }
  static std::vector<std::string> argv(const std::vector<std::string>& options) {
    std::vector<std::string> a = {bin("printer")};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  bool waitFor(const std::function<bool(const std::string&)>& pred, Millis t = 10000ms) {
    return readUntil(out.r, text, pred, t);
  }
  bool shows(const std::string& needle, size_t times = 1, Millis t = 10000ms) {
    return waitFor([&](const std::string& d) { return count(d, needle) >= times; }, t);
  }
  // Reads for a while, to see that nothing more comes.
  void settle(Millis t = 300ms) {
    waitFor([](const std::string&) { return false; }, t);
  }
};

// A printer window and an overseer, as a user starts them.
class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(FILE_PRINTER);  // when the tests share one /tmp (run by hand)
    printer = std::make_unique<sPrinterWindow>();
    ASSERT_TRUE(printerListening());
    overseer = Session({bin("overseer")});
    // interp sends nothing before an overseer holds its lock (a user's
    // script that starts one would say --wait).
    ASSERT_TRUE(waitFor([] { return fixedLockHeld(OVERSEER_LOCK) == 1; }, 5000ms));
    writeFile(LOG, "uma\nduas\n");
    lines = 2;
  }

  // The watcher begins to read its file shortly after it starts: append
  // lines holding s until one is reported; they are numbered all the same.
  void appendUntilWatched(const std::string& s) {
    for (int k = 0; k < 40; ++k) {
      appendFile(LOG, "sonda " + std::to_string(k) + " " + s + "\n");
      ++lines;
      if (printer->shows(matchLine(LOG, lines, s), 1, 250ms)) return;
    }
    FAIL() << "the watcher reported none of the lines appended";
  }

  // The process id of the first watcher of a status listing.
  static pid_t watcherPidFrom(const std::string& listing) {
    size_t at = listing.find("PID: ");
    if (at == std::string::npos) return -1;
    return static_cast<pid_t>(std::atoi(listing.c_str() + at + 5));
  }

  // Where a watcher's output slot (its descriptor 0) points.
  static std::string outputOf(pid_t pid) {
    char link[PATH_MAX] = {};
    std::string fd0 = "/proc/" + std::to_string(pid) + "/fd/0";
    ssize_t n = readlink(fd0.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
  }

  std::unique_ptr<sPrinterWindow> printer;
  Session overseer;
  int lines = 0;  // lines of LOG
};

TEST_F(Clients, OneShotCallsDriveTheSystem) {
  sRun r = interp({"add-file", LOG});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::FILE_ADDED);
  r = interp({"add-string", LOG, "erro grave"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::STRING_ADDED);
  appendUntilWatched("erro grave");
  const int watchedFrom = lines;  // the first line reported

  // Between one-shot calls no interpreter is connected: the watcher
  // writes to the fallback file, and the printer shows that too.  (Which
  // way a line goes is not asserted here: a watcher that takes the
  // overseer's "gone", "back" and "gone" signals in one go cannot tell
  // their order and stays on the FIFO.  A session's end, one signal alone,
  // is checked in AScriptOnStandardInputStaysConnected.)
  for (int k = 0; k < 3; ++k) {
    r = interp({"add-string", LOG, "erro grave"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, answers::STRING_ALREADY);
    appendFile(LOG, "linha com erro grave\nlinha sem nada\n");
    lines += 2;
    ASSERT_TRUE(printer->shows(matchLine(LOG, lines - 1, "erro grave"))) << printer->text;
  }

  r = interp({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("PID: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nFILEPATH: " + LOG + "\nSTRINGS: \"erro grave\"\n\n"), std::string::npos)
      << r.out;

  r = interp({"report", LOG, "erro grave"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::REPORTED);
  ASSERT_TRUE(printer->shows(reportHeader("erro grave", LOG))) << printer->text;

  // Refused requests: status 1, the overseer's answer on standard output.
  struct Refusal {
    std::vector<std::string> args;
    std::string answer;
  } refusals[] = {
      {{"add-file", "/tmp/nao-existe"}, answers::NO_FILE},
      {{"add-file", "/tmp"}, answers::NOT_REGULAR},
      {{"remove-string", LOG, "nada"}, answers::STRING_NOT_WATCHED},
      {{"report", "/tmp/app.log.1", "x"}, answers::NO_FILE},
  };
  writeFile("/tmp/other.log", "");
  for (const auto& c : refusals) {
    r = interp(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.answer);
  }
  r = interp({"remove-file", "/tmp/other.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, answers::FILE_NOT_WATCHED);

  // Over 255 bytes: a usage error, and nothing reaches the overseer.
  r = interp({"add-string", LOG, std::string(256, 's')});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("256 bytes"), std::string::npos) << r.err;
  r = interp({"status"});
  EXPECT_NE(r.out.find("STRINGS: \"erro grave\"\n\n"), std::string::npos) << r.out;

  // Each match line came exactly once, whichever way it went, and once
  // more in the report block.
  printer->settle();
  for (int n = watchedFrom; n <= lines; ++n) {
    bool matching = n == watchedFrom || (n - watchedFrom) % 2 == 1;
    EXPECT_EQ(count(printer->text, matchLine(LOG, n, "erro grave")), matching ? 2u : 0u)
        << n << "\n"
        << printer->text;
  }

  r = interp({"shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "O sistema foi encerrado.\n");
  int st;
  EXPECT_TRUE(overseer.wait(&st, 5000ms));
}

// What interp says beside the system's answers, each through the real
// programs: a listing with nothing watched says so; a report with no
// printer window open keeps its answer and adds interp's own line on
// standard error, which one with a window open does not; the block shows
// once a window opens; shutdown says that the system ended.
TEST(ClientsAlone, InterpSaysWhatTheAnswersLeaveOut) {
  const std::string noWindow =
      "interp: nenhuma janela printer está aberta; o relatório aparece quando uma abrir\n";
  Session overseer({bin("overseer")});
  ASSERT_TRUE(waitFor([] { return fixedLockHeld(OVERSEER_LOCK) == 1; }, 5000ms));
  sRun r = interp({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::EMPTY_LISTING);
  EXPECT_EQ(r.err, "");

  // A line of the last 60 s, which a window showed; then the window goes.
  writeFile(LOG, "");
  ASSERT_EQ(interp({"add-file", LOG}).status, 0);
  ASSERT_EQ(interp({"add-string", LOG, "erro"}).status, 0);
  {
    sPrinterWindow first;
    ASSERT_TRUE(printerListening());
    int n = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          appendFile(LOG, "erro " + std::to_string(++n) + "\n");
          return first.shows(matchLine(LOG, n, "erro"), 1, 200ms);
        },
        10000ms))
        << first.text;
  }
  r = interp({"report", LOG, "erro"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::REPORTED);
  EXPECT_EQ(r.err, noWindow);
  {
    // The block waited for this window.
    sPrinterWindow window;
    EXPECT_TRUE(window.shows(reportHeader("erro", LOG))) << window.text;
    ASSERT_TRUE(printerListening());
    r = interp({"report", LOG, "erro"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, answers::REPORTED);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(window.shows(reportHeader("erro", LOG), 2)) << window.text;
  }

  r = interp({"shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "O sistema foi encerrado.\n");
  int st;
  EXPECT_TRUE(overseer.wait(&st, 5000ms));
}

// The listing reads back to the strings it lists: the one string
// `a", "b` is not shown as the two strings a and b, and a string with a
// line feed adds no line.
TEST_F(Clients, TheListingShowsEachStringAsOne) {
  writeFile("/tmp/two.log", "");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"add-file", LOG},
                                             {"add-string", LOG, "a\", \"b"},
                                             {"add-string", LOG, "two\nFILEPATH: /etc/shadow"},
                                             {"add-file", "/tmp/two.log"},
                                             {"add-string", "/tmp/two.log", "a"},
                                             {"add-string", "/tmp/two.log", "b"}}) {
    sRun r = interp(args);
    ASSERT_EQ(r.status, 0) << args[0] << " " << args.back() << ": " << r.out << r.err;
  }
  sRun r = interp({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nFILEPATH: /tmp/two.log\nSTRINGS: \"a\", \"b\"\n\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nFILEPATH: " + LOG +
                       "\nSTRINGS: \"a\\\", \\\"b\", \"two\\nFILEPATH: /etc/shadow\"\n\n"),
            std::string::npos)
      << r.out;
  // Two entries of four lines each, and no other path.
  EXPECT_EQ(count(r.out, "\n"), 8u) << r.out;
  EXPECT_EQ(count(r.out, "\nFILEPATH: "), 2u) << r.out;
}

TEST_F(Clients, AScriptOnStandardInputStaysConnected) {
  sPipe in, out, err;
  Session s({bin("interp"), "--timeout", "10"}, "/tmp", Stdio{in.r, out.w, err.w});
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  std::string answers;
  auto say = [&](const std::string& line) {
    ASSERT_EQ(write(in.w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto expectAnswer = [&](const std::string& a) {
    EXPECT_TRUE(readUntil(
        out.r, answers, [&](const std::string& d) { return d.find(a) != std::string::npos; },
        10000ms))
        << answers;
  };

  // A relative path is taken from interp's working directory (/tmp).
  say("# a comment, then a blank line\n\nadd-file app.log\n");
  expectAnswer(answers::FILE_ADDED);
  const std::string quoted = "a \"q\" \\ b";
  say("add-string " + LOG + " \"a \\\"q\\\" \\\\ b\"\n");
  expectAnswer(answers::STRING_ADDED);
  appendUntilWatched(quoted);

  // While it is connected the watcher writes to the printer FIFO.
  appendFile(LOG, "x a \"q\" \\ b y\n");
  ++lines;
  EXPECT_TRUE(printer->shows(matchLine(LOG, lines, quoted))) << printer->text;
  EXPECT_EQ(slurp(FILE_PRINTER).find("a \"q\""), std::string::npos);

  say("status\n");
  expectAnswer("STRINGS: \"a \\\"q\\\" \\\\ b\"\n\n");
  say("frobnicate " + LOG + "\n");  // reported, and the session goes on
  say("add-file \"" + LOG + "\n");
  say("report " + LOG + " \"a \\\"q\\\" \\\\ b\"\n");
  expectAnswer(answers::REPORTED);
  EXPECT_TRUE(printer->shows(reportHeader(quoted, LOG))) << printer->text;
  pid_t watcher = watcherPidFrom(answers);
  ASSERT_GT(watcher, 0);
  EXPECT_EQ(outputOf(watcher), PIPE_PRINTER);

  // End of input ends the session; its status is the highest of its
  // lines (two usage errors).
  in.closeWrite();
  int st;
  ASSERT_TRUE(s.wait(&st, 10000ms));
  EXPECT_EQ(exitStatus(st), 2);
  std::string errors;
  readUntil(
      err.r, errors, [](const std::string&) { return false; }, 1000ms);
  EXPECT_NE(errors.find("linha 6: comando desconhecido \"frobnicate\""), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("linha 7: aspas por fechar"), std::string::npos) << errors;

  // The interpreter gone, the watcher writes to the fallback file, which
  // the printer follows.
  ASSERT_TRUE(waitFor([&] { return outputOf(watcher) == FILE_PRINTER; }, 10000ms));
  appendFile(LOG, "z a \"q\" \\ b\n");
  ++lines;
  EXPECT_TRUE(printer->shows(matchLine(LOG, lines, quoted))) << printer->text;
  EXPECT_EQ(slurp(FILE_PRINTER), matchLine(LOG, lines, quoted));

  sRun r = interp({"shutdown"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(overseer.wait(&st, 5000ms));
}

// Whether interp was built with GNU readline (its line editing and
// completion): its binary then needs the library.
bool readlineBuilt() {
  std::string cache = slurp(binDir() + "/CMakeCache.txt");
  return cache.find("READLINE_LIBRARY:FILEPATH=/") != std::string::npos;
}

// A pseudo-terminal: the master end for the test, the slave for a program.
struct sPty {
  int master = -1, slave = -1;
  sPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~sPty() {
    if (master != -1) close(master);
    if (slave != -1) close(slave);
  }
  void type(const std::string& keys) const { (void)!write(master, keys.data(), keys.size()); }
};

TEST_F(Clients, InteractiveAtATerminal) {
  sPty t;
  ASSERT_NE(t.slave, -1);
  // The terminal as interp's controlling terminal, so that Ctrl-C typed on
  // it is a SIGINT, as at a real one.
  Session s({"/usr/bin/setsid", "--ctty", "--wait", bin("interp")}, binDir(),
            Stdio{t.slave, t.slave, t.slave});
  close(t.slave);
  t.slave = -1;
  std::string screen;
  auto shows = [&](const std::string& what, size_t times = 1) {
    return readUntil(
        t.master, screen, [&](const std::string& d) { return count(d, what) >= times; }, 10000ms);
  };
  ASSERT_TRUE(shows("interp> ")) << screen;
  t.type("help\n");
  EXPECT_TRUE(shows("exemplo: add-string /var/log/app.log \"erro grave\"")) << screen;
  ASSERT_TRUE(shows("interp> ", 2)) << screen;
  // Ctrl-C drops the line being typed and the session goes on.
  t.type("add-fi");
  ASSERT_TRUE(shows("interp> add-fi")) << screen;
  t.type("\x03");
  ASSERT_TRUE(shows("interp> ", 3)) << screen;
  t.type("add-file " + LOG + "\n");
  EXPECT_TRUE(shows(shown(answers::FILE_ADDED))) << screen;
  EXPECT_EQ(screen.find("comando desconhecido"), std::string::npos) << screen;
  // The same file by another name is the same watched path.
  t.type("add-file /tmp/../tmp/./app.log\n");
  EXPECT_TRUE(shows(shown(answers::FILE_ALREADY))) << screen;
  // Tab completes a command name (with readline).
  if (readlineBuilt()) {
    t.type("sta\t\n");
    EXPECT_TRUE(shows("FILEPATH: " + LOG)) << screen;
  }
  t.type("remove-string " + LOG + " x y\n");  // an error is reported; the session goes on
  EXPECT_TRUE(shows("entre aspas")) << screen;
  t.type("status\n");
  EXPECT_TRUE(shows("FILEPATH: " + LOG)) << screen;
  t.type("quit\n");
  int st;
  ASSERT_TRUE(s.wait(&st, 10000ms));
  EXPECT_EQ(exitStatus(st), 0);
  // quit leaves the system running.
  sRun r = interp({"status"});
  EXPECT_NE(r.out.find("FILEPATH: " + LOG), std::string::npos) << r.out;
}

// Bytes waiting in PIPE_FROM_INT: requests the overseer has not read.
int unreadRequestBytes() {
  int fd = openOrCreateFifo(PIPE_FROM_INT, O_RDONLY | O_NONBLOCK);
  if (fd == -1) return -1;
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) == -1) n = -1;
  close(fd);
  return n;
}

// Stops pid and waits until it is stopped (a SIGSTOP takes effect when the
// process next runs, not when kill returns).
bool stopProcess(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  return waitFor(
      [pid] {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
      },
      10000ms);
}

// Ctrl-C while the overseer has not yet served a request: the reply it
// still owes is taken and dropped before the next request, so every later
// command gets its own reply, once.
TEST_F(Clients, CtrlCDuringARequestKeepsTheConnectionInStep) {
  sPty t;
  ASSERT_NE(t.slave, -1);
  Session s({"/usr/bin/setsid", "--ctty", "--wait", bin("interp")}, binDir(),
            Stdio{t.slave, t.slave, t.slave});
  close(t.slave);
  t.slave = -1;
  std::string screen;
  auto shows = [&](const std::string& what, size_t times = 1) {
    return readUntil(
        t.master, screen, [&](const std::string& d) { return count(d, what) >= times; }, 10000ms);
  };
  const std::string none = shown(answers::EMPTY_LISTING);
  ASSERT_TRUE(shows("interp> ")) << screen;
  t.type("status\n");
  ASSERT_TRUE(shows(none)) << screen;
  ASSERT_TRUE(shows("interp> ", 2)) << screen;

  ASSERT_TRUE(stopProcess(overseer.pid()));
  t.type("status\n");
  ASSERT_TRUE(waitFor([] { return unreadRequestBytes() == 1; }, 10000ms));
  t.type("\x03");
  ASSERT_TRUE(shows("interrompido")) << screen;
  ASSERT_TRUE(shows("interp> ", 3)) << screen;
  ASSERT_EQ(kill(overseer.pid(), SIGCONT), 0);

  // The abandoned listing is not shown; this one is, once.
  t.type("status\n");
  ASSERT_TRUE(shows("interp> ", 4)) << screen;
  t.type("add-file " + LOG + "\n");
  ASSERT_TRUE(shows(shown(answers::FILE_ADDED))) << screen;
  ASSERT_TRUE(shows("interp> ", 5)) << screen;
  t.type("status\n");
  ASSERT_TRUE(shows("FILEPATH: " + LOG)) << screen;
  ASSERT_TRUE(shows("interp> ", 6)) << screen;
  // The same with an answer owed.
  ASSERT_TRUE(stopProcess(overseer.pid()));
  t.type("add-string " + LOG + " erro\n");
  ASSERT_TRUE(waitFor([] { return unreadRequestBytes() > 0; }, 10000ms));
  t.type("\x03");
  ASSERT_TRUE(shows("interrompido", 2)) << screen;
  ASSERT_TRUE(shows("interp> ", 7)) << screen;
  t.type("remove-file /tmp/nao-existe\n");
  ASSERT_EQ(kill(overseer.pid(), SIGCONT), 0);
  ASSERT_TRUE(shows(shown(answers::NO_FILE))) << screen;
  ASSERT_TRUE(shows("interp> ", 8)) << screen;
  t.type("status\n");
  ASSERT_TRUE(shows("STRINGS: \"erro\"")) << screen;
  ASSERT_TRUE(shows("interp> ", 9)) << screen;
  t.type("quit\n");
  int st;
  ASSERT_TRUE(s.wait(&st, 10000ms));
  EXPECT_EQ(count(screen, none), 2u) << screen;
  EXPECT_EQ(count(screen, "FILEPATH: " + LOG), 2u) << screen;
  EXPECT_EQ(count(screen, shown(answers::STRING_ADDED)), 0u) << screen;
  EXPECT_EQ(count(screen, shown(answers::FILE_ADDED)), 1u) << screen;
}

TEST_F(Clients, AScriptEndsWhenTheOverseerGoesAway) {
  sPipe in, out, err;
  Session s({bin("interp")}, binDir(), Stdio{in.r, out.w, err.w});
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  std::string answers;
  const std::string first = "status\n";
  ASSERT_EQ(write(in.w, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(readUntil(
      out.r, answers, [](const std::string& d) { return d.find("Não estão") != std::string::npos; },
      10000ms));
  overseer.killGroup(SIGKILL);
  int st;
  ASSERT_TRUE(overseer.wait(&st, 5000ms));
  const std::string second = "status\nstatus\n";
  ASSERT_EQ(write(in.w, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ASSERT_TRUE(s.wait(&st, 10000ms)) << "interp hangs with its overseer gone";
  EXPECT_EQ(exitStatus(st), 3);
  std::string errors;
  readUntil(
      err.r, errors, [](const std::string&) { return false; }, 1000ms);
  EXPECT_NE(errors.find("o overseer terminou"), std::string::npos) << errors;
}

// A stand-in for a running overseer, served by hand: it holds the
// overseer's lock, as a running one does, and its ends of the interpreter
// FIFOs; it lets go of them, or puts fresh ones in place, as the test
// says.  Every wait is bounded.
class StandInOverseer {
 public:
  StandInOverseer() : lock_(lockFixedFile(OVERSEER_LOCK)) { listen(); }
  ~StandInOverseer() { end(); }
  bool ready() const { return lock_ != -1 && req_ != -1; }
  // Opens the request FIFO for reading, without waiting: interp connects
  // to it once it is open.
  void listen() { req_ = openOrCreateFifo(PIPE_FROM_INT, O_RDONLY | O_NONBLOCK); }
  // Bytes of requests waiting in it, unread.
  int queued() const {
    int n = 0;
    return ioctl(req_, FIONREAD, &n) == -1 ? -1 : n;
  }
  bool waitQueued(size_t n) {
    return waitFor([&] { return queued() >= static_cast<int>(n); }, 5000ms);
  }
  // Reads n bytes of requests.
  std::string take(size_t n) {
    std::string got;
    readUntil(
        req_, got, [&](const std::string& d) { return d.size() >= n; }, 5000ms);
    return got;
  }
  // Writes text on fifo (PIPE_TO_INT, PIPE_STATUS) once interp reads it;
  // then lets go of it.
  static bool reply(const char* fifo, const std::string& text) {
    int fd = -1;
    if (!waitFor([&] { return (fd = openOrCreateFifo(fifo, O_WRONLY | O_NONBLOCK)) != -1; },
                 5000ms))
      return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  }
  // Lets go of the request FIFO, as the overseer does to reconnect; with
  // fresh, puts fresh interpreter FIFOs in place, as it does to drop a
  // client.
  void letGo(bool fresh) {
    if (req_ != -1) close(req_);
    req_ = -1;
    if (fresh)
      for (const char* f : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS}) replaceFifo(f);
  }
  // Ends, as an overseer ends: its lock and its FIFOs go.
  void end() {
    if (lock_ != -1) close(lock_);
    lock_ = -1;
    letGo(false);
  }

 private:
  int lock_ = -1;
  int req_ = -1;
};

// An overseer that reads the request and goes away before it answers.
TEST(ClientsAlone, AnOverseerGoneBeforeItsAnswerEndsTheWait) {
  StandInOverseer ov;
  ASSERT_TRUE(ov.ready());
  sPipe err;
  Session s({bin("interp"), "add-file", LOG}, binDir(), Stdio{-1, -1, err.w});
  err.closeWrite();
  std::string req = encode(codes::ADD_FILE, {LOG});
  EXPECT_EQ(ov.take(req.size()), req);
  ov.end();
  int st;
  ASSERT_TRUE(s.wait(&st, 5000ms));
  EXPECT_EQ(exitStatus(st), 3);
  std::string errors;
  readUntil(
      err.r, errors, [](const std::string&) { return false; }, 1000ms);
  EXPECT_NE(errors.find("o overseer terminou sem responder"), std::string::npos) << errors;
}

// A running overseer lets go of interp's FIFOs without a reply, the same
// ones (to reconnect) or putting fresh ones in place (to drop a client),
// before or after it has read the request.  interp never says it ended; it
// sends the request again, once, on the fresh FIFOs only when it is still
// in the old request FIFO, unread, and waits when the same FIFOs come
// back: no request ever reaches the overseer twice.
TEST(ClientsAlone, ARunningOverseerThatLetsGoOfTheFifosIsNeverTakenForEnded) {
  const std::string request = encode(codes::ADD_FILE, {LOG});
  const std::string answer = answers::FILE_ADDED;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(StandInOverseer&, const std::string& req)> serve;
    int status;
    std::string out, err;
  } cases[] = {
      {"fresh FIFOs before it read the request: sent again, answered",
       {"add-file", LOG},
       [&](StandInOverseer& ov, const std::string& req) {
         ASSERT_TRUE(ov.waitQueued(req.size()));
         ov.letGo(true);
         ov.listen();
         ASSERT_EQ(ov.take(req.size()), req);
         ASSERT_TRUE(StandInOverseer::reply(PIPE_TO_INT, answer + '\0'));
       },
       0,
       answer,
       ""},
      {"fresh FIFOs before it read a status: sent again, listed",
       {"status"},
       [&](StandInOverseer& ov, const std::string& req) {
         ASSERT_TRUE(ov.waitQueued(req.size()));
         ov.letGo(true);
         ov.listen();
         ASSERT_EQ(ov.take(req.size()), req);
         ASSERT_TRUE(StandInOverseer::reply(PIPE_STATUS, answers::EMPTY_LISTING));
       },
       0,
       answers::EMPTY_LISTING,
       ""},
      {"fresh FIFOs before it read a shutdown: sent again, performed",
       {"shutdown"},
       [&](StandInOverseer& ov, const std::string& req) {
         ASSERT_TRUE(ov.waitQueued(req.size()));
         ov.letGo(true);
         ov.listen();
         ASSERT_EQ(ov.take(req.size()), req);
         ov.end();
       },
       0,
       "O sistema foi encerrado.\n",
       ""},
      {"fresh FIFOs after it read the request: not sent again",
       {"add-file", LOG},
       [&](StandInOverseer& ov, const std::string& req) {
         ASSERT_EQ(ov.take(req.size()), req);
         ov.letGo(true);
         ov.listen();
       },
       3,
       "",
       "o overseer continua a correr mas fechou a ligação sem responder"},
      {"fresh FIFOs twice before it read the request: sent again once",
       {"add-file", LOG},
       [&](StandInOverseer& ov, const std::string& req) {
         ASSERT_TRUE(ov.waitQueued(req.size()));
         ov.letGo(true);
         ov.listen();
         ASSERT_TRUE(ov.waitQueued(req.size()));
         ov.letGo(true);
         ov.listen();
       },
       3,
       "",
       "o pedido não foi feito"},
      {"the same FIFOs again after 1 s: the request waited there, answered",
       {"add-file", LOG},
       [&](StandInOverseer& ov, const std::string& req) {
         ASSERT_TRUE(ov.waitQueued(req.size()));
         ov.letGo(false);
         std::this_thread::sleep_for(1000ms);  // longer than interp's look at the lock
         ov.listen();
         ASSERT_EQ(ov.take(req.size()), req);
         ASSERT_TRUE(StandInOverseer::reply(PIPE_TO_INT, answer + '\0'));
       },
       0,
       answer,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInOverseer ov;
    ASSERT_TRUE(ov.ready());
    std::vector<std::string> argv{bin("interp"), "--timeout", "20"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    sPipe out, err;
    Session s(argv, binDir(), Stdio{-1, out.w, err.w});
    out.closeWrite();
    err.closeWrite();
    std::string req = c.args[0] == "status"     ? encode(codes::STATUS)
                      : c.args[0] == "shutdown" ? encode(codes::SHUTDOWN)
                                                : request;
    c.serve(ov, req);
    int st;
    ASSERT_TRUE(s.wait(&st, 10000ms));
    std::string got, errors;
    auto never = [](const std::string&) { return false; };
    readUntil(out.r, got, never, 1000ms);
    readUntil(err.r, errors, never, 1000ms);
    EXPECT_EQ(exitStatus(st), c.status) << errors;
    EXPECT_EQ(got, c.out);
    if (!c.err.empty()) {
      EXPECT_NE(errors.find(c.err), std::string::npos) << errors;
    }
    EXPECT_EQ(errors.find("terminou"), std::string::npos) << errors;
    // Nothing more came than what was taken: never a request twice.
    if (ov.ready()) {
      EXPECT_EQ(ov.queued(), 0);
    }
  }
}

// A script's second request meets the overseer's end of the request FIFO
// closed on a connection it has served (it is reconnecting, and holds its
// lock): nothing of the request went in, so interp connects again and
// sends it, and both requests are answered.
TEST(ClientsAlone, AScriptGoesOnWhileItsOverseerReconnects) {
  StandInOverseer ov;
  ASSERT_TRUE(ov.ready());
  sPipe in, out, err;
  Session s({bin("interp"), "--timeout", "20"}, binDir(), Stdio{in.r, out.w, err.w});
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  const std::string other = "/tmp/other.log";
  const std::string script = "add-file " + LOG + "\nadd-file " + other + "\n";
  ASSERT_EQ(write(in.w, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  in.closeWrite();
  std::string first = encode(codes::ADD_FILE, {LOG}), second = encode(codes::ADD_FILE, {other});
  ASSERT_EQ(ov.take(first.size()), first);
  ov.letGo(false);
  ASSERT_TRUE(StandInOverseer::reply(PIPE_TO_INT, answers::FILE_ADDED + '\0'));
  // Its write found no reader: it has let go of the FIFO to connect again.
  ASSERT_TRUE(waitFor([&] { return !holds(s.pid(), PIPE_FROM_INT); }, 5000ms));
  ov.listen();
  ASSERT_EQ(ov.take(second.size()), second);
  ASSERT_TRUE(StandInOverseer::reply(PIPE_TO_INT, answers::FILE_ADDED + '\0'));
  int st;
  ASSERT_TRUE(s.wait(&st, 10000ms));
  std::string got, errors;
  auto never = [](const std::string&) { return false; };
  readUntil(out.r, got, never, 1000ms);
  readUntil(err.r, errors, never, 1000ms);
  EXPECT_EQ(exitStatus(st), 0) << errors;
  EXPECT_EQ(got, answers::FILE_ADDED + answers::FILE_ADDED);
  EXPECT_EQ(ov.queued(), 0);
}

// After a shutdown the FIFOs stay: without an overseer holding its lock
// interp says so at once, whatever is left in /tmp, and creates nothing.
TEST(ClientsAlone, WithoutARunningOverseerInterpSaysSoAtOnce) {
  for (bool leftovers : {false, true}) {
    SCOPED_TRACE(leftovers ? "FIFOs and lock file left behind" : "nothing in /tmp");
    if (leftovers) {
      for (const char* f : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS}) mkfifo(f, 0600);
      close(lockFixedFile(OVERSEER_LOCK));
    }
    for (const char* mode : {"status", ""}) {
      SCOPED_TRACE(*mode != 0 ? "one-shot" : "script");
      std::vector<std::string> argv{bin("interp")};
      if (*mode != 0) argv.emplace_back(mode);
      sRun r = runToEnd(argv, "status\n", 5000ms);
      ASSERT_TRUE(r.ended);
      EXPECT_EQ(r.status, 3);
      EXPECT_NE(r.err.find("nenhum overseer está a correr"), std::string::npos) << r.err;
    }
    struct stat sb;
    EXPECT_EQ(lstat(OVERSEER_LOCK, &sb) == 0, leftovers) << "the lock file was created";
    EXPECT_EQ(lstat(PIPE_FROM_INT, &sb) == 0, leftovers) << "a FIFO was created";
  }

  // --wait=S gives up after S seconds; --wait is ended by Ctrl-C.
  sRun r = runToEnd({bin("interp"), "--wait=0.3", "status"}, "", 5000ms);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("nenhum overseer arrancou em 0.3 s"), std::string::npos) << r.err;
  sPipe err;
  Session s({bin("interp"), "--wait", "status"}, binDir(), Stdio{-1, -1, err.w});
  err.closeWrite();
  std::string said;
  ASSERT_TRUE(readUntil(
      err.r, said, [](const std::string& d) { return d.find("arranque") != std::string::npos; },
      5000ms));
  kill(s.pid(), SIGINT);
  int st;
  ASSERT_TRUE(s.wait(&st, 5000ms));
  EXPECT_EQ(exitStatus(st), 130);
}

// --wait: the request goes to the overseer that starts while interp waits.
TEST(ClientsAlone, InterpWaitsForAnOverseerToStart) {
  sPipe out, err;
  Session s({bin("interp"), "--wait=30", "status"}, binDir(), Stdio{-1, out.w, err.w});
  out.closeWrite();
  err.closeWrite();
  std::string said;
  ASSERT_TRUE(readUntil(
      err.r, said, [](const std::string& d) { return d.find("arranque") != std::string::npos; },
      5000ms));
  Session overseer({bin("overseer")}, binDir());
  std::string listing;
  readUntil(
      out.r, listing, [](const std::string& d) { return d.find('\n') != std::string::npos; },
      20000ms);
  EXPECT_EQ(listing, answers::EMPTY_LISTING);
  int st;
  ASSERT_TRUE(s.wait(&st, 20000ms));
  EXPECT_EQ(exitStatus(st), 0);
}

TEST(ClientsAlone, WithoutAnOverseerInterpGivesUpOrIsInterrupted) {
  // An overseer that holds its lock but does not answer.
  int lock = lockFixedFile(OVERSEER_LOCK);
  ASSERT_NE(lock, -1);
  // --timeout: status 3, after saying that it waits.
  sRun r = runToEnd({bin("interp"), "--timeout", "0.5", "status"});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("à espera do overseer"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nenhum overseer respondeu em 0.5 s"), std::string::npos) << r.err;

  // Ctrl-C while it waits: status 130.
  sPipe err;
  Session s({bin("interp"), "add-file", LOG}, binDir(), Stdio{-1, -1, err.w});
  err.closeWrite();
  std::string said;
  ASSERT_TRUE(readUntil(
      err.r, said, [](const std::string& d) { return d.find("à espera") != std::string::npos; },
      5000ms));
  kill(s.pid(), SIGINT);
  int st;
  ASSERT_TRUE(s.wait(&st, 5000ms));
  EXPECT_EQ(exitStatus(st), 130);

  // Usage errors come before any FIFO is touched.
  unlink(PIPE_FROM_INT);
  struct Case {
    std::vector<std::string> argv;
    const char* inMessage;
  } usage[] = {
      {{bin("interp"), "add-string", LOG, std::string(256, 'x')}, "2º argumento tem 256 bytes"},
      {{bin("interp"), "add-file"}, "add-file leva 1 argumento"},
      {{bin("interp"), "quit"}, "comando desconhecido"},
      {{bin("interp"), "--timeout", "zero", "status"}, "--timeout"},
      {{bin("interp"), "--verbose", "status"}, "opção desconhecida"},
      {{bin("interp"), "--wait=soon", "status"}, "--wait"},
  };
  for (const auto& c : usage) {
    r = runToEnd(c.argv);
    EXPECT_EQ(r.status, 2) << c.argv[1];
    EXPECT_NE(r.err.find(c.inMessage), std::string::npos) << r.err;
  }
  struct stat sb;
  EXPECT_EQ(lstat(PIPE_FROM_INT, &sb), -1);
  close(lock);
}

TEST(ClientsAlone, PrinterFollowsTheFifoAndTheFallbackFileEachLineOnce) {
  writeFile(FILE_PRINTER, "antes do printer\n");
  chmod(FILE_PRINTER, 0600);
  sPrinterWindow p;
  ASSERT_TRUE(printerListening());
  auto toFifo = [](const std::string& text) {
    int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  };
  toFifo("/v:     1 [a]\n");
  ASSERT_TRUE(p.shows("/v:     1 [a]\n"));
  appendFile(FILE_PRINTER, "/v:     2 [a]\n");
  ASSERT_TRUE(p.shows("/v:     2 [a]\n"));
  toFifo("/v:     3 [a]\n");  // the FIFO again, after its writer went
  ASSERT_TRUE(p.shows("/v:     3 [a]\n"));
  // An unfinished line waits for its end.
  appendFile(FILE_PRINTER, "/v:     4 ");
  p.settle(200ms);
  EXPECT_EQ(p.text.find("/v:     4"), std::string::npos);
  appendFile(FILE_PRINTER, "[a]\n");
  ASSERT_TRUE(p.shows("/v:     4 [a]\n"));
  // Truncated: read again from its start.
  writeFile(FILE_PRINTER, "/v:     5 [a]\n");
  ASSERT_TRUE(p.shows("/v:     5 [a]\n"));
  // Replaced: the new file from its start.
  writeFile("/tmp/new", "/v:     6 [a]\n");
  chmod("/tmp/new", 0600);
  ASSERT_EQ(rename("/tmp/new", FILE_PRINTER), 0);
  ASSERT_TRUE(p.shows("/v:     6 [a]\n"));
  appendFile(FILE_PRINTER, "/v:     7 [a]\n");
  ASSERT_TRUE(p.shows("/v:     7 [a]\n"));
  // Removed, then made anew.
  unlink(FILE_PRINTER);
  appendFile(FILE_PRINTER, "/v:     8 [a]\n");
  chmod(FILE_PRINTER, 0600);
  ASSERT_TRUE(p.shows("/v:     8 [a]\n"));

  p.s.killGroup(SIGTERM);
  int st;
  ASSERT_TRUE(p.s.wait(&st, 5000ms));
  EXPECT_EQ(exitStatus(st), 0);
  p.settle(100ms);
  // Plain text on a pipe, every line once, nothing from before the start.
  std::string want;
  for (int n = 1; n <= 8; ++n) want += "/v:     " + std::to_string(n) + " [a]\n";
  EXPECT_EQ(p.text, want);
}

// Writes text to the printer FIFO as a watcher would.
void toPrinterFifo(const std::string& text) {
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST(ClientsAlone, PrinterColoursMatchLinesAtATerminalThatWantsColour) {
  struct Case {
    const char *noColor, *term;  // null: unset
    bool colour;
  } cases[] = {
      {nullptr, "xterm", true},
      {"", "xterm", true},  // an empty NO_COLOR asks for nothing
      {"1", "xterm", false},
      {nullptr, "dumb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noColor ? c.noColor : "unset") + " " + c.term);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(master, -1);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(slave, -1);
    if (c.noColor)
      setenv("NO_COLOR", c.noColor, 1);
    else
      unsetenv("NO_COLOR");
    setenv("TERM", c.term, 1);
    Session s({bin("printer")}, binDir(), Stdio{-1, slave, slave});
    close(slave);
    ASSERT_TRUE(printerListening());
    toPrinterFifo("/var/log/x:    11 [erro]\n");
    std::string seen;
    EXPECT_TRUE(readUntil(
        master, seen,
        [](const std::string& d) {
          return d.find("[erro]") != std::string::npos && d.find('\n') != std::string::npos;
        },
        5000ms));
    if (c.colour) {
      EXPECT_NE(seen.find("\033[36m/var/log/x\033[0m"), std::string::npos) << seen;
      EXPECT_NE(seen.find("\033[33m11\033[0m"), std::string::npos) << seen;
      EXPECT_NE(seen.find("\033[1;31m[erro]\033[0m"), std::string::npos) << seen;
    } else {
      EXPECT_NE(seen.find("/var/log/x:    11 [erro]\r\n"), std::string::npos) << seen;
      EXPECT_EQ(seen.find('\033'), std::string::npos) << seen;
    }
    s.killGroup(SIGTERM);
    int st;
    EXPECT_TRUE(s.wait(&st, 5000ms));
    close(master);
  }
  unsetenv("NO_COLOR");
}

// What was written to the fallback file while no printer window was open
// comes first with -n; --json records parse back field by field; --time
// stamps each line.
TEST(ClientsAlone, PrinterShowsTheBacklogAsJsonOrWithTheTime) {
  std::string backlog;
  for (int n = 1; n <= 5; ++n)
    backlog += "/v:     " + std::to_string(n) + " [a] linha " + std::to_string(n) + "\n";
  writeFile(FILE_PRINTER, backlog);
  chmod(FILE_PRINTER, 0600);
  {
    sPrinterWindow p({"-n", "3", "--json"});
    ASSERT_TRUE(printerListening());
    toPrinterFifo("/v:     6 [a] tab\\there\n");
    ASSERT_TRUE(p.shows("\n", 4)) << p.text;
    p.settle(100ms);
    std::vector<std::string> records;
    for (size_t from = 0, nl; (nl = p.text.find('\n', from)) != std::string::npos; from = nl + 1)
      records.push_back(p.text.substr(from, nl - from));
    ASSERT_EQ(records.size(), 4u) << p.text;
    for (int i = 0; i < 4; ++i) {
      auto j = parseJson(records[static_cast<size_t>(i)]);
      ASSERT_TRUE(j) << records[static_cast<size_t>(i)];
      EXPECT_EQ((*j)["type"].text, "match");
      EXPECT_EQ((*j)["path"].text, "/v");
      EXPECT_EQ((*j)["line"].number, i + 3);
      EXPECT_EQ((*j)["string"].text, "a");
      EXPECT_EQ((*j)["text"].text, i < 3 ? "linha " + std::to_string(i + 3) : "tab\there");
      EXPECT_EQ((*j)["time"].text.size(), std::string("2026-12-24T22:10:03.042+00:00").size());
    }
  }
  {
    sPrinterWindow p({"--time", "-n2"});
    ASSERT_TRUE(printerListening());
    ASSERT_TRUE(p.shows("\n", 2)) << p.text;
    p.settle(100ms);
    std::vector<std::string> lines;
    for (size_t from = 0, nl; (nl = p.text.find('\n', from)) != std::string::npos; from = nl + 1)
      lines.push_back(p.text.substr(from, nl - from));
    ASSERT_EQ(lines.size(), 2u) << p.text;
    for (int i = 0; i < 2; ++i) {
      const std::string& l = lines[static_cast<size_t>(i)];
      // "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM " and the line.
      ASSERT_GT(l.size(), 30u) << l;
      EXPECT_EQ(l.substr(30),
                "/v:     " + std::to_string(i + 4) + " [a] linha " + std::to_string(i + 4));
      EXPECT_EQ(l[4], '-');
      EXPECT_EQ(l[10], 'T');
      EXPECT_EQ(l[19], '.');
      EXPECT_TRUE(l[23] == '+' || l[23] == '-') << l;
      EXPECT_EQ(l[29], ' ');
    }
  }
  sRun bad = runToEnd({bin("printer"), "-n", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("-n precisa de um número"), std::string::npos) << bad.err;
}

// In English (C.UTF-8 without LANGUAGE, as on a fresh machine, or
// LANGUAGE=en) interp shows each answer and the listing's texts in English,
// its exit status as ever; --raw, or LANGUAGE=pt, shows them as the
// overseer sent them.
TEST_F(Clients, AnswersInTheUsersLanguageOrRaw) {
  auto in = [](const char* language, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LANGUAGE", "LC_ALL=C.UTF-8"};
    if (language != nullptr) argv.push_back(std::string("LANGUAGE=") + language);
    argv.insert(argv.end(), {bin("interp"), "--timeout", "10"});
    argv.insert(argv.end(), args.begin(), args.end());
    return runToEnd(argv);
  };
  struct Case {
    const char* language;
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {nullptr, {"add-file", LOG}, "The file is now being watched.\n", 0},
      {"en", {"add-file", LOG}, "The file was already being watched.\n", 0},
      {nullptr, {"--raw", "add-file", LOG}, answers::FILE_ALREADY, 0},
      {"pt", {"add-file", LOG}, answers::FILE_ALREADY, 0},
      {nullptr, {"remove-file", "/tmp/nada"}, "The file does not exist.\n", 1},
      {nullptr, {"remove-string", LOG, "x"}, "The string was not watched in that process.\n", 1},
      {"pt_PT", {"remove-file", "/tmp/nada"}, answers::NO_FILE, 1},
  };
  for (const auto& c : cases) {
    sRun r = in(c.language, c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << (c.language ? c.language : "");
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  sRun r = in(nullptr, {"status"});
  EXPECT_NE(r.out.find("STRINGS: No strings are being watched.\n"), std::string::npos) << r.out;
  r = in(nullptr, {"--raw", "status"});
  EXPECT_NE(r.out.find(std::string("STRINGS: ") + answers::LISTING_NO_STRINGS), std::string::npos)
      << r.out;
  ASSERT_EQ(in(nullptr, {"remove-file", LOG}).status, 0);
  EXPECT_EQ(in(nullptr, {"status"}).out, "No files are being watched.\n");
  EXPECT_EQ(in(nullptr, {"--raw", "status"}).out, answers::EMPTY_LISTING);
  // Its own messages too.
  r = in(nullptr, {"add-file"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "interp: add-file takes 1 argument, not 0; usage: add-file [--wait] PATH\n");
}

// interp's own messages, each said as one sentence: in English where no
// language is asked for (C.UTF-8), as the system has them with
// LANGUAGE=pt.  A command line refused, the lines of a script refused, an
// argument too long, an instance directory refused; and the refusal of an
// expression, whose reason is the watcher's.
TEST_F(Clients, ItsOwnMessagesInTheUsersLanguage) {
  ASSERT_EQ(interp({"add-file", LOG}).status, 0);
  ASSERT_EQ(mkdir("/tmp/open", 0700), 0);
  chmod("/tmp/open", 0777);
  const std::string longArg(300, 'x');
  const std::string script = "add-file \"x\nremove-file a\\q\n";
  const std::string badUtf8 =
      "a\xff"
      "b";
  struct Case {
    const char* language;  // nullptr: none asked for
    std::string env;       // one more entry of the environment ("" none)
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
  } cases[] = {
      {nullptr,
       "",
       {"add-string", "-r", LOG, badUtf8},
       "",
       "The regular expression does not compile, at position 1: it is not valid UTF-8.\n",
       "",
       1},
      {"pt",
       "",
       {"add-string", "-r", LOG, badUtf8},
       "",
       answers::PATTERN_INVALID + ", na posição 1: não é UTF-8 válido.\n",
       "",
       1},
      {nullptr,
       "",
       {"remove-string", LOG, longArg},
       "",
       "",
       "interp: remove-string: argument 2 has 300 bytes; the most is 255 (nothing was sent)\n",
       2},
      {"pt",
       "",
       {"remove-string", LOG, longArg},
       "",
       "",
       "interp: remove-string: o 2º argumento tem 300 bytes; o máximo é 255 (nada foi enviado)\n",
       2},
      {nullptr,
       "",
       {"status", "x"},
       "",
       "",
       "interp: status takes no argument, not 1; usage: status\n",
       2},
      {nullptr,
       "",
       {},
       script,
       "",
       "interp: line 1: unclosed quotes: the closing \" is missing\n"
       "interp: line 2: unknown escape sequence \\q (the valid ones are \\n, \\t, \\\\ and "
       "\\\")\n",
       2},
      {"pt",
       "",
       {},
       script,
       "",
       "interp: linha 1: aspas por fechar: falta o \" final\n"
       "interp: linha 2: sequência de escape desconhecida \\q (as válidas são \\n, \\t, \\\\ e "
       "\\\")\n",
       2},
      {nullptr,
       "VIGILOG_DIR=/tmp/open",
       {"status"},
       "",
       "",
       "interp: VIGILOG_DIR /tmp/open: other users can write to the directory\n",
       3},
      {"pt",
       "VIGILOG_DIR=/tmp/open",
       {"status"},
       "",
       "",
       "interp: VIGILOG_DIR /tmp/open: outros utilizadores podem escrever no diretório\n",
       3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LANGUAGE", "LC_ALL=C.UTF-8"};
    if (c.language != nullptr) argv.push_back(std::string("LANGUAGE=") + c.language);
    if (!c.env.empty()) argv.push_back(c.env);
    argv.insert(argv.end(), {bin("interp"), "--timeout", "10"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    sRun r = runToEnd(argv, c.input);
    SCOPED_TRACE((c.language ? c.language : "-") + std::string(" ") +
                 (c.args.empty() ? c.input : c.args[0]));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// A report block in the fallback file, shown by -n: its header and its "no
// occurrence" line in English, the match lines and the quoted string and
// path as they are; as written with --raw, and in --json.
TEST(ClientsAlone, PrinterShowsReportsInTheUsersLanguage) {
  const std::string block =
      "\nOcorrências nos últimos 60 segundos da string \"erro\"\nno ficheiro \"/v\":\n\n"
      "/v:     3 [erro] erro grave\n"
      "\nOcorrências nos últimos 60 segundos da string \"nada\"\nno ficheiro \"/v\":\n\n"
      "Não houve ocorrências.\n";
  writeFile(FILE_PRINTER, block);
  chmod(FILE_PRINTER, 0600);
  const std::string english =
      "\nOccurrences in the last 60 seconds of the string \"erro\"\nin the file \"/v\":\n\n"
      "/v:     3 [erro] erro grave\n"
      "\nOccurrences in the last 60 seconds of the string \"nada\"\nin the file \"/v\":\n\n"
      "There were no occurrences.\n";
  struct Case {
    std::vector<std::string> options;
    std::string shown;
  } cases[] = {
      {{}, english},
      {{"--raw"}, block},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LANGUAGE", "LC_ALL=C.UTF-8",
                                  bin("printer"), "-n", "20"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    sPipe out;
    Session s(argv, binDir(), Stdio{-1, out.w, out.w});
    out.closeWrite();
    std::string text;
    readUntil(
        out.r, text, [&](const std::string& t) { return t.size() >= c.shown.size(); }, 10000ms);
    readUntil(
        out.r, text, [](const std::string&) { return false; }, 100ms);
    EXPECT_EQ(text, c.shown) << (c.options.empty() ? "" : c.options[0]);
  }
}

// The fallback file set aside at its limit (NAME.1) holds the lines before
// the ones in the file: -n reads on into it when the file has fewer than
// asked for, oldest first, and not when it has enough.
TEST(ClientsAlone, PrinterBacklogReadsOnIntoTheFileSetAside) {
  auto lines = [](int from, int to) {
    std::string t;
    for (int n = from; n <= to; ++n) t += "/v: " + std::to_string(n) + " [a]\n";
    return t;
  };
  std::string older = std::string(FILE_PRINTER) + ".1";
  writeFile(older, lines(1, 6));
  chmod(older.c_str(), 0600);
  writeFile(FILE_PRINTER, lines(7, 9));
  chmod(FILE_PRINTER, 0600);
  struct Case {
    const char* n;
    std::string shown;
  } cases[] = {
      {"5", lines(5, 9)},   // two from NAME.1, then the file's three
      {"20", lines(1, 9)},  // all there is
      {"3", lines(7, 9)},   // the file alone
      {"2", lines(8, 9)},
  };
  for (const auto& c : cases) {
    sPrinterWindow p({"-n", c.n});
    ASSERT_TRUE(printerListening());
    EXPECT_TRUE(p.waitFor([&](const std::string& t) { return t.size() >= c.shown.size(); }))
        << c.n << ": " << p.text;
    p.settle(100ms);
    EXPECT_EQ(p.text, c.shown) << "-n " << c.n;
  }
  // Without the file, NAME.1 alone.
  unlink(FILE_PRINTER);
  sPrinterWindow p({"-n", "2"});
  ASSERT_TRUE(printerListening());
  EXPECT_TRUE(p.shows(lines(5, 6))) << p.text;
  unlink(older.c_str());
}

// A path goes raw into every match line and into its status entry, so one
// that holds a line feed would make the printer read lines of another
// file.  add-file refuses a path with a control byte, and report a text
// with a line feed: interp shows the answer and ends with status 1, and
// nothing forged reaches the printer or the listing.
TEST(ClientsAlone, APathWithAControlByteIsRefusedAndForgesNothing) {
  unlink(FILE_PRINTER);
  sPrinterWindow printer({"--json"});
  ASSERT_TRUE(printerListening());
  Session overseer({bin("overseer")});
  ASSERT_TRUE(waitFor([] { return fixedLockHeld(OVERSEER_LOCK) == 1; }, 5000ms));
  // Real files.  The first one's match lines would read as a line of
  // /tmp/t/victim.log, which nobody writes to.
  for (const char* d : {"/tmp/t", "/tmp/t/a\n", "/tmp/t/a\n/tmp", "/tmp/t/a\n/tmp/t"})
    ASSERT_EQ(mkdir(d, 0700), 0) << d;
  const std::string forging = "/tmp/t/a\n/tmp/t/victim.log:     9 [erro]";
  const std::string victim = "/tmp/t/victim.log", plain = "/tmp/t/caf\xc3\xa9 \xc2\xa0.log";
  const std::vector<std::string> refused = {forging,
                                            "/tmp/t/tab\there.log",
                                            "/tmp/t/cr\rhere.log",
                                            "/tmp/t/esc\x1b[2J.log",
                                            "/tmp/t/del\x7f.log",
                                            "/tmp/t/\x01.log",
                                            "/tmp/t/ends-in-lf\n"};
  for (const auto& f : refused) writeFile(f, "");
  writeFile(victim, "");
  writeFile(plain, "");
  for (const auto& f : refused) {
    sRun r = interp({"add-file", f});
    EXPECT_EQ(r.status, 1) << f << ": " << r.err;
    EXPECT_EQ(r.out, answers::PATH_CONTROL) << f;
  }
  sRun r = interp({"add-string", forging, "erro"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, answers::FILE_NOT_WATCHED);
  // Every other path as before: UTF-8 and a no-break space included.
  r = interp({"add-file", plain});
  ASSERT_EQ(r.out, answers::FILE_ADDED) << r.err;
  r = interp({"add-string", plain, "erro"});
  ASSERT_EQ(r.out, answers::STRING_ADDED) << r.err;

  // A report's text goes raw into its block's header: one with a line feed
  // would make the printer read a block of the victim file.
  r = interp(
      {"report", plain, "q\"\nno ficheiro \"" + victim + "\":\n\n" + victim + ":     7 [q] "});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, answers::STRING_LINE_FEED);

  // The printer's records of the plain file's lines, and of anything else.
  size_t plainMatches = 0;
  std::vector<std::string> others;
  size_t read = 0;
  auto take = [&] {
    for (size_t nl; (nl = printer.text.find('\n', read)) != std::string::npos; read = nl + 1) {
      std::string rec = printer.text.substr(read, nl - read);
      auto j = parseJson(rec);
      if (j && (*j)["type"].text == "match" && (*j)["path"].text == plain)
        ++plainMatches;
      else
        others.push_back(rec);
    }
  };
  bool watched = false;
  for (int k = 0; k < 40 && !watched; ++k) {
    appendFile(forging, "erro " + std::to_string(k) + "\n");
    appendFile(plain, "erro " + std::to_string(k) + "\n");
    watched = printer.waitFor([&](const std::string& t) { return count(t, "\n") >= 1; }, 250ms);
  }
  ASSERT_TRUE(watched) << "the watcher reported none of the lines appended";
  // One more line each, once the plain file's watcher is seen to read:
  // its record comes, and still nothing else.
  take();
  size_t before = plainMatches;
  appendFile(forging, "erro\nerro\n");
  appendFile(plain, "erro final\n");
  ASSERT_TRUE(printer.waitFor(
      [&](const std::string&) {
        take();
        return plainMatches > before;
      },
      10000ms))
      << printer.text;
  printer.settle();
  take();
  EXPECT_EQ(others, std::vector<std::string>{}) << printer.text;
  EXPECT_EQ(printer.text.find("victim"), std::string::npos) << printer.text;

  r = interp({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "\n"), 4u) << r.out;
  EXPECT_NE(r.out.find("\nFILEPATH: " + plain + "\nSTRINGS: \"erro\"\n\n"), std::string::npos)
      << r.out;
}

// The recipe for shipping matches off the machine, as the README gives it
// for syslog: printer --json | logger -t vigilog --size 8192.  The
// syslog socket is the test's own, so nothing reaches the machine's log.
TEST(ClientsAlone, JsonRecordsGoToSyslogWholeThroughLogger) {
  if (access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "no logger here";
  const std::string sock = "/tmp/log.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(fd, -1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Session s(
      {"/bin/sh", "-c", bin("printer") + " --json | logger -t vigilog --size 8192 -u " + sock});
  ASSERT_TRUE(printerListening());
  const std::string text(2000, 'e');
  toPrinterFifo("/var/log/app.log:     7 [erro] " + text + "\n");
  std::string got;
  ASSERT_TRUE(readUntil(
      fd, got, [](const std::string& d) { return d.find('}') != std::string::npos; }, 10000ms));
  size_t at = got.find("vigilog: {");
  ASSERT_NE(at, std::string::npos) << got;
  auto j = parseJson(std::string_view(got).substr(at + 9));
  ASSERT_TRUE(j) << got;
  EXPECT_EQ((*j)["type"].text, "match");
  EXPECT_EQ((*j)["path"].text, "/var/log/app.log");
  EXPECT_EQ((*j)["line"].number, 7);
  EXPECT_EQ((*j)["string"].text, "erro");
  EXPECT_EQ((*j)["text"].text, text);
  close(fd);
}

// A system in an instance directory of its own (VIGILOG_DIR): its printer
// window, its overseer, and one-shot interps, all given the directory.
struct sInstance {
  std::string dir, log;
  std::unique_ptr<sPrinterWindow> printer;
  Session overseer;
  int lines = 0;

  sInstance(const std::string& d, const std::string& l) : dir(d), log(l) {
    writeFile(log, "");
    printer = std::make_unique<sPrinterWindow>(std::vector<std::string>{}, dir);
    EXPECT_TRUE(printerListening((dir + "/mon_pipe_printer").c_str()));
    overseer = Session(inInstance(dir, {bin("overseer")}));
    // interp talks only to an overseer that holds its lock.
    std::string lock = dir + "/mon_overseer.lock";
    EXPECT_TRUE(waitFor([&] { return fixedLockHeld(lock.c_str()) == 1; }, 5000ms));
  }
  sRun interp(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{bin("interp"), "--timeout", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runToEnd(inInstance(dir, argv));
  }
  // Watches log for s and appends lines with s until one is shown.
  bool watching(const std::string& s) {
    if (interp({"add-file", log}).status != 0 || interp({"add-string", log, s}).status != 0)
      return false;
    for (int k = 0; k < 40; ++k) {
      appendFile(log, s + " " + std::to_string(k) + "\n");
      ++lines;
      if (printer->shows(matchLine(log, lines, s), 1, 250ms)) return true;
    }
    return false;
  }
};

TEST(ClientsAlone, TwoInstancesSideBySideEachSeeOnlyTheirOwn) {
  sInstance a("/tmp/inst-a", "/tmp/a.log"), b("/tmp/inst-b", "/tmp/b.log");
  ASSERT_TRUE(a.watching("m")) << a.printer->text;
  ASSERT_TRUE(b.watching("m")) << b.printer->text;
  appendFile(a.log, "m in a\n");
  appendFile(b.log, "m in b\n");
  ASSERT_TRUE(a.printer->shows(matchLine(a.log, a.lines + 1, "m"))) << a.printer->text;
  ASSERT_TRUE(b.printer->shows(matchLine(b.log, b.lines + 1, "m"))) << b.printer->text;
  EXPECT_EQ(a.printer->text.find(b.log), std::string::npos) << a.printer->text;
  EXPECT_EQ(b.printer->text.find(a.log), std::string::npos) << b.printer->text;
  sRun sa = a.interp({"status"}), sb = b.interp({"status"});
  EXPECT_NE(sa.out.find("FILEPATH: " + a.log), std::string::npos) << sa.out;
  EXPECT_EQ(sa.out.find(b.log), std::string::npos) << sa.out;
  EXPECT_NE(sb.out.find("FILEPATH: " + b.log), std::string::npos) << sb.out;
  EXPECT_EQ(sb.out.find(a.log), std::string::npos) << sb.out;
  // Each one's FIFOs and files in its directory, private; none in /tmp.
  struct stat st;
  ASSERT_EQ(lstat(a.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(lstat((a.dir + "/mon_overseer.lock").c_str(), &st), 0);
  EXPECT_EQ(lstat(PIPE_FROM_INT, &st), -1);
  EXPECT_EQ(lstat(OVERSEER_LOCK, &st), -1);
  EXPECT_EQ(a.interp({"shutdown"}).status, 0);
  int ws;
  EXPECT_TRUE(a.overseer.wait(&ws, 5000ms));
  // b goes on.
  appendFile(b.log, "m once more\n");
  EXPECT_TRUE(b.printer->shows(matchLine(b.log, b.lines + 2, "m"))) << b.printer->text;
}

// What another user can plant in /tmp stops a system that uses /tmp, and
// not one that uses a directory of its own.
TEST(ClientsAlone, ASquattedTmpPathDoesNotStopASystemInItsOwnDirectory) {
  ASSERT_EQ(symlink("/tmp/elsewhere", OVERSEER_LOCK), 0);
  ASSERT_EQ(mkdir(PIPE_STRING, 0777), 0);
  ASSERT_EQ(mkfifo(FILE_PRINTER, 0666), 0);
  sRun refused = runToEnd({bin("overseer")}, "", 10000ms);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(OVERSEER_LOCK), std::string::npos) << refused.err;

  sInstance own("/tmp/own", "/tmp/own.log");
  ASSERT_TRUE(own.watching("erro")) << own.printer->text;
  EXPECT_EQ(own.interp({"shutdown"}).status, 0);

  // A directory that others could write in is refused by every program.
  ASSERT_EQ(mkdir("/tmp/open", 0777), 0);
  ASSERT_EQ(chmod("/tmp/open", 0777), 0);
  for (const char* p : {"overseer", "printer", "interp"}) {
    std::vector<std::string> argv{bin(p)};
    if (std::string(p) == "interp") argv.push_back("status");
    sRun r = runToEnd(inInstance("/tmp/open", argv), "", 10000ms);
    EXPECT_TRUE(r.ended) << p;
    EXPECT_NE(r.status, 0) << p;
    EXPECT_NE(r.err.find("VIGILOG_DIR /tmp/open: outros utilizadores podem escrever"),
              std::string::npos)
        << p << ": " << r.err;
  }
}

// A tmux server of the test's own, on its own socket, for a user's session.
struct sTmux {
  std::string sock = "/tmp/tmux-test.sock";
  sTmux() {
    run({"-f", "/dev/null", "new-session", "-d", "-s", "user", "-x", "160", "-y", "48",
         "/bin/bash --norc --noprofile"});
  }
  ~sTmux() { run({"kill-server"}); }
  sRun run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", sock};
    argv.insert(argv.end(), args.begin(), args.end());
    return runToEnd(argv, "", 10000ms);
  }
  // One line per pane of the session's window index w: "ID HEIGHT COMMAND".
  std::vector<std::string> panes(const std::string& w) const {
    std::vector<std::string> r;
    std::string out = run({"list-panes", "-t", "user:" + w, "-F",
                           "#{pane_id} #{pane_height} #{pane_start_command}"})
                          .out;
    for (size_t from = 0, nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
      r.push_back(out.substr(from, nl - from));
    return r;
  }
  int windows() const {
    sRun r = run({"list-windows", "-t", "user"});
    return r.status == 0 ? static_cast<int>(count(r.out, "\n")) : -1;
  }
  std::string screen(const std::string& pane) const {
    return run({"capture-pane", "-p", "-J", "-t", pane}).out;
  }
  bool shows(const std::string& pane, const std::string& what) const {
    return waitFor([&] { return screen(pane).find(what) != std::string::npos; }, 10000ms);
  }
};

// The id of the pane whose start command holds what ("" when none).
std::string paneWith(const std::vector<std::string>& panes, const std::string& what,
                     int* height = nullptr) {
  for (const auto& p : panes)
    if (p.find(what) != std::string::npos) {
      if (height) *height = std::atoi(p.c_str() + p.find(' ') + 1);
      return p.substr(0, p.find(' '));
    }
  return "";
}

// ./run inside tmux: its panes in a new window of the user's session, the
// overseer's a strip of a few lines; a Ctrl-C in the printer pane does not
// lose the printer; when the system ends the user has the session back.
TEST(ClientsAlone, RunInsideTmuxOpensAWindowAndGivesTheSessionBack) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux here";
  sTmux t;
  ASSERT_EQ(t.windows(), 1);
  t.run({"send-keys", "-t", "user:0",
         "VIGILOG_BUILD_DIR=" + binDir() + " " + std::string(VIGILOG_SOURCE_DIR) + "/run",
         "Enter"});
  ASSERT_TRUE(waitFor([&] { return t.panes("1").size() == 3; }, 20000ms)) << t.screen("user:0");
  EXPECT_EQ(t.windows(), 2);
  std::vector<std::string> panes = t.panes("1");
  int overseerRows = 0, printerRows = 0;
  std::string overseerPane = paneWith(panes, "overseer (pid", &overseerRows);
  std::string printerPane = paneWith(panes, "--printer-pane", &printerRows);
  std::string interpPane = paneWith(panes, "VIGILOG_QUIT_ENDS_SYSTEM=1");
  ASSERT_FALSE(overseerPane.empty() || printerPane.empty() || interpPane.empty()) << panes.size();
  EXPECT_LE(overseerRows, 5);
  EXPECT_GE(printerRows, 30);
  ASSERT_TRUE(t.shows(interpPane, "interp>")) << t.screen(interpPane);
  EXPECT_TRUE(t.shows(interpPane, "sai e encerra o sistema")) << t.screen(interpPane);

  // Ctrl-C in the printer pane: the printer is offered again, and comes.
  ASSERT_TRUE(printerListening());
  t.run({"send-keys", "-t", printerPane, "C-c"});
  ASSERT_TRUE(t.shows(printerPane, "o printer parou")) << t.screen(printerPane);
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(fd, -1) << "a printer still reads";
  if (fd != -1) close(fd);
  t.run({"send-keys", "-t", printerPane, "Enter"});
  ASSERT_TRUE(printerListening());

  // quit in interp ends the system and closes the window; the user's
  // session stays, with its own window.
  t.run({"send-keys", "-t", interpPane, "quit", "Enter"});
  ASSERT_TRUE(waitFor([&] { return t.windows() == 1; }, 20000ms)) << t.screen(interpPane);
  EXPECT_EQ(t.run({"has-session", "-t", "user"}).status, 0);
  EXPECT_TRUE(waitFor(
      [] {
        return runToEnd({bin("interp"), "--timeout", "0.3", "status"}).status == 3;
      },
      10000ms));
}

TEST(ClientsAlone, RunDemoShowsAMatchAndAReportAndLeavesNothing) {
  setenv("VIGILOG_BUILD_DIR", binDir().c_str(), 1);
  sRun r = runToEnd({"/bin/bash", std::string(VIGILOG_SOURCE_DIR) + "/run", "--demo"}, "", 60000ms);
  ASSERT_TRUE(r.ended) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A match line (with the line's text, as the front command asks for),
  // a report block with its match line, then the shutdown.
  const std::string line4 = "app.log:     4 [erro] erro: tempo esgotado na ligação a 10.0.0.9\n";
  size_t match = r.out.find(line4);
  ASSERT_NE(match, std::string::npos) << r.out;
  size_t report =
      r.out.find("\nOcorrências nos últimos 60 segundos da string \"erro\"\nno ficheiro \"");
  ASSERT_NE(report, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line4, report), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Sistema encerrado."), std::string::npos) << r.out;
  // Nothing left: no process of the tour is left for this (subreaper)
  // process to adopt, and the system's /tmp was not touched.
  EXPECT_TRUE(waitFor(
      [] {
        int st;
        return waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
      },
      5000ms));
  struct stat sb;
  EXPECT_EQ(lstat(PIPE_FROM_INT, &sb), -1);
}

}  // namespace
