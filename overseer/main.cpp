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
// Exit status 1: another overseer runs (or OVERSEER_LOCK holds something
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

#include "fixed_path.h"
#include "handover.h"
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
  sWatcher startWatcher(const char* path) override { return spawnWatcher(path); }
  bool watcherEnded(const sWatcher& w) override { return ::watcherEnded(w); }
  void killWatcher(const sWatcher& w) override {
    signalWatcher(w, SIGKILL);
    if (w.pidfd != -1) close(w.pidfd);
  }
  bool handOver(const sWatcher& w, int sig, const char* text) override {
    return handOverString(w, sig, text);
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

int main() {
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
