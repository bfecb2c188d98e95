// overseer: the command server.  It reads framed requests from the command
// interpreter on PIPE_FROM_INT, performs them on the watch registry and
// answers each of codes 0 to 4 on PIPE_TO_INT.  When the interpreter goes
// away it moves the watchers' output to the fallback file, waits for an
// interpreter to connect again, and moves the output back to the printer.
//
// The overseer leads a process group of its own (made at start when it was
// started into another's): its group broadcasts reach only the overseer,
// its watchers and their children.
//
// One overseer at a time: a second one, which would split the interpreters'
// requests with the first, is refused before it touches any FIFO.
//
// With --line-text, every match line also carries the matched line's text.
// With --state DIR, the watch list and the watchers' positions are kept in
// DIR across restarts, and the watchers are supervised (remember.h).
//
// Exit status 2: a bad command line.  Exit status 1: the instance directory
// (VIGILOG_DIR) or the state directory is refused, or another overseer uses
// the state directory; another overseer runs (or OVERSEER_LOCK holds something
// that is not our lock file); an interpreter FIFO, PIPE_STATUS or
// PIPE_STRING cannot be opened (or holds something that is not our FIFO);
// no memory.
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cli.h"
#include "client_write.h"
#include "fallback_limit.h"
#include "fatal.h"
#include "fixed_path.h"
#include "glob_watch.h"
#include "interp_turn.h"
#include "line_text.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "probe.h"
#include "protocol.h"
#include "registry.h"
#include "remember.h"
#include "request_decoder.h"
#include "status.h"
#include "string_handover.h"
#include "turn_watch.h"
#include "watcher.h"

// OVERSEER_LOCK, locked for the overseer's life (close-on-exec: the
// watchers do not hold it, so an overseer can start again while watchers
// of an ended one still run).
static int lockFd = -1;
// INTERP_LOCK, through which the interpreters take turns (interp_turn.h).
static int turnFd = -1;
static int p_in_mdm = -1;   // PIPE_FROM_INT, open for reading; -1 while closed
static int p_out_mdm = -1;  // PIPE_TO_INT, open for writing; -1 while closed

// The commands' way to the watcher processes.
class SystemWatchers : public WatcherControl {
 public:
  sWatcher startWatcher(const char* path) override {
    return remembering() ? startFreshWatcher(path) : spawnWatcher(path);
  }
  sWatcher startWatcherFromStart(const char* path, PLL strings, PLL patterns) override {
    // One started while no interpreter is connected writes to the
    // fallback file, as the others do by then.
    return spawnWatcher(path, true, strings, patterns, p_in_mdm == -1);
  }
  bool watcherEnded(const sWatcher& w) override { return ::watcherEnded(w); }
  void killWatcher(const sWatcher& w) override {
    signalWatcher(w, SIGKILL);
    if (w.pidfd != -1) close(w.pidfd);
  }
  bool handOver(const sWatcher& w, int sig, std::string_view text) override {
    return handOverString(w, sig, text);
  }
};

static SystemWatchers watchers;

// Who asked the request being served: the turn current when it was read,
// and that turn's holder (pid 0: a peer that takes no turn).
struct sAsker {
  uint64_t turn = 0;
  pid_t pid = 0;
};
static sAsker asker;

static_assert(CLIENT_STALL_MS == 3000, "the messages below say 3 s");

// Remembering (remember.h): a watcher ended (SIGCHLD), and SIGTERM asked
// for a clean end.  The handlers record; the loop, and the waits in the
// opens of the interpreter FIFOs, do the work.
static volatile sig_atomic_t childEnded = 0;
static volatile sig_atomic_t termAsked = 0;
static void onChild(int) { childEnded = 1; }
static void onTerm(int) { termAsked = 1; }
static void cleanEnd();

// The remembering work due between requests and while waiting for an
// interpreter: a clean end asked for, watchers to start again, a save to
// retry.
static void rememberingTurn(bool connected) {
  if (!remembering()) return;
  if (termAsked) cleanEnd();
  if (childEnded) {
    childEnded = 0;
    superviseWatchers(connected);
  }
  retrySave(!connected);
}

static bool stoppedHolderKeepsOthersOut();
static void forgetStoppedHolder();
static void retireConnection();

// The look at the turn holder runs only while another interpreter waits
// for the turn (turn_watch.h).  While the overseer waits in its opens of
// the interpreter FIFOs, a repeating timer (SIGALRM, every 250 ms) makes
// the look: it runs while the look is needed, and a new waiter's event on
// INTERP_LOCK (SIGIO) starts it, also when it comes just before an open
// begins, which it then could not interrupt.
static timer_t lookTimer;
static bool haveLookTimer = false;  // else the look runs by setitimer, always
static constexpr long LOOK_EVERY_US = 250000;

// Starts (on) or stops the look's timer.
static void armLook(bool on) {
  if (haveLookTimer) {
    itimerspec t = {};
    if (on) t.it_interval.tv_nsec = t.it_value.tv_nsec = LOOK_EVERY_US * 1000;
    timer_settime(lookTimer, 0, &t, nullptr);
    return;
  }
  itimerval v = {};
  if (on) v.it_interval.tv_usec = v.it_value.tv_usec = LOOK_EVERY_US;
  setitimer(ITIMER_REAL, &v, nullptr);
}

// SIGALRM, the look's timer: the interrupted open is its whole effect.
static void onAlarm(int) {}
// SIGIO, an event on INTERP_LOCK: starts the look's timer (timer_settime
// may be called in a handler), so that an event that comes before the open
// begins still interrupts it; the loop then says whether the look goes on.
static void onTurnEvent(int) {
  itimerspec every = {{0, LOOK_EVERY_US * 1000}, {0, LOOK_EVERY_US * 1000}};
  timer_settime(lookTimer, 0, &every, nullptr);
}

// The look's timer; without one, the look runs always (turn_watch.h).
static void lookInit() {
  sigevent ev = {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGALRM;
  haveLookTimer = timer_create(CLOCK_MONOTONIC, &ev, &lookTimer) == 0;
  if (haveLookTimer)
    turnWatchInit(turnFd);
  else
    std::fprintf(stderr,
                 "overseer: timer_create: %s; o interp que tem a vez passa a ser visto a cada "
                 "250 ms\n",
                 std::strerror(errno));
}

// Whether the look at the turn holder is to run now.  While it does not,
// what it saw of a stopped holder is forgotten: a holder is dropped only
// once it has been seen stopped for CLIENT_STALL_MS while another waits.
static bool lookNow() {
  bool need = !haveLookTimer || lookNeeded();
  if (!need) forgetStoppedHolder();
  return need;
}

// Opens both interpreter FIFOs in the interpreter's order, each open
// waiting for the other side.  While another interpreter waits for the
// turn, the look's timer interrupts the waits (its SIGALRM handler does
// nothing and is installed without SA_RESTART), so that we look at the
// turn holder every 250 ms: an interpreter that took the turn and was
// stopped before it connected is dropped as when connected (its turn
// ended, fresh FIFOs), so that it keeps the next one waiting no longer
// than a stalled reader.  Throws Fatal (status 1) when a FIFO cannot be
// opened; the labels ("Open PIPE_FROM_INT : ", "Open PIPE_TO_INT :") are
// the overseer's fixed ones, spaces included.
static void openPipes() {
  struct sigaction quiet = {}, starts = {}, savedAlarm, savedIo;
  quiet.sa_handler = onAlarm;
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGALRM, &quiet, &savedAlarm);
  starts.sa_handler = onTurnEvent;
  sigemptyset(&starts.sa_mask);
  sigaction(SIGIO, &starts, &savedIo);
  turnWatchRaise(true, SIGIO);
  // The directories of awaited files and globs are served meanwhile: a
  // new event interrupts the open as a new waiter does, and the look's
  // timer runs while something of theirs is due.
  signalOnInput(globWatchFd(), true, SIGIO);
  struct sStep {
    const char* path;
    int flags;
    int* fd;
    const char* what;
  } steps[] = {{PIPE_FROM_INT, O_RDONLY, &p_in_mdm, "Open PIPE_FROM_INT : "},
               {PIPE_TO_INT, O_WRONLY, &p_out_mdm, "Open PIPE_TO_INT :"}};
  for (size_t i = 0; i < 2;) {
    // Remembering, the look's timer also brings the remembering work
    // around while no interpreter comes; a change still owed is saved
    // before the wait.
    rememberingTurn(false);
    armLook(lookNow() || watchesDueInMs() != -1 || remembering());
    *steps[i].fd = openOrCreateFifoInterruptible(steps[i].path, steps[i].flags);
    if (*steps[i].fd != -1) {
      ++i;
      continue;
    }
    if (errno != EINTR) throw fatalError(1, steps[i].what);
    serveWatches(watchers);
    rememberingTurn(false);
    if (!stoppedHolderKeepsOthersOut()) continue;
    std::fprintf(stderr,
                 "overseer: o interp %d está parado há 3 s antes de se ligar e outro interp "
                 "espera a vez: foi desligado\n",
                 static_cast<int>(asker.pid));
    retireConnection();
    i = 0;
  }
  // Stopped before anything else can meet their signals; one already due
  // is taken, by its handler, as each of these calls returns.
  turnWatchRaise(false, SIGIO);
  signalOnInput(globWatchFd(), false, SIGIO);
  armLook(false);
  sigaction(SIGIO, &savedIo, nullptr);
  sigaction(SIGALRM, &savedAlarm, nullptr);
}

// Reconnects to the command interpreter.  While none is connected the
// watchers write to the fallback file (SIG_TO_FILE); once one is, to the
// printer FIFO again (SIG_TO_PIPE).  The overseer ignores both.
static void reopen_pipes() {
  close(p_in_mdm);
  close(p_out_mdm);
  p_in_mdm = p_out_mdm = -1;
  kill(0, SIG_TO_FILE);
  openPipes();
  kill(0, SIG_TO_PIPE);
}

// Whether the asker is still the connected interpreter.  One that takes
// turns and has ended its turn, or was killed (its lock went with it),
// never reads an answer: whatever reads PIPE_TO_INT now did not ask.
static bool askerStillThere() {
  if (asker.pid == 0) return true;
  return currentTurn(turnFd) == asker.turn && turnHolder(turnFd, asker.turn) == asker.pid;
}

// Drops the connected interpreter, which has let a write to it stall, as
// for an end of file.  The interpreter FIFOs are replaced first: the
// dropped one keeps the old ones, so it can never read what is meant for
// the next interpreter, nor the next one what was written for it.  Its
// turn is ended, so the next interpreter need not wait for its lock.
static void dropClient(const char* why) {
  if (asker.pid != 0)
    std::fprintf(stderr, "overseer: o interp %d %s: foi desligado\n", static_cast<int>(asker.pid),
                 why);
  else
    std::fprintf(stderr, "overseer: o interp %s: foi desligado\n", why);
  retireConnection();
  reopen_pipes();
}

// Closes our ends of the interpreter FIFOs, ends the asker's turn and puts
// fresh FIFOs in place.  The turn ends before the FIFOs are replaced, and
// we hold the next turn meanwhile: so an interpreter whose turn has ended
// and that opens a FIFO afterwards finds its turn ended once it has opened
// (and sends nothing), one that opened before holds only an old FIFO,
// which nobody reads or writes any more, and the next interpreter takes
// its turn only once the fresh FIFOs are there.
static void retireConnection() {
  if (p_in_mdm != -1) close(p_in_mdm);
  if (p_out_mdm != -1) close(p_out_mdm);
  p_in_mdm = p_out_mdm = -1;
  bool hold = asker.pid != 0 && takeTurn(turnFd, asker.turn + 1);
  if (asker.pid != 0) endTurn(turnFd, asker.turn);
  for (const char* fifo : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS})
    if (replaceFifo(fifo) == -1) perrorFixed((std::string("overseer: ") + fifo).c_str());
  if (hold) leaveTurn(turnFd, asker.turn + 1);
  asker = sAsker{};
}

// The holder that the look has seen stopped (0: none), and since when.
static pid_t seenStopped = 0;
static int64_t stoppedSince = 0;

// While no request is coming: an interpreter that holds the turn and is
// stopped keeps every other out.  True (with the asker set to it) once it
// has been stopped for CLIENT_STALL_MS while another waits for the turn:
// it is then to be dropped like a stalled reader.
static bool stoppedHolderKeepsOthersOut() {
  uint64_t turn = currentTurn(turnFd);
  pid_t holder = turnHolder(turnFd, turn);
  if (holder <= 0 || !processStopped(holder)) {
    seenStopped = 0;
    return false;
  }
  int64_t now = nowMs();
  if (holder != seenStopped) {
    seenStopped = holder;
    stoppedSince = now;
  }
  if (now - stoppedSince < CLIENT_STALL_MS || !someoneWaits(turnFd)) return false;
  seenStopped = 0;
  asker = sAsker{turn, holder};
  return true;
}

// While the look does not run, what it saw is out of date.
static void forgetStoppedHolder() { seenStopped = 0; }

// Sends one answer with its NUL in one write (it is below PIPE_BUF, so it
// goes in whole), bounded (client_write.h).  An interpreter that no longer
// reads answers (EPIPE) means reconnecting, one that stalls is dropped;
// the answer is dropped either way, and so is one whose asker has gone.
static void printAnswer(const char* answer) {
  if (!askerStillThere()) {
    std::fprintf(stderr,
                 "overseer: o interp %d que pediu já não está: a resposta não foi "
                 "entregue\n",
                 static_cast<int>(asker.pid));
    return;
  }
  size_t len = std::strlen(answer) + 1;
  switch (writeToClient(p_out_mdm, answer, len)) {
    case CLIENT_WRITTEN:
      return;
    case CLIENT_GONE:
      reopen_pipes();
      return;
    case CLIENT_STALLED:
      dropClient("não leu as respostas em 3 s");
      return;
    case CLIENT_FAILED:
      std::perror("printAnswer, write ");
      return;
  }
}

// Performs one whole request.
static void serve(const Request& req, WatcherControl& wc) {
  switch (req.cmd) {
    case CMD_STATUS:
      if (!askerStillThere()) return;
      switch (printStatus(p_in_mdm)) {
        case LISTING_DONE:
          return;
        case LISTING_NOT_OPENED:
          dropClient("não abriu a listagem em 3 s");
          return;
        case LISTING_STALLED:
          dropClient("não leu a listagem em 3 s");
          return;
      }
      return;
    case CMD_SHUTDOWN:
      cleanEnd();
      return;
    case CMD_ADD_FILE_WAIT:
    case CMD_ADD_GLOB:
    case CMD_REMOVE_GLOB:
      printAnswer(serveWatchRequest(req, wc));
      return;
    default:
      break;
  }
  if (req.cmd >= ncommands) return;  // an unknown code: nothing to do, no answer
  if (const char* a = serveGlobStrings(req, wc)) {
    printAnswer(a);
    return;
  }
  ProbeResult probe = probePath(req.buf1, probeWantsRegular(req.cmd));
  const char* answer = performCommand(req, probe, wc);
  afterRequest(req, answer);
  if (answer != nullptr) printAnswer(answer);  // a code kept for later has none
  syncWatches(wc);                             // an awaited file added or removed
}

// The awaited files and globs remembered, asked for again as their
// requests were (their answers are nobody's to read).  A glob's files are
// watched as at add-glob, from their end.
static void replayRemembered(WatcherControl& wc) {
  for (const Request& r : rememberedRequests()) {
    if (r.cmd == CMD_ADD_FILE_WAIT || r.cmd == CMD_ADD_GLOB) {
      const char* a = serveWatchRequest(r, wc);
      if (a != ANS_FILE_AWAITED && a != ANS_FILE_ADDED && a != ANS_GLOB_ADDED &&
          a != ANS_GLOB_CAPPED && a != nullptr)
        std::fprintf(stderr, "overseer: %s: o que estava guardado no estado não foi retomado: %s",
                     r.buf1, a);
    } else if (serveGlobStrings(r, wc) == nullptr) {
      performCommand(r, probePath(r.buf1, false), wc);
    }
    syncWatches(wc);
  }
}

// The end of the overseer, its watchers and their children; remembering,
// the watchers first save their positions and the state is saved.
static void cleanEnd() {
  endRemembering();
  kill(0, SIGKILL);
}

static constexpr const char* USAGE =
    "Uso: overseer [--line-text | --no-line-text] [--fallback-limit BYTES]\n"
    "               [--glob-limit N] [--state DIR [--forget]]\n"
    "\n"
    "O servidor de comandos do vigilog: lê os pedidos do interp pelos FIFOs em\n"
    "/tmp (ou em $VIGILOG_DIR), responde a cada um e inicia um daemon por ficheiro\n"
    "monitorizado (./daemon do diretório de trabalho, ou o daemon ao lado do overseer).\n"
    "Corre numa sessão própria (setsid): o shutdown mata o seu grupo de processos.\n"
    "\n"
    "  --line-text     cada linha de ocorrência leva também o texto da linha\n"
    "  --no-line-text  sem o texto da linha (o habitual; a última das duas vale)\n"
    "  --fallback-limit BYTES\n"
    "                  tamanho a partir do qual o ficheiro de recurso passa a\n"
    "                  NOME.1 e começa outro (64 MiB; sufixos K, M, G; 0: sem\n"
    "                  limite); sem ela, VIGILOG_FALLBACK_LIMIT do ambiente\n"
    "  --glob-limit N  ficheiros por padrão (add-glob) no máximo; 1000 sem ele\n"
    "  --state DIR     lembra em DIR os ficheiros, as strings e as posições: um\n"
    "                  novo overseer com o mesmo DIR continua onde este ficou\n"
    "  --forget        com --state: esquece o que DIR lembrava e começa vazio\n"
    "  --help          mostra este uso\n"
    "  --version       mostra a versão\n";

static size_t globLimit = kDefaultGlobLimit;

// The value of --glob-limit: a whole number from 1 to 1000000.
static bool takeGlobLimit(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v == 0 || v > 1000000) {
    std::fprintf(stderr, "overseer: --glob-limit: \"%s\" não é um número de 1 a 1000000\n", text);
    return false;
  }
  globLimit = static_cast<size_t>(v);
  return true;
}

// The options: --line-text makes every watcher's match lines carry the
// line's text, asked for through the watchers' environment.  Without it (or
// with --no-line-text last) the watchers are asked for none, whatever the
// overseer's environment held.  --fallback-limit goes to the watchers the
// same way; a limit already in the environment is checked here, so that a
// wrong one is refused at start rather than taken as the default.
// Returns the status to exit with (help, version, a refusal), or -1 to go on.
static const char* stateDir = nullptr;  // --state DIR; null: nothing is remembered
static bool forgetState = false;        // --forget

static int takeOptions(int argc, char** argv) {
  bool lineText = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--line-text") == 0 || std::strcmp(argv[i], "--no-line-text") == 0) {
      lineText = argv[i][2] == 'l';
      continue;
    }
    if (std::strcmp(argv[i], "--fallback-limit") == 0 ||
        std::strncmp(argv[i], "--fallback-limit=", 17) == 0) {
      const char* v = argv[i][16] == '=' ? argv[i] + 17 : i + 1 < argc ? argv[++i] : nullptr;
      if (v == nullptr || !parseFallbackLimit(v).has_value()) {
        std::fprintf(stderr, "overseer: --fallback-limit: \"%s\" não é um tamanho em bytes\n",
                     v == nullptr ? "" : v);
        std::fputs(USAGE, stderr);
        return cli::EXIT_USAGE;
      }
      // The watchers read it from their environment, as they inherit it.
      setenv(FALLBACK_LIMIT_ENV, v, 1);
      continue;
    }
    if (std::strncmp(argv[i], "--glob-limit", 12) == 0 &&
        (argv[i][12] == '\0' || argv[i][12] == '=')) {
      const char* v = argv[i][12] == '=' ? argv[i] + 13 : (i + 1 < argc ? argv[++i] : nullptr);
      if (v == nullptr) {
        std::fprintf(stderr, "overseer: --glob-limit precisa de um número\n");
        return cli::EXIT_USAGE;
      }
      if (!takeGlobLimit(v)) return cli::EXIT_USAGE;
      continue;
    }
    if (std::strcmp(argv[i], "--state") == 0 || std::strncmp(argv[i], "--state=", 8) == 0) {
      if (argv[i][7] == '=') {
        stateDir = argv[i] + 8;
      } else if (i + 1 < argc) {
        stateDir = argv[++i];
      } else {
        std::fprintf(stderr, "overseer: --state precisa de um diretório\n");
        std::fputs(USAGE, stderr);
        return cli::EXIT_USAGE;
      }
      continue;
    }
    if (std::strcmp(argv[i], "--forget") == 0) {
      forgetState = true;
      continue;
    }
    int st = cli::helpOrVersion(argv[i], "overseer", USAGE);
    if (st >= 0) return st;
    if (argv[i][0] == '-') return cli::unknownOption(argv[i], "overseer", USAGE);
    std::fprintf(stderr, "overseer: não aceita argumentos\n");
    std::fputs(USAGE, stderr);
    return cli::EXIT_USAGE;
  }
  if (const char* v = std::getenv(FALLBACK_LIMIT_ENV);
      v != nullptr && *v != '\0' && !parseFallbackLimit(v).has_value()) {
    std::fprintf(stderr, "overseer: %s: \"%s\" não é um tamanho em bytes\n", FALLBACK_LIMIT_ENV, v);
    return cli::EXIT_USAGE;
  }
  if (forgetState && stateDir == nullptr) {
    std::fprintf(stderr, "overseer: --forget só tem sentido com --state DIR\n");
    std::fputs(USAGE, stderr);
    return cli::EXIT_USAGE;
  }
  if (stateDir != nullptr && stateDir[0] == '\0') {
    std::fprintf(stderr, "overseer: --state precisa de um diretório\n");
    std::fputs(USAGE, stderr);
    return cli::EXIT_USAGE;
  }
  if (lineText)
    setenv(LINE_TEXT_ENV, "1", 1);
  else
    unsetenv(LINE_TEXT_ENV);
  return -1;
}

// The overseer's one exit path: an unrecoverable failure anywhere below
// ends up here, as a Fatal.
int main(int argc, char** argv) try {
  if (int st = takeOptions(argc, argv); st >= 0) return st;
  if (!pathsFromEnvironment("overseer")) return 1;
  // Shutdown and the output switches go to our process group.  Started
  // into another's (a script's that ran us with &, say), we make one of our
  // own, so that they reach the overseer, its watchers and their children
  // alone; started as a job of an interactive shell, we lead ours already.
  if (getpgrp() != getpid()) setpgid(0, 0);
  lockFd = lockFixedFile(OVERSEER_LOCK);
  if (lockFd == -1) {
    perrorFixed((std::string("overseer: ") + OVERSEER_LOCK).c_str());
    return 1;
  }
  turnFd = openSharedFile(INTERP_LOCK);
  if (turnFd == -1) {
    perrorFixed((std::string("overseer: ") + INTERP_LOCK).c_str());
    return 1;
  }
  if (!registryInit()) {
    std::perror("PLL_new");
    return 1;
  }
  globWatchInit(globLimit);
  if (stateDir != nullptr && !openState(stateDir, forgetState)) return 1;
  // Our own broadcasts reach us too.  SIG_TO_PIPE is SIGPIPE: ignored, a
  // write to an interpreter that has gone fails with EPIPE instead.
  signal(SIG_TO_PIPE, SIG_IGN);
  signal(SIG_TO_FILE, SIG_IGN);
  if (remembering()) {
    // No zombie either way (SA_NOCLDWAIT); remembering, a watcher's end is
    // also seen, so that it is started again, and SIGTERM is a clean end.
    // Neither restarts what it interrupts: the waits look at the flags.
    struct sigaction child = {}, term = {};
    child.sa_handler = onChild;
    child.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);
    term.sa_handler = onTerm;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
  } else {
    signal(SIGCHLD, SIG_IGN);
  }
  lookInit();
  bool restored = remembering() && restoreWatches();
  if (remembering()) replayRemembered(watchers);
  openPipes();
  // The watchers started again wrote to the fallback file meanwhile.
  if (restored) kill(0, SIG_TO_PIPE);

  RequestDecoder decoder;
  for (;;) {
    // Never more than the field being read needs: what follows the
    // request stays in the FIFO.
    unsigned char bytes[256];
    // Between requests, while another interp waits for the turn, a look
    // every 250 ms at a turn holder that may be stopped and keeping the
    // others out; otherwise a wait without a timeout, which a new waiter's
    // event on INTERP_LOCK ends.  Within a request only its next bytes are
    // waited for (the look never drops an interpreter in mid-request), and
    // its events wait on INTERP_LOCK until the request is whole.
    bool between = !decoder.partial();
    bool look = between && lookNow();
    // The directories of awaited files and globs are served beside it;
    // remembering, at least a turn a second for its work (a signal that
    // came just before the poll began is then taken late, not never).
    int64_t due = watchesDueInMs();
    int timeout = look ? 250 : -1;
    if (remembering()) {
      timeout = look ? 250 : 1000;
      if (int64_t saveDue = saveDueMs(); saveDue >= 0 && saveDue < timeout)
        timeout = static_cast<int>(saveDue);
    }
    if (due != -1 && (timeout == -1 || due < timeout)) timeout = static_cast<int>(due);
    pollfd p[3] = {{p_in_mdm, POLLIN, 0}};
    nfds_t np = 1;
    if (between && turnWatchFd() != -1) p[np++] = {turnWatchFd(), POLLIN, 0};
    int watchAt = -1;
    if (globWatchFd() != -1) {
      watchAt = static_cast<int>(np);
      p[np++] = {globWatchFd(), POLLIN, 0};
    }
    int ready = poll(p, np, timeout);
    if ((watchAt != -1 && ready > 0 && p[watchAt].revents != 0) || watchesDueInMs() == 0)
      serveWatches(watchers);
    if (between) rememberingTurn(true);
    if (ready == -1 && errno == EINTR) continue;
    if (ready == 0 && look && stoppedHolderKeepsOthersOut())
      dropClient("está parado há 3 s e outro interp espera a vez");
    if (ready == 0) continue;
    if (ready > 0 && p[0].revents == 0) continue;  // INTERP_LOCK only: look again
    ssize_t n = read(p_in_mdm, bytes, decoder.need());
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file (or a failed read, taken alike): the interpreter is
      // gone, and a request it left cut short is dropped.
      decoder.reset();
      reopen_pipes();
      continue;
    }
    decoder.feed(bytes, static_cast<size_t>(n));
    if (!decoder.complete()) continue;
    Request req = decoder.request();
    decoder.next();
    asker.turn = currentTurn(turnFd);
    asker.pid = turnHolder(turnFd, asker.turn);
    if (asker.pid == -1) asker.pid = 0;
    serve(req, watchers);
  }
} catch (const Fatal& f) {
  return f.report();
}
