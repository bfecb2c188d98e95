// interp's waits: each is bounded by a deadline (or lasts until Ctrl-C when
// there is none) and ends early on SIGINT.  SIGINT is blocked outside the
// waits and let through only inside them (ppoll), so one that comes in
// between is never lost: it ends the next wait.
#pragma once

#include <poll.h>

#include <chrono>
#include <csignal>

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// When a wait gives up.
struct sDeadline {
  bool none = true;      // no deadline: wait until Ctrl-C
  Clock::time_point at;  // the deadline, when there is one
};

// How long a wait may last before interp says on standard error that it
// waits.
inline constexpr Millis kAnnounceAfter = Millis(200);

// Blocks SIGINT and installs its recording handler.  Call once at start.
void waitInit();

// The signal mask to let SIGINT through during a wait.
const sigset_t* waitMask();

// True once SIGINT came; clearInterrupt forgets it.
bool interrupted();
void clearInterrupt();
// Also takes a SIGINT still pending (blocked) into account.
bool takePendingInterrupt();

// Time left before dl, at most cap; cap when there is no deadline.
Millis timeLeft(const sDeadline& dl, Millis cap);
// Whether dl has passed.
bool expired(const sDeadline& dl);

// ppoll for at most ms, letting SIGINT through; -1 with errno EINTR when
// it came.
int waitOn(pollfd* fds, nfds_t n, Millis ms);
// A pause of ms that SIGINT ends; false when it came.
bool pauseFor(Millis ms);

// While one lives, the waits keep SIGINT blocked (the turn holder serves a
// waiting interpreter's request, and our own Ctrl-C waits for the prompt);
// a SIGINT that had come before is kept for after.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sig_atomic_t had_;
};
