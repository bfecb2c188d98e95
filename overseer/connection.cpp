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
#include "fd.h"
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

int turnFd = -1;  // INTERP_LOCK, through which the interpreters take turns
Fd p_in_mdm;      // PIPE_FROM_INT, open for reading, while open
Fd p_out_mdm;     // PIPE_TO_INT, open for writing, while open
sWaitWork work;

// Who asked the request being served: the turn current when it was read,
// and that turn's holder (pid 0: a peer that takes no turn).
struct sAsker {
  uint64_t turn = 0;
  pid_t pid = 0;
};
sAsker asker;

static_assert(kClientStallMs == 3000, "the messages below say 3 s");

// The holder check's period; it runs only while another interp waits.
constexpr int kHolderCheckEveryMs = 250;

// The holder the check has seen stopped (0: none), and since when.
pid_t seenStopped = 0;
int64_t stoppedSince = 0;

// Whether the holder check is to run now; while it does not, what it saw
// is forgotten, so a holder is dropped only after kClientStallMs stopped
// with another waiting all along.
bool holderCheckNow() {
  bool need = holderCheckNeeded();
  if (!need) seenStopped = 0;
  return need;
}

// True (the asker set to it) when the turn holder has been stopped for
// kClientStallMs while another waits: it is to be dropped.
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

// Closes our FIFO ends, ends the asker's turn and puts fresh FIFOs in
// place: the turn ends first, and the next turn is ours until they are
// there (architecture.md, "The overseer's connection").
void retireConnection() {
  p_in_mdm.reset();
  p_out_mdm.reset();
  bool hold = asker.pid != 0 && takeTurn(turnFd, asker.turn + 1);
  if (asker.pid != 0) endTurn(turnFd, asker.turn);
  for (const char* fifo : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS})
    if (replaceFifo(fifo) == -1) perrorFixed((std::string("overseer: ") + fifo).c_str());
  if (hold) leaveTurn(turnFd, asker.turn + 1);
  asker = sAsker{};
}

// Fills p with what else ends a wait (the turn file's watch when
// turnEvents, the awaited directories' watch at *watchAt, -1: none) and
// returns their count.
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

bool interpConnected() { return p_in_mdm.valid() && p_out_mdm.valid(); }

int requestFd() { return p_in_mdm.get(); }

// Waits for an interp to connect: a writer of PIPE_FROM_INT, which stays
// open for reading throughout, then a reader of PIPE_TO_INT.
void openPipes() {
  static sFifoOpens requestOpens, answerOpens;  // PIPE_FROM_INT's, PIPE_TO_INT's
  bool writerSeen = false;
  for (;;) {
    work.rememberingWork(false);
    if (!p_in_mdm.valid()) {
      p_in_mdm.reset(openFifoReaderNow(PIPE_FROM_INT));
      if (!p_in_mdm.valid()) throw fatalError(1, "Open PIPE_FROM_INT : ");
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
    int answerFd = -1;
    FifoWait r =
        writerSeen ? openFifoWriterWhenRead(PIPE_TO_INT, answerOpens, &answerFd, also, n, deadline)
                   : waitFifoWriter(p_in_mdm.get(), requestOpens, also, n, deadline);
    if (r == FIFO_OPENED && writerSeen) {
      p_out_mdm.reset(answerFd);
      return;
    }
    if (r == FIFO_OPENED) {
      writerSeen = true;
      markFifoOpens(answerOpens, PIPE_TO_INT);
      continue;
    }
    if (r == FIFO_FAILED)
      throw fatalError(1, writerSeen ? "Open PIPE_TO_INT :" : "Open PIPE_FROM_INT : ");
    if (r == FIFO_GONE) p_in_mdm.reset();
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
  p_in_mdm.reset();
  p_out_mdm.reset();
  kill(0, SIG_TO_FILE);
  openPipes();
  kill(0, SIG_TO_PIPE);
}

// Waits for a request's bytes (true when there are some); the holder check
// runs only between requests (partial false), never in mid-request.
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
  pollfd p[3] = {{p_in_mdm.get(), POLLIN, 0}};
  int watchAt;
  nfds_t np = 1 + waitAlso(p + 1, between, &watchAt);
  if (watchAt != -1) ++watchAt;
  int ready = waitUntil(p, np, timeout == -1 ? kNoDeadline : nowMs() + timeout);
  if ((watchAt != -1 && ready > 0 && p[watchAt].revents != 0) || watchesDueInMs() == 0)
    work.serveWatches();
  if (between) work.rememberingWork(true);
  if (ready == -1) return false;  // a signal's handler ran: wait again
  if (ready == 0 && check && stoppedHolderKeepsOthersOut())
    dropClient("está parado há 3 s e outro interp espera a vez");
  return ready > 0 && p[0].revents != 0;  // INTERP_LOCK only: wait again
}

void noteAsker() {
  asker.turn = currentTurn(turnFd);
  asker.pid = turnHolder(turnFd, asker.turn);
  if (asker.pid == -1) asker.pid = 0;
}

// Whether the asker still holds its turn: one whose turn ended, or that was
// killed, reads no answer, and whatever reads PIPE_TO_INT now did not ask.
bool askerStillThere() {
  if (asker.pid == 0) return true;
  return currentTurn(turnFd) == asker.turn && turnHolder(turnFd, asker.turn) == asker.pid;
}

// Drops the asker: its FIFOs are replaced and its turn ended, so it keeps
// only old FIFOs and the next interp need not wait for its lock.
void dropClient(const char* why) {
  if (asker.pid != 0)
    std::fprintf(stderr, "overseer: o interp %d %s: foi desligado\n", static_cast<int>(asker.pid),
                 why);
  else
    std::fprintf(stderr, "overseer: o interp %s: foi desligado\n", why);
  retireConnection();
  reopen_pipes();
}

// Writes the answer whole (below PIPE_BUF); on EPIPE, a stall or a gone
// asker it is dropped, and the interp reconnected or dropped.
void printAnswer(const char* answer) {
  if (!askerStillThere()) {
    std::fprintf(stderr,
                 "overseer: o interp %d que pediu já não está: a resposta não foi "
                 "entregue\n",
                 static_cast<int>(asker.pid));
    return;
  }
  size_t len = std::strlen(answer) + 1;
  switch (writeToClient(p_out_mdm.get(), answer, len)) {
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
