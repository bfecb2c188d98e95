// The real interp: against the real overseer and daemon (with a printer
// window open), and against a stand-in overseer served by hand; each test
// in a private /tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "answers.h"
#include "clients_fixture.h"
#include "fifo_peers.h"
#include "fixed_path.h"
#include "paths.h"
#include "process_view.h"
#include "request_codes.h"
#include "system.h"

namespace {

using namespace testsys;
using namespace clients_sys;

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

// Whether interp was built with GNU readline (its line editing and
// completion): its binary then needs the library.
bool readlineBuilt() {
  std::string cache = slurp(binDir() + "/CMakeCache.txt");
  return cache.find("READLINE_LIBRARY:FILEPATH=/") != std::string::npos;
}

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

}  // namespace
