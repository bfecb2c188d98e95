/*
 * Takes, holds and gives up our turn through one lock file, opened when first needed and then kept
 * open. takeOurTurn polls: it reads the current turn's number, tries to lock that turn, and
 * between tries asks atHolder or sleeps. Success is recorded in holding and heldTurn, on which
 * turnEnded and endOurTurn rely.
 */
#include "turn.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fixed_path.h"
#include "forward.h"
#include "i18n.h"
#include "interp_turn.h"
#include "paths.h"

namespace {

int turnFd = -1;       // INTERP_LOCK; -1 until first needed
bool holding = false;  // we hold turn heldTurn
uint64_t heldTurn = 0;
int lastHolder = 0;  // who held the turn we waited for

}  // namespace

Outcome takeOurTurn(const sDeadline& dl, HolderCheck atHolder) {
  if (turnFd == -1) turnFd = openSharedFile(INTERP_LOCK);
  if (turnFd == -1) {
    perrorFixed((std::string("interp: ") + INTERP_LOCK).c_str());
    return OUT_FAILED;
  }
  auto start = Clock::now();
  bool announced = false;
  bool waiting = false;
  Millis backoff = Millis(1);
  // Takes the waiting mark back on every way out, also when atHolder, the deadline or Ctrl-C ends
  // the wait; it does nothing if we never marked.
  struct Unmark {
    bool& on;
    ~Unmark() {
      if (on) markWaiting(turnFd, false);
    }
  } unmark{waiting};
  for (;;) {
    uint64_t n = currentTurn(turnFd);
    if (takeTurn(turnFd, n)) {
      // The turn may have ended between our check and our lock.
      if (currentTurn(turnFd) != n) {
        // We locked a turn that is already over, so give it back and try the new number at once,
        // without a pause.
        leaveTurn(turnFd, n);
        continue;
      }
      heldTurn = n;
      holding = true;
      if (announced) std::fputs(tr("interp: chegou a nossa vez.\n"), stderr);
      return OUT_OK;
    }
    if (errno != EAGAIN && errno != EACCES) {
      perrorFixed((std::string("interp: ") + INTERP_LOCK).c_str());
      return OUT_FAILED;
    }
    lastHolder = turnHolder(turnFd, n);
    if (!waiting) {
      markWaiting(turnFd, true);
      waiting = true;
    }
    if (atHolder != nullptr && lastHolder > 0 && !holderStopped(lastHolder)) {
      Outcome o;
      if (atHolder(lastHolder, dl, o)) return o;
    }
    if (!announced && Clock::now() - start >= kAnnounceAfter) {
      std::fprintf(stderr,
                   tr("interp: à espera da vez: o interp %d está ligado ao overseer "
                      "(Ctrl-C para desistir)...\n"),
                   lastHolder);
      announced = true;
    }
    // Checked after an attempt, so a deadline already past still gets one try.
    if (expired(dl)) return OUT_BUSY;
    if (!pauseFor(timeLeft(dl, backoff))) return OUT_INTERRUPTED;
    // The pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
    backoff = std::min(backoff * 2, Millis(50));
  }
}

bool holdingTurn() { return holding; }

bool turnEnded() { return holding && currentTurn(turnFd) != heldTurn; }

void endOurTurn() {
  if (!holding) return;
  // The turn ends before its lock goes: whoever locks it next sees a newer current turn and moves
  // on.
  endTurn(turnFd, heldTurn);
  leaveTurn(turnFd, heldTurn);
  holding = false;
}

int busyHolder() { return lastHolder; }

bool holderStopped(pid_t holder) { return processStopped(holder); }

int servingHolder() {
  if (holding) return 0;
  // A failed open is not reported here; the answer is just that nobody serves.
  if (turnFd == -1) turnFd = openSharedFile(INTERP_LOCK);
  if (turnFd == -1) return 0;
  pid_t holder = turnHolder(turnFd, currentTurn(turnFd));
  if (holder <= 0 || holder == getpid() || holderStopped(holder) || !forwardListening(holder))
    return 0;
  lastHolder = holder;
  return holder;
}
