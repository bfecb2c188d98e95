// The real interp and printer against the real overseer and daemon, each
// test in a private /tmp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "answers.h"
#include "fixed_path.h"
#include "paths.h"
#include "peers.h"
#include "system.h"

namespace {

using namespace testsys;

const std::string LOG = "/tmp/app.log";

std::string bin(const char* name) { return binDir() + "/" + name; }

std::string matchLine(const std::string& path, int n, const std::string& s) {
  char num[32];
  std::snprintf(num, sizeof num, "%5d", n);
  return path + ": " + num + " [" + s + "]\n";
}

std::string reportHeader(const std::string& s, const std::string& path) {
  return "\nOcorrências nos últimos 60 segundos da string \"" + s + "\"\nno ficheiro \"" + path +
         "\":\n\n";
}

// A pipe whose ends do not leak into the programs started.
struct sPipe {
  int r = -1, w = -1;
  sPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~sPipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r != -1) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w != -1) close(w);
    w = -1;
  }
};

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

// True once a reader holds PIPE_PRINTER (the printer window is up).
bool printerListening() {
  return waitFor(
      [] {
        int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
        if (fd == -1) return false;
        close(fd);
        return true;
      },
      5000ms);
}

// The real printer, its output collected from a pipe.
struct sPrinterWindow {
  sPipe out;
  Session s;
  std::string text;
  sPrinterWindow() : s({bin("printer")}, binDir(), Stdio{-1, out.w, out.w}) { out.closeWrite(); }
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
  EXPECT_EQ(r.out, "O ficheiro está agora a ser monitorizado.\n");
  r = interp({"add-string", LOG, "erro grave"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A string está agora a ser monitorizada nesse processo.\n");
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
    EXPECT_EQ(r.out, "A string já estava a ser monitorizada nesse processo.\n");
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
  EXPECT_EQ(r.out,
            "As entradas válidas nos últimos 60 segundos foram imprimidas na janela \"printer\".\n");
  ASSERT_TRUE(printer->shows(reportHeader("erro grave", LOG))) << printer->text;

  // Refused requests: status 1, the overseer's answer on standard output.
  struct Refusal {
    std::vector<std::string> args;
    const char* answer;
  } refusals[] = {
      {{"add-file", "/tmp/nao-existe"}, "O ficheiro não existe.\n"},
      {{"add-file", "/tmp"}, "O ficheiro não é um ficheiro regular.\n"},
      {{"remove-string", LOG, "nada"}, "A string não estava a ser monitorizada nesse processo.\n"},
      {{"report", "/tmp/app.log.1", "x"}, "O ficheiro não existe.\n"},
  };
  writeFile("/tmp/other.log", "");
  for (const auto& c : refusals) {
    r = interp(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.answer);
  }
  r = interp({"remove-file", "/tmp/other.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "O ficheiro não estava a ser monitorizado.\n");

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
        << n << "\n" << printer->text;
  }

  r = interp({"shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  int st;
  EXPECT_TRUE(overseer.wait(&st, 5000ms));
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
    EXPECT_TRUE(readUntil(out.r, answers, [&](const std::string& d) { return d.find(a) != std::string::npos; },
                          10000ms))
        << answers;
  };

  // A relative path is taken from interp's working directory (/tmp).
  say("# a comment, then a blank line\n\nadd-file app.log\n");
  expectAnswer("O ficheiro está agora a ser monitorizado.\n");
  const std::string quoted = "a \"q\" \\ b";
  say("add-string " + LOG + " \"a \\\"q\\\" \\\\ b\"\n");
  expectAnswer("A string está agora a ser monitorizada nesse processo.\n");
  appendUntilWatched(quoted);

  // While it is connected the watcher writes to the printer FIFO.
  appendFile(LOG, "x a \"q\" \\ b y\n");
  ++lines;
  EXPECT_TRUE(printer->shows(matchLine(LOG, lines, quoted))) << printer->text;
  EXPECT_EQ(slurp(FILE_PRINTER).find("a \"q\""), std::string::npos);

  say("status\n");
  expectAnswer("STRINGS: \"a \"q\" \\ b\"\n\n");
  say("frobnicate " + LOG + "\n");  // reported, and the session goes on
  say("add-file \"" + LOG + "\n");
  say("report " + LOG + " \"a \\\"q\\\" \\\\ b\"\n");
  expectAnswer("foram imprimidas na janela \"printer\".\n");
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
  readUntil(err.r, errors, [](const std::string&) { return false; }, 1000ms);
  EXPECT_NE(errors.find("linha 6: comando desconhecido \"frobnicate\""), std::string::npos) << errors;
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
    return readUntil(t.master, screen, [&](const std::string& d) { return count(d, what) >= times; },
                     10000ms);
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
  EXPECT_TRUE(shows("O ficheiro está agora a ser monitorizado.")) << screen;
  EXPECT_EQ(screen.find("comando desconhecido"), std::string::npos) << screen;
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

TEST_F(Clients, AScriptEndsWhenTheOverseerGoesAway) {
  sPipe in, out, err;
  Session s({bin("interp")}, binDir(), Stdio{in.r, out.w, err.w});
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  std::string answers;
  const std::string first = "status\n";
  ASSERT_EQ(write(in.w, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(readUntil(out.r, answers, [](const std::string& d) { return d.find("Não estão") != std::string::npos; }, 10000ms));
  overseer.killGroup(SIGKILL);
  int st;
  ASSERT_TRUE(overseer.wait(&st, 5000ms));
  const std::string second = "status\nstatus\n";
  ASSERT_EQ(write(in.w, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ASSERT_TRUE(s.wait(&st, 10000ms)) << "interp hangs with its overseer gone";
  EXPECT_EQ(exitStatus(st), 3);
  std::string errors;
  readUntil(err.r, errors, [](const std::string&) { return false; }, 1000ms);
  EXPECT_NE(errors.find("o overseer terminou"), std::string::npos) << errors;
}

// An overseer that reads the request and goes away before it answers.
// The test stands in for an overseer: it holds the overseer's lock, as a
// running one does, and serves the FIFOs by hand.
TEST(ClientsAlone, AnOverseerGoneBeforeItsAnswerEndsTheWait) {
  int lock = lockFixedFile(OVERSEER_LOCK);
  ASSERT_NE(lock, -1);
  sPipe err;
  Session s({bin("interp"), "add-file", LOG}, binDir(), Stdio{-1, -1, err.w});
  err.closeWrite();
  int req = openOrCreateFifo(PIPE_FROM_INT, O_RDONLY);
  ASSERT_NE(req, -1);
  int ans = openOrCreateFifo(PIPE_TO_INT, O_WRONLY);
  ASSERT_NE(ans, -1);
  std::string got;
  readUntil(req, got, [&](const std::string& d) { return d.size() >= 2 + LOG.size(); }, 5000ms);
  EXPECT_EQ(got, encode(0, {LOG}));
  close(req);
  close(ans);
  int st;
  ASSERT_TRUE(s.wait(&st, 5000ms));
  EXPECT_EQ(exitStatus(st), 3);
  std::string errors;
  readUntil(err.r, errors, [](const std::string&) { return false; }, 1000ms);
  EXPECT_NE(errors.find("o overseer terminou sem responder"), std::string::npos) << errors;
  close(lock);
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
  ASSERT_TRUE(readUntil(err.r, said, [](const std::string& d) { return d.find("arranque") != std::string::npos; }, 5000ms));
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
  ASSERT_TRUE(readUntil(err.r, said, [](const std::string& d) { return d.find("arranque") != std::string::npos; }, 5000ms));
  Session overseer({bin("overseer")}, binDir());
  std::string listing;
  readUntil(out.r, listing, [](const std::string& d) { return d.find('\n') != std::string::npos; }, 20000ms);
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
  ASSERT_TRUE(readUntil(err.r, said, [](const std::string& d) { return d.find("à espera") != std::string::npos; }, 5000ms));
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

TEST(ClientsAlone, PrinterColoursMatchLinesAtATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_NE(master, -1);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_NE(slave, -1);
  unsetenv("NO_COLOR");
  Session s({bin("printer")}, binDir(), Stdio{-1, slave, slave});
  close(slave);
  ASSERT_TRUE(printerListening());
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  ASSERT_NE(fd, -1);
  const std::string line = "/var/log/x:    11 [erro]\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fd);
  std::string seen;
  EXPECT_TRUE(readUntil(master, seen, [](const std::string& d) { return d.find("[erro]") != std::string::npos && d.find('\n') != std::string::npos; }, 5000ms));
  EXPECT_NE(seen.find("\033[36m/var/log/x\033[0m"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\033[33m11\033[0m"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\033[1;31m[erro]\033[0m"), std::string::npos) << seen;
  close(master);
}

TEST(ClientsAlone, RunDemoShowsAMatchAndAReportAndLeavesNothing) {
  setenv("VIGILOG_BUILD_DIR", binDir().c_str(), 1);
  sRun r = runToEnd({"/bin/bash", std::string(VIGILOG_SOURCE_DIR) + "/run", "--demo"}, "", 60000ms);
  ASSERT_TRUE(r.ended) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A match line, a report block with its match line, then the shutdown.
  size_t match = r.out.find("app.log:     4 [erro]\n");
  ASSERT_NE(match, std::string::npos) << r.out;
  size_t report = r.out.find("\nOcorrências nos últimos 60 segundos da string \"erro\"\nno ficheiro \"");
  ASSERT_NE(report, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("app.log:     4 [erro]\n", report), std::string::npos) << r.out;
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
