// overseer: the command server, which performs the interpreter's requests
// on the watch registry and answers them (architecture.md, "One request").
// It leads a process group of its own, so its broadcasts reach only it, its
// watchers and their children; a second overseer is refused before it
// touches any FIFO.
//
// Exit status 2: a bad command line.  Exit status 1: the instance directory
// (VIGILOG_DIR) or the state directory is refused, or another overseer uses
// the state directory; another overseer runs (or OVERSEER_LOCK holds something
// that is not our lock file); an interpreter FIFO, PIPE_STATUS or
// PIPE_STRING cannot be opened (or holds something that is not our FIFO);
// no memory.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "connection.h"
#include "fallback_limit.h"
#include "fatal.h"
#include "fixed_path.h"
#include "glob_watch.h"
#include "line_text.h"
#include "paths.h"
#include "probe.h"
#include "protocol.h"
#include "registry.h"
#include "remember.h"
#include "request_decoder.h"
#include "status.h"
#include "string_handover.h"
#include "watcher.h"

// OVERSEER_LOCK, locked for the overseer's life (close-on-exec: the
// watchers do not hold it, so an overseer can start again while watchers
// of an ended one still run).
static int lockFd = -1;
// INTERP_LOCK, through which the interpreters take turns (interp_turn.h).
static int turnFd = -1;

// The commands' way to the watcher processes.
class SystemWatchers : public WatcherControl {
 public:
  sWatcher startWatcher(const char* path) override {
    return remembering() ? startFreshWatcher(path) : spawnWatcher(path);
  }
  sWatcher startWatcherFromStart(const char* path, PLL strings, PLL patterns) override {
    // One started while no interpreter is connected writes to the
    // fallback file, as the others do by then.
    return spawnWatcher(path, true, strings, patterns, !interpConnected());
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

// Remembering (remember.h): a watcher ended (SIGCHLD), and SIGTERM asked
// for a clean end.  The handlers record; the waits for an interpreter and
// for its requests (connection.h) do the work.
static volatile sig_atomic_t childEnded = 0;
static volatile sig_atomic_t termAsked = 0;
static void onChild(int) { childEnded = 1; }
static void onTerm(int) { termAsked = 1; }
static void cleanEnd();

// The remembering work due between requests and while waiting for an
// interpreter: a clean end asked for, watchers to start again, a save to
// retry.
static void rememberingWork(bool connected) {
  if (!remembering()) return;
  if (termAsked) cleanEnd();
  if (childEnded) {
    childEnded = 0;
    superviseWatchers(connected);
  }
  retrySave(!connected);
}

// Performs one whole request.
static void serve(const Request& req, WatcherControl& wc) {
  switch (req.cmd) {
    case CMD_STATUS:
      if (!askerStillThere()) return;
      switch (printStatus(requestFd())) {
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

static constexpr const char* kUsage =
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

// Takes the options, the watchers' ones into the environment they inherit
// (whatever it held before; a fallback limit found there is checked, not
// defaulted).  Returns the status to exit with (help, version, a
// refusal), or -1 to go on.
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
        std::fputs(kUsage, stderr);
        return cli::kExitUsage;
      }
      // The watchers read it from their environment, as they inherit it.
      setenv(kFallbackLimitEnv, v, 1);
      continue;
    }
    if (std::strncmp(argv[i], "--glob-limit", 12) == 0 &&
        (argv[i][12] == '\0' || argv[i][12] == '=')) {
      const char* v = argv[i][12] == '=' ? argv[i] + 13 : (i + 1 < argc ? argv[++i] : nullptr);
      if (v == nullptr) {
        std::fprintf(stderr, "overseer: --glob-limit precisa de um número\n");
        return cli::kExitUsage;
      }
      if (!takeGlobLimit(v)) return cli::kExitUsage;
      continue;
    }
    if (std::strcmp(argv[i], "--state") == 0 || std::strncmp(argv[i], "--state=", 8) == 0) {
      if (argv[i][7] == '=') {
        stateDir = argv[i] + 8;
      } else if (i + 1 < argc) {
        stateDir = argv[++i];
      } else {
        std::fprintf(stderr, "overseer: --state precisa de um diretório\n");
        std::fputs(kUsage, stderr);
        return cli::kExitUsage;
      }
      continue;
    }
    if (std::strcmp(argv[i], "--forget") == 0) {
      forgetState = true;
      continue;
    }
    int st = cli::helpOrVersion(argv[i], "overseer", kUsage);
    if (st >= 0) return st;
    if (argv[i][0] == '-') return cli::unknownOption(argv[i], "overseer", kUsage);
    std::fprintf(stderr, "overseer: não aceita argumentos\n");
    std::fputs(kUsage, stderr);
    return cli::kExitUsage;
  }
  if (const char* v = std::getenv(kFallbackLimitEnv);
      v != nullptr && *v != '\0' && !parseFallbackLimit(v).has_value()) {
    std::fprintf(stderr, "overseer: %s: \"%s\" não é um tamanho em bytes\n", kFallbackLimitEnv, v);
    return cli::kExitUsage;
  }
  if (forgetState && stateDir == nullptr) {
    std::fprintf(stderr, "overseer: --forget só tem sentido com --state DIR\n");
    std::fputs(kUsage, stderr);
    return cli::kExitUsage;
  }
  if (stateDir != nullptr && stateDir[0] == '\0') {
    std::fprintf(stderr, "overseer: --state precisa de um diretório\n");
    std::fputs(kUsage, stderr);
    return cli::kExitUsage;
  }
  if (lineText)
    setenv(kLineTextEnv, "1", 1);
  else
    unsetenv(kLineTextEnv);
  return -1;
}

// The awaited files' and globs' directories, served while the connection
// waits.
static void serveWatchesNow() { serveWatches(watchers); }

// Reads the next bytes of a request; true with req once one is whole.  An
// end of file (or a failed read, taken alike) means the interpreter is
// gone: a request it left cut short is dropped, and the next one awaited.
static bool readRequest(RequestDecoder& decoder, Request& req) {
  // Never more than the field being read needs: what follows the request
  // stays in the FIFO.
  unsigned char bytes[256];
  ssize_t n = read(requestFd(), bytes, decoder.need());
  if (n == -1 && errno == EINTR) return false;
  if (n <= 0) {
    decoder.reset();
    reopen_pipes();
    return false;
  }
  decoder.feed(bytes, static_cast<size_t>(n));
  if (!decoder.complete()) return false;
  req = decoder.request();
  decoder.next();
  return true;
}

// The overseer's signals: its own broadcasts ignored; remembering, a
// watcher's end and SIGTERM recorded for the waits to act on.
static void takeSignals() {
  // Our own broadcasts reach us too.  SIG_TO_PIPE is SIGPIPE: ignored, a
  // write to an interpreter that has gone fails with EPIPE instead.
  signal(SIG_TO_PIPE, SIG_IGN);
  signal(SIG_TO_FILE, SIG_IGN);
  if (remembering()) {
    // No zombie either way (SA_NOCLDWAIT); remembering, a watcher's end is
    // also seen, so that it is started again, and SIGTERM is a clean end.
    // Neither restarts what it interrupts: the waits read the flags.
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
}

// The overseer's one exit path: an unrecoverable failure anywhere below
// ends up here, as a Fatal.
int main(int argc, char** argv) try {
  if (int st = takeOptions(argc, argv); st >= 0) return st;
  if (!pathsFromEnvironment("overseer")) return 1;
  // Our broadcasts reach our own group alone: started into another's (a
  // script's, with &), we make one; as a shell's job we lead ours already.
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
  takeSignals();
  connectionInit(turnFd, {serveWatchesNow, rememberingWork});
  bool restored = remembering() && restoreWatches();
  if (remembering()) replayRemembered(watchers);
  openPipes();
  // The watchers started again wrote to the fallback file meanwhile.
  if (restored) kill(0, SIG_TO_PIPE);

  RequestDecoder decoder;
  for (;;) {
    if (!awaitRequestBytes(decoder.partial())) continue;
    Request req;
    if (!readRequest(decoder, req)) continue;
    noteAsker();
    serve(req, watchers);
  }
} catch (const Fatal& f) {
  return f.report();
}