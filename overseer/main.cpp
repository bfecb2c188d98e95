// overseer: the command server.  It reads framed requests from the command
// interpreter on PIPE_FROM_INT, performs them on the watch registry and
// answers each of codes 0 to 4 on PIPE_TO_INT.  When the interpreter goes
// away it moves the watchers' output to the fallback file, waits for an
// interpreter to connect again, and moves the output back to the printer.
//
// One overseer at a time: a second one, which would split the interpreters'
// requests with the first, is refused before it touches any FIFO.
//
// With --line-text, every match line also carries the matched line's text.
//
// Exit status 2: a bad command line.  Exit status 1: the instance directory
// (VIGILOG_DIR) is refused; another overseer runs (or OVERSEER_LOCK holds something
// that is not our lock file); an interpreter FIFO, PIPE_STATUS or
// PIPE_STRING cannot be opened (or holds something that is not our FIFO);
// no memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "fixed_path.h"
#include "handover.h"
#include "line_text.h"
#include "paths.h"
#include "probe.h"
#include "registry.h"
#include "request.h"
#include "status.h"
#include "watcher.h"

// OVERSEER_LOCK, locked for the overseer's life (close-on-exec: the
// watchers do not hold it, so an overseer can start again while watchers
// of an ended one still run).
static int lockFd = -1;
int p_in_mdm = -1;          // PIPE_FROM_INT, open for reading; -1 while closed
static int p_out_mdm = -1;  // PIPE_TO_INT, open for writing; -1 while closed

// The commands' way to the watcher processes.
class SystemWatchers : public WatcherControl {
 public:
  int startWatcher(const char* path) override { return spawnWatcher(path); }
  void killWatcher(int pid) override { kill(pid, SIGKILL); }
  bool handOver(int pid, int sig, const char* text) override {
    return handOverString(pid, sig, text);
  }
};

// Opens both interpreter FIFOs in the interpreter's order, each open
// waiting for the other side.  Ends the overseer when one cannot be opened.
static void openPipes() {
  p_in_mdm = openOrCreateFifo(PIPE_FROM_INT, O_RDONLY);
  if (p_in_mdm == -1) {
    perrorFixed("Open PIPE_FROM_INT : ");
    std::exit(1);
  }
  p_out_mdm = openOrCreateFifo(PIPE_TO_INT, O_WRONLY);
  if (p_out_mdm == -1) {
    perrorFixed("Open PIPE_TO_INT :");
    std::exit(1);
  }
}

// Reconnects to the command interpreter.  While none is connected the
// watchers write to the fallback file (SIGFPE); once one is, to the printer
// FIFO again (SIGPIPE).  The overseer ignores both.
static void reopen_pipes() {
  close(p_in_mdm);
  close(p_out_mdm);
  p_in_mdm = p_out_mdm = -1;
  kill(0, SIGFPE);
  openPipes();
  kill(0, SIGPIPE);
}

// Sends one answer with its NUL in one write.  An interpreter that no
// longer reads answers (EPIPE) means reconnecting; the answer is dropped.
static void printAnswer(const char* answer) {
  size_t len = std::strlen(answer) + 1;
  if (write(p_out_mdm, answer, len) == -1) {
    if (errno == EPIPE)
      reopen_pipes();
    else
      std::perror("printAnswer, write ");
  }
}

// Performs one whole request.
static void serve(const Request& req, WatcherControl& wc) {
  switch (req.cmd) {
    case CMD_STATUS:
      printStatus();
      return;
    case CMD_SHUTDOWN:
      kill(0, SIGKILL);
      return;
    default:
      break;
  }
  if (req.cmd >= ncommands) return;  // an unknown code: nothing to do, no answer
  ProbeResult probe = probePath(req.buf1, probeWantsRegular(req.cmd));
  printAnswer(performCommand(req, probe, wc));
}

static constexpr const char* USAGE =
    "Uso: overseer [--line-text]\n"
    "\n"
    "O servidor de comandos do vigilog: lê os pedidos do interp pelos FIFOs em\n"
    "/tmp (ou em $VIGILOG_DIR), responde a cada um e inicia um daemon por ficheiro\n"
    "monitorizado (./daemon do diretório de trabalho, ou o daemon ao lado do overseer).\n"
    "Corre numa sessão própria (setsid): o shutdown mata o seu grupo de processos.\n"
    "\n"
    "  --line-text  cada linha de ocorrência leva também o texto da linha\n"
    "  --help       mostra este uso\n"
    "  --version    mostra a versão\n";

// The options: --line-text makes every watcher's match lines carry the
// line's text, asked for through the watchers' environment.  Without it the
// watchers are asked for none, whatever the overseer's environment held.
// Returns the status to exit with (help, version, a refusal), or -1 to go on.
static int takeOptions(int argc, char** argv) {
  bool lineText = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--line-text") == 0) {
      lineText = true;
      continue;
    }
    int st = cli::helpOrVersion(argv[i], "overseer", USAGE);
    if (st >= 0) return st;
    if (argv[i][0] == '-') return cli::unknownOption(argv[i], "overseer", USAGE);
    std::fprintf(stderr, "overseer: não aceita argumentos\n");
    std::fputs(USAGE, stderr);
    return cli::EXIT_USAGE;
  }
  if (lineText)
    setenv(LINE_TEXT_ENV, "1", 1);
  else
    unsetenv(LINE_TEXT_ENV);
  return -1;
}

int main(int argc, char** argv) {
  if (int st = takeOptions(argc, argv); st >= 0) return st;
  if (!pathsFromEnvironment("overseer")) return 1;
  lockFd = lockFixedFile(OVERSEER_LOCK);
  if (lockFd == -1) {
    perrorFixed((std::string("overseer: ") + OVERSEER_LOCK).c_str());
    return 1;
  }
  if (!registryInit()) {
    std::perror("PLL_new");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGFPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  openPipes();

  SystemWatchers watchers;
  RequestDecoder decoder;
  for (;;) {
    // Never more than the field being read needs: what follows the
    // request stays in the FIFO.
    unsigned char bytes[256];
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
    serve(req, watchers);
  }
}
