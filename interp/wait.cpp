/*
 * Keeps SIGINT blocked except inside ppoll, where the handler only sets a flag that the waits'
 * callers read. waitInit must run first, since it builds both masks from the mask the process
 * started with. InterruptsHeld swaps the mask used by waitOn and pauseFor.
 */
#include "wait.h"

#include <signal.h>

#include <algorithm>
#include <ctime>

namespace {

volatile sig_atomic_t gotSigint = 0;
sigset_t letSigintThrough;
sigset_t keepSigintBlocked;                   // the mask outside the waits
const sigset_t* waitSet = &letSigintThrough;  // the waits' mask (InterruptsHeld)

void onSigint(int) { gotSigint = 1; }

}  // namespace

void waitInit() {
  struct sigaction sa {};
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait must end
  sigaction(SIGINT, &sa, nullptr);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  letSigintThrough = old;
  // Signals other than SIGINT keep the blocking they had at the start.
  sigdelset(&letSigintThrough, SIGINT);
  keepSigintBlocked = old;
  sigaddset(&keepSigintBlocked, SIGINT);
}

const sigset_t* waitMask() { return &letSigintThrough; }
bool interrupted() { return gotSigint != 0; }

bool takePendingInterrupt() {
  // A ppoll that finds a descriptor ready returns without delivering a
  // signal that came meanwhile: it is still pending, and blocked again.
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGINT)) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    timespec now{0, 0};
    // The zero timeout takes the pending signal without blocking. The handler does not run for it,
    // so the flag is set by hand.
    sigtimedwait(&only, nullptr, &now);
    gotSigint = 1;
  }
  return gotSigint != 0;
}

void clearInterrupt() { gotSigint = 0; }

Millis timeLeft(const sDeadline& dl, Millis cap) {
  if (dl.none) return cap;
  auto l = std::chrono::duration_cast<Millis>(dl.at - Clock::now());
  if (l < Millis(0)) return Millis(0);
  return std::min(l, cap);
}

bool expired(const sDeadline& dl) { return !dl.none && Clock::now() >= dl.at; }

int waitOn(pollfd* fds, nfds_t n, Millis ms) {
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(ms.count() / 1000),
              static_cast<long>(ms.count() % 1000) * 1000000L};
  return ppoll(fds, n, &ts, waitSet);
}

bool pauseFor(Millis ms) {
  waitOn(nullptr, 0, ms);
  // Goes by the flag, so a SIGINT noted before the pause and not cleared also gives false.
  return !gotSigint;
}

InterruptsHeld::InterruptsHeld() : had_(gotSigint) {
  gotSigint = 0;
  waitSet = &keepSigintBlocked;
}

InterruptsHeld::~InterruptsHeld() {
  // Sets the normal mask instead of the previous one, so two of these objects must not overlap.
  waitSet = &letSigintThrough;
  gotSigint = had_;
}
