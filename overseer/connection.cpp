#include "connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "client_write.h"
#include "deadline_wait.h"
#include "fatal.h"
#include "fixed_path.h"
#include "glob_watch.h"
#include "interp_turn.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "protocol.h"
#include "remember.h"
#include "turn_watch.h"
#include "watcher.h"

namespace {

int turnFd = -1;     // INTERP_LOCK, through which the interpreters take turns
int p_in_mdm = -1;   // PIPE_FROM_INT, open for reading; -1 while closed
int p_out_mdm = -1;  // PIPE_TO_INT, open for writing; -1 while closed
sWaitWork work;

// Who asked the request being served: the turn current when it was read,
// and that turn's holder (pid 0: a peer that takes no turn).
struct sAsker {
  uint64_t turn = 0;
  pid_t pid = 0;
};
sAsker asker;

static_assert(kClientStallMs == 3000, "the messages below say 3 s");

// The look at the turn holder runs every kHolderCheckEveryMs, and only while
// another interpreter waits for the turn (turn_watch.h).
constexpr int kHolderCheckEveryMs = 250;

// The holder that the look has seen stopped (0: none), and since when.
pid_t seenStopped = 0;
int64_t stoppedSince = 0;

// Whether the look at the turn holder is to run now.  While it does not,
// what it saw of a stopped holder is forgotten: a holder is dropped only
// once it has been seen stopped for kClientStallMs while another waits.
bool holderCheckNow() {
  bool need = holderCheckNeeded();
  if (!need) seenStopped = 0;
  return need;
}

// While no request is coming: an interpreter that holds the turn and is
// stopped keeps every other out.  True (with the asker set to it) once it
// has been stopped for kClientStallMs while another waits for the turn:
// it is then to be dropped like a stalled reader.
bool stoppedHolderKeepsOthersOut() {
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
  if (now - stoppedSince < kClientStallMs || !someoneWaits(turnFd)) return false;
  seenStopped = 0;
  asker = sAsker{turn, holder};
  return true;
}

// Closes our ends of the interpreter FIFOs, ends the asker's turn and puts
// fresh FIFOs in place.  The turn ends before the FIFOs are replaced, and
// we hold the next turn meanwhile: so an interpreter whose turn has ended
// and that opens a FIFO afterwards finds its turn ended once it has opened
// (and sends nothing), one that opened before holds only an old FIFO,
// which nobody reads or writes any more, and the next interpreter takes
// its turn only once the fresh FIFOs are there.
void retireConnection() {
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

// The descriptors that end a wait beside the interpreter FIFOs: a new
// waiter for the turn (INTERP_LOCK's inotify watch) and the awaited
// files' and globs' directories.  Their count; *watchAt is the index of
// the directories' one, -1 when there is none.
nfds_t waitAlso(pollfd* p, bool turnEvents, int* watchAt) {
  nfds_t n = 0;
  if (turnEvents && turnWatchFd() != -1) p[n++] = {turnWatchFd(), POLLIN, 0};
  *watchAt = -1;
  if (globWatchFd() != -1) {
    *watchAt = static_cast<int>(n);
    p[n++] = {globWatchFd(), POLLIN, 0};
  }
  return n;
}

}  // namespace

void connectionInit(int lockFd, sWaitWork w) {
  turnFd = lockFd;
  work = w;
  turnWatchInit(turnFd);
}

bool interpConnected() { return p_in_mdm != -1 && p_out_mdm != -1; }

int requestFd() { return p_in_mdm; }

// PIPE_FROM_INT is held open for reading for the whole wait, so that an
// interpreter's non-blocking write-only open of it succeeds at once; once
// a writer has it (or has left data in it), the wait is for a reader of
// PIPE_TO_INT, as the interpreter opens it next.  A writer that came and
// went without a word leaves a hang-up: PIPE_FROM_INT is opened afresh.
//
// While another interpreter waits for the turn, the turn holder is looked
// at every 250 ms, so that one stopped before it connected keeps the next
// one waiting no longer than a stalled reader; remembering, its work comes
// around as often.
void openPipes() {
  static sFifoOpens requestOpens, answerOpens;  // PIPE_FROM_INT's, PIPE_TO_INT's
  bool writerSeen = false;
  for (;;) {
    work.rememberingWork(false);
    if (p_in_mdm == -1) {
      if ((p_in_mdm = openFifoReaderNow(PIPE_FROM_INT)) == -1)
        throw fatalError(1, "Open PIPE_FROM_INT : ");
      markFifoOpens(requestOpens, PIPE_FROM_INT);
      writerSeen = false;
    }
    int64_t deadline = kNoDeadline;
    if (holderCheckNow() || remembering()) deadline = nowMs() + kHolderCheckEveryMs;
    if (int64_t due = watchesDueInMs(); due != -1)
      deadline = earlierDeadline(deadline, nowMs() + due);
    pollfd also[2];
    int watchAt;
    nfds_t n = waitAlso(also, true, &watchAt);
    FifoWait r =
        writerSeen ? openFifoWriterWhenRead(PIPE_TO_INT, answerOpens, &p_out_mdm, also, n, deadline)
                   : waitFifoWriter(p_in_mdm, requestOpens, also, n, deadline);
    if (r == FIFO_OPENED && writerSeen) return;
    if (r == FIFO_OPENED) {
      writerSeen = true;
      markFifoOpens(answerOpens, PIPE_TO_INT);
      continue;
    }
    if (r == FIFO_FAILED)
      throw fatalError(1, writerSeen ? "Open PIPE_TO_INT :" : "Open PIPE_FROM_INT : ");
    if (r == FIFO_GONE) {
      close(p_in_mdm);
      p_in_mdm = -1;
    }
    work.serveWatches();
    work.rememberingWork(false);
    if (!stoppedHolderKeepsOthersOut()) continue;
    std::fprintf(stderr,
                 "overseer: o interp %d está parado há 3 s antes de se ligar e outro interp "
                 "espera a vez: foi desligado\n",
                 static_cast<int>(asker.pid));
    retireConnection();
  }
}

void reopen_pipes() {
  close(p_in_mdm);
  close(p_out_mdm);
  p_in_mdm = p_out_mdm = -1;
  kill(0, SIG_TO_FILE);
  openPipes();
  kill(0, SIG_TO_PIPE);
}

// Between requests, while another interp waits for the turn, a look every
// 250 ms at a turn holder that may be stopped and keeping the others out;
// otherwise a wait without a timeout, which a new waiter's event on
// INTERP_LOCK ends.  Within a request only its next bytes are waited for
// (the look never drops an interpreter in mid-request), and its events
// wait on INTERP_LOCK until the request is whole.  The directories of
// awaited files and globs are served beside it; remembering, at least a
// turn a second for its work (a signal that came just before the wait
// began is then taken late, not never).
bool awaitRequestBytes(bool partial) {
  bool between = !partial;
  bool check = between && holderCheckNow();
  int64_t due = watchesDueInMs();
  int timeout = check ? kHolderCheckEveryMs : -1;
  if (remembering()) {
    timeout = check ? kHolderCheckEveryMs : 1000;
    if (int64_t saveDue = saveDueMs(); saveDue >= 0 && saveDue < timeout)
      timeout = static_cast<int>(saveDue);
  }
  if (due != -1 && (timeout == -1 || due < timeout)) timeout = static_cast<int>(due);
  pollfd p[3] = {{p_in_mdm, POLLIN, 0}};
  int watchAt;
  nfds_t np = 1 + waitAlso(p + 1, between, &watchAt);
  if (watchAt != -1) ++watchAt;
  int ready = waitUntil(p, np, timeout == -1 ? kNoDeadline : nowMs() + timeout);
  if ((watchAt != -1 && ready > 0 && p[watchAt].revents != 0) || watchesDueInMs() == 0)
    work.serveWatches();
  if (between) work.rememberingWork(true);
  if (ready == -1) return false;  // a signal's handler ran: look again
  if (ready == 0 && check && stoppedHolderKeepsOthersOut())
    dropClient("está parado há 3 s e outro interp espera a vez");
  return ready > 0 && p[0].revents != 0;  // INTERP_LOCK only: look again
}

void noteAsker() {
  asker.turn = currentTurn(turnFd);
  asker.pid = turnHolder(turnFd, asker.turn);
  if (asker.pid == -1) asker.pid = 0;
}

// One that takes turns and has ended its turn, or was killed (its lock
// went with it), never reads an answer: whatever reads PIPE_TO_INT now did
// not ask.
bool askerStillThere() {
  if (asker.pid == 0) return true;
  return currentTurn(turnFd) == asker.turn && turnHolder(turnFd, asker.turn) == asker.pid;
}

// The dropped interpreter's FIFOs are replaced first: it keeps the old
// ones, so it can never read what is meant for the next interpreter, nor
// the next one what was written for it.  Its turn is ended, so the next
// interpreter need not wait for its lock.
void dropClient(const char* why) {
  if (asker.pid != 0)
    std::fprintf(stderr, "overseer: o interp %d %s: foi desligado\n", static_cast<int>(asker.pid),
                 why);
  else
    std::fprintf(stderr, "overseer: o interp %s: foi desligado\n", why);
  retireConnection();
  reopen_pipes();
}

// The answer is below PIPE_BUF, so it goes in whole.  An interpreter that
// no longer reads answers (EPIPE) means reconnecting, one that stalls is
// dropped; the answer is dropped either way, and so is one whose asker has
// gone.
void printAnswer(const char* answer) {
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
