#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>

#include "fd.h"
#include "fixed_path.h"
#include "forward.h"
#include "i18n.h"
#include "interp_turn.h"
#include "paths.h"
#include "protocol.h"

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

int p_to_ov = -1;            // PIPE_FROM_INT, write end (O_NONBLOCK); -1: not connected
int p_from_ov = -1;          // PIPE_TO_INT, read end (O_NONBLOCK); -1: not connected
std::string pendingAnswers;  // bytes read from PIPE_TO_INT not yet handed out
bool answered = false;       // the overseer has answered on this connection
int turnFd = -1;             // INTERP_LOCK; -1 until first needed
bool holding = false;        // we hold turn heldTurn
uint64_t heldTurn = 0;
int lastHolder = 0;       // who held the turn we waited for
std::string sentRequest;  // the request being served, as sent
bool resent = false;      // it has been sent again once already

// What the overseer still owes for a request whose wait was given up
// (Ctrl-C, the deadline): it serves every request it has read, in order,
// so each reply is taken and dropped before the next request is sent, and
// the connection stays in step.
enum Owed { OWED_ANSWER, OWED_LISTING };
std::deque<Owed> owed;
// PIPE_STATUS as the given-up listing left it open, so that a listing
// already begun, or whose writer is about to come, is read to its end on
// the same descriptor; -1: none.
int owedListingFd = -1;

volatile sig_atomic_t gotSigint = 0;
sigset_t letSigintThrough;
sigset_t keepSigintBlocked;                   // the mask outside the waits
const sigset_t* waitSet = &letSigintThrough;  // the waits' mask: SIGINT let through, but
                                              // not while a waiter's request is served

// The waiting interpreters (forward.h).
bool serveOthers = false;  // a session: serve them while connected
Fd listener;               // listening for them; none: not serving now
bool forwarding = false;   // a waiter's request is being served: no new turn is taken
bool forwardable = false;  // the request being sent may go through the turn holder

// A reply that came through the turn holder, for the read that follows.
bool relayed = false;
std::string relayedText;   // the answer, or the listing
bool relayedGone = false;  // after a shutdown: the overseer was gone

// How long the holder serves one waiter's request at most.
constexpr Millis FORWARD_WAIT = Millis(10000);

// How long the overseer's end of PIPE_FROM_INT may stay closed before we
// take it as gone: a reconnection reopens it at once.
constexpr Millis GONE_AFTER = Millis(500);
// How long a connection may take before we say that we wait.
constexpr Millis ANNOUNCE_AFTER = Millis(200);

void onSigint(int) { gotSigint = 1; }

// Time left before dl, at most cap.
Millis left(const sDeadline& dl, Millis cap) {
  if (dl.none) return cap;
  auto l = std::chrono::duration_cast<Millis>(dl.at - Clock::now());
  if (l < Millis(0)) return Millis(0);
  return std::min(l, cap);
}

bool expired(const sDeadline& dl) { return !dl.none && Clock::now() >= dl.at; }

// ppoll that lets SIGINT through; -1 with errno EINTR when it came.
int waitOn(pollfd* fds, nfds_t n, Millis ms) {
  timespec ts{static_cast<time_t>(ms.count() / 1000),
              static_cast<long>(ms.count() % 1000) * 1000000L};
  return ppoll(fds, n, &ts, waitSet);
}

// Interruptible pause; false when SIGINT came.
bool pause(Millis ms) {
  waitOn(nullptr, 0, ms);
  return !gotSigint;
}

// Our turn has been ended by the overseer, which dropped us.
bool turnEnded() { return holding && currentTurn(turnFd) != heldTurn; }

// The overseer has ended: it no longer holds OVERSEER_LOCK.  An overseer
// that lets go of our FIFOs and still holds its lock runs on.
bool overseerEnded() { return fixedLockHeld(OVERSEER_LOCK) != 1; }

// Whether the overseer has ended, or ends within ms (Ctrl-C ends the look).
bool endsWithin(Millis ms) {
  auto until = Clock::now() + ms;
  for (;;) {
    if (overseerEnded()) return true;
    if (Clock::now() >= until || !pause(Millis(10))) return false;
  }
}

// The FIFO we write requests into is no longer the one at PIPE_FROM_INT
// (the overseer has put a fresh one in its place, or the path is gone):
// the overseer opens that FIFO only by its path, so it will never read
// from ours again.
bool requestFifoReplaced() {
  struct stat ours, atPath;
  if (fstat(p_to_ov, &ours) == -1) return false;
  if (lstat(PIPE_FROM_INT, &atPath) == -1) return errno == ENOENT;
  return atPath.st_ino != ours.st_ino || atPath.st_dev != ours.st_dev;
}

// Every byte of the request sent last is still in our FIFO, unread.  A
// FIFO keeps what nobody has read while a writer holds it open, also once
// its last reader has let go.
bool requestUnread() {
  int queued = 0;
  if (sentRequest.empty() || ioctl(p_to_ov, FIONREAD, &queued) == -1) return false;
  return static_cast<size_t>(queued) >= sentRequest.size();
}

// Watches whether the overseer still holds its end of PIPE_FROM_INT.
struct sLiveness {
  bool closed = false;      // the overseer's end was found closed
  Clock::time_point since;  // when it was last found closed, or last looked at
};

// What one look at our write end of PIPE_FROM_INT tells.
enum Liveness {
  LIVE,      // the overseer reads it, or may come back to it
  ENDED,     // its end has been closed for longer than GONE_AFTER, and it has ended
  REPLACED,  // its end is closed, and a fresh FIFO is at the path: it never comes back
};

// Takes one poll result of our write end of PIPE_FROM_INT into account.
// An overseer that closes its end and still runs is reconnecting: it opens
// the same FIFO again at once (and finds there what we wrote), unless it
// has put a fresh one in place.
Liveness lookAtOverseer(sLiveness& l, short revents) {
  if (!(revents & POLLERR)) {
    l.closed = false;
    return LIVE;
  }
  if (requestFifoReplaced()) return REPLACED;
  auto now = Clock::now();
  if (!l.closed) {
    l.closed = true;
    l.since = now;
  }
  if (now - l.since <= GONE_AFTER) return LIVE;
  if (overseerEnded()) return ENDED;
  l.since = now;  // it runs: look again after another GONE_AFTER
  return LIVE;
}

// Why the overseer let go of our FIFOs without a whole reply, once a fresh
// request FIFO is at the path; replyBegun: some byte of the reply came.
//
// OUT_UNREAD means the request can be sent again without ever being
// performed twice.  That holds when all of these do:
//  - our FIFO will never be read again (requestFifoReplaced, and no reader
//    holds it): what it holds now is final;
//  - every byte of the request is still in it (requestUnread): a FIFO is
//    read from its front only, and behind our request nothing is written
//    by an interpreter that takes turns, since we hold the turn;
//  - our turn is still ours and no byte of a reply came: the overseer
//    reads a request whole and serves it before it reads anything else,
//    and drops a client only as it serves a request or between requests;
//    so had it read ours, it would have written the reply for us (on the
//    FIFOs we hold, or on the listing's, which we hold or were dropped for
//    not opening) before letting go, ended with a shutdown, or, dropping
//    us (the turn holder when ours was read), ended our turn.
// The second condition rules the double performance out by what the
// kernel holds, the third by how the overseer serves: a peer that takes no
// turn and writes behind our request, which could make the second look
// true for a request already read, does not make the third.
Outcome lostConnection(bool replyBegun) {
  if (turnEnded()) return OUT_DROPPED;
  if (!replyBegun && requestUnread()) return OUT_UNREAD;
  return overseerEnded() ? OUT_GONE : OUT_LOST;
}

// Sends sentRequest through the turn holder, lastHolder (forward.h), and
// waits for its reply.  False when it was not sent on, and will not be:
// there was nothing to send to, the holder sent nothing to the overseer,
// or we withdrew it (the holder stopped or ended before it took it).  True
// with the outcome otherwise: OUT_OK (the reply is in relayedText or
// relayedGone), or why none came.
bool forwardToHolder(const sDeadline& dl, Outcome& o) {
  Fd token;
  Fd s = forwardSend(lastHolder, sentRequest, token);
  if (!s.valid()) return false;
  std::string listing;
  bool taken = false;  // the holder has the token: it is for its reply to end this
  std::string buf(FWD_MESSAGE_MAX + 1, '\0');
  for (;;) {
    pollfd p{s.get(), POLLIN, 0};
    int r = waitOn(&p, 1, left(dl, Millis(50)));
    bool stop = r == -1 && gotSigint;
    if (r > 0) {
      ssize_t n = recv(s.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        std::string body = buf.substr(1, static_cast<size_t>(n) - 1);
        o = OUT_OK;
        switch (buf[0]) {
          case FWD_ANSWER:
            relayedText = body;
            relayed = true;
            return true;
          case FWD_LISTING:
            listing += body;
            taken = true;
            continue;
          case FWD_END:
            relayedText = listing;
            relayed = true;
            return true;
          case FWD_SHUTDOWN:
            relayedGone = body == "1";
            relayed = true;
            return true;
          case FWD_UNSENT:
            return false;
          default:
            o = body == std::to_string(OUT_GONE) ? OUT_GONE : OUT_RELAY_LOST;
            return true;
        }
      }
      if (n == -1 && errno == EAGAIN) continue;
      // The holder let go without a reply: ended, or it refused us.
      if (!taken && forwardWithdraw(token.get())) return false;
      o = OUT_RELAY_LOST;
      return true;
    }
    if (!stop && !expired(dl) && (taken || !processStopped(lastHolder))) continue;
    if (!taken && forwardWithdraw(token.get())) {
      if (!stop && !expired(dl)) return false;  // stopped: wait for the turn instead
      o = stop ? OUT_INTERRUPTED : OUT_BUSY;
      return true;
    }
    taken = true;
    if (stop || expired(dl)) {
      o = stop ? OUT_INTERRUPTED : OUT_TIMED_OUT;
      return true;
    }
  }
}

// Takes the current turn, waiting (bounded) while another interpreter
// holds it.
Outcome takeOurTurn(const sDeadline& dl) {
  if (turnFd == -1) turnFd = openSharedFile(INTERP_LOCK);
  if (turnFd == -1) {
    perrorFixed((std::string("interp: ") + INTERP_LOCK).c_str());
    return OUT_FAILED;
  }
  auto start = Clock::now();
  bool announced = false;
  bool waiting = false;
  Millis backoff = Millis(1);
  struct Unmark {
    bool& on;
    ~Unmark() {
      if (on) markWaiting(turnFd, false);
    }
  } unmark{waiting};
  for (;;) {
    uint64_t n = currentTurn(turnFd);
    if (takeTurn(turnFd, n)) {
      // The turn may have ended between our look and our lock.
      if (currentTurn(turnFd) != n) {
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
    if (forwardable && lastHolder > 0 && !processStopped(lastHolder)) {
      Outcome f;
      if (forwardToHolder(dl, f)) return f == OUT_OK ? OUT_RELAYED : f;
    }
    if (!announced && Clock::now() - start >= ANNOUNCE_AFTER) {
      std::fprintf(stderr,
                   tr("interp: à espera da vez: o interp %d está ligado ao overseer "
                      "(Ctrl-C para desistir)...\n"),
                   lastHolder);
      announced = true;
    }
    if (expired(dl)) return OUT_BUSY;
    if (!pause(left(dl, backoff))) return OUT_INTERRUPTED;
    backoff = std::min(backoff * 2, Millis(50));
  }
}

}  // namespace

int busyHolder() { return lastHolder; }

void channelInit() {
  struct sigaction sa {};
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait must end
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIG_TO_FILE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  letSigintThrough = old;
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
    sigtimedwait(&only, nullptr, &now);
    gotSigint = 1;
  }
  return gotSigint != 0;
}
void clearInterrupt() { gotSigint = 0; }
bool connectedToOverseer() { return p_to_ov != -1; }

namespace {

// Closes our ends of the interpreter FIFOs; the turn is kept.
void closeFifos() {
  if (p_to_ov != -1) close(p_to_ov);
  if (p_from_ov != -1) close(p_from_ov);
  p_to_ov = p_from_ov = -1;
  pendingAnswers.clear();
  answered = false;
}

}  // namespace

void disconnectOverseer() {
  // Before the turn ends: the next holder puts its own socket in place.
  forwardUnlisten(listener, !turnEnded());
  closeFifos();
  if (owedListingFd != -1) close(owedListingFd);
  owedListingFd = -1;
  owed.clear();
  if (holding) {
    endTurn(turnFd, heldTurn);
    leaveTurn(turnFd, heldTurn);
    holding = false;
  }
}

Outcome connectOverseer(const sDeadline& dl) {
  if (connectedToOverseer() && !turnEnded()) return OUT_OK;
  if (connectedToOverseer()) {
    std::fputs(tr("interp: o overseer tinha desligado este interp; a ligar de novo.\n"), stderr);
    disconnectOverseer();
  }
  if (!holding) {
    Outcome t = takeOurTurn(dl);
    if (t != OUT_OK) return t;
  }
  // A write-only non-blocking open of a FIFO fails with ENXIO until a
  // reader has it open: until the overseer waits for a connection.
  //
  // Stopped (Ctrl-Z) before we are connected, we may have lost our turn
  // meanwhile: the overseer ends the turn of a holder stopped for too long
  // while others wait, and then puts fresh FIFOs in place.  It ends the
  // turn first, so a look at the turn after each open tells: a FIFO opened
  // before the replacement is an old one, which nobody uses any more; one
  // opened after it, with the turn still ours, cannot be.
  auto start = Clock::now();
  bool announced = false;
  Millis backoff = Millis(1);
  for (;;) {
    if (turnEnded()) return OUT_TURN_LOST;
    p_to_ov = openOrCreateFifo(PIPE_FROM_INT, O_WRONLY | O_NONBLOCK);
    if (p_to_ov != -1) break;
    if (errno != ENXIO) {
      perrorFixed((std::string("interp: ") + PIPE_FROM_INT).c_str());
      return OUT_FAILED;
    }
    if (!announced && Clock::now() - start >= ANNOUNCE_AFTER) {
      std::fputs(tr("interp: à espera do overseer (Ctrl-C para desistir)...\n"), stderr);
      announced = true;
    }
    if (expired(dl)) return OUT_TIMED_OUT;
    if (!pause(left(dl, backoff))) return OUT_INTERRUPTED;
    backoff = std::min(backoff * 2, Millis(100));
  }
  // The overseer opens PIPE_TO_INT for writing next and waits for a
  // reader; a non-blocking read open never waits, and no hang-up is
  // reported on it before a writer has come.
  p_from_ov = openOrCreateFifo(PIPE_TO_INT, O_RDONLY | O_NONBLOCK);
  if (p_from_ov == -1) {
    perrorFixed((std::string("interp: ") + PIPE_TO_INT).c_str());
    disconnectOverseer();
    return OUT_FAILED;
  }
  if (turnEnded()) {
    disconnectOverseer();
    return OUT_TURN_LOST;
  }
  if (announced) std::fputs(tr("interp: ligado ao overseer.\n"), stderr);
  if (serveOthers && !listener.valid()) listener = forwardListen();
  return OUT_OK;
}

namespace {

// The next answer on the connection, without its NUL.
Outcome awaitAnswer(std::string& answer, const sDeadline& dl) {
  sLiveness live;
  char buf[1024];
  for (;;) {
    size_t nul = pendingAnswers.find('\0');
    if (nul != std::string::npos) {
      answer = pendingAnswers.substr(0, nul);
      pendingAnswers.erase(0, nul + 1);
      answered = true;
      return OUT_OK;
    }
    if (turnEnded()) return OUT_DROPPED;
    if (expired(dl)) return OUT_TIMED_OUT;
    pollfd p[2] = {{p_from_ov, POLLIN, 0}, {p_to_ov, 0, 0}};
    if (waitOn(p, 2, left(dl, Millis(100))) == -1 && gotSigint) return OUT_INTERRUPTED;
    bool idle = true;  // nothing came: only hang-up or error states
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(p_from_ov, buf, sizeof buf);
      if (n > 0) {
        pendingAnswers.append(buf, static_cast<size_t>(n));
        idle = false;
      }
      // n == 0: no writer at this moment (the overseer may be between its
      // close and its reopen); the liveness test below decides.
    }
    Liveness v = lookAtOverseer(live, p[1].revents);
    if (v == REPLACED) {
      // It closed both ends before it put the fresh FIFOs in place: what
      // it wrote for us is all here.
      ssize_t n;
      while ((n = read(p_from_ov, buf, sizeof buf)) > 0)
        pendingAnswers.append(buf, static_cast<size_t>(n));
      if (pendingAnswers.find('\0') != std::string::npos) continue;
      return lostConnection(!pendingAnswers.empty());
    }
    if (v == ENDED) return OUT_GONE;
    if (idle && (p[0].revents & POLLHUP || p[1].revents & POLLERR) && !pause(Millis(10)))
      return OUT_INTERRUPTED;
  }
}

// A listing read from fd (PIPE_STATUS, open for reading) to end of file.
Outcome awaitListing(int fd, std::string& listing, const sDeadline& dl) {
  sLiveness live;
  char buf[4096];
  for (;;) {
    if (turnEnded()) return OUT_DROPPED;
    if (expired(dl)) return OUT_TIMED_OUT;
    pollfd p[2] = {{fd, POLLIN, 0}, {p_to_ov, 0, 0}};
    if (waitOn(p, 2, left(dl, Millis(100))) == -1 && gotSigint) return OUT_INTERRUPTED;
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        listing.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        answered = true;
        return OUT_OK;
      }
      if (errno != EAGAIN) {
        std::perror("interp: read PIPE_STATUS");
        return OUT_FAILED;
      }
    }
    Liveness v = lookAtOverseer(live, p[1].revents);
    if (v == REPLACED) {
      // A listing written before the overseer let go is read to its end.
      pollfd last{fd, POLLIN, 0};
      if (poll(&last, 1, 0) == 1 && (last.revents & (POLLIN | POLLHUP))) continue;
      return lostConnection(!listing.empty());
    }
    if (v == ENDED) return OUT_GONE;
    if ((p[1].revents & POLLERR) && !pause(Millis(10))) return OUT_INTERRUPTED;
  }
}

// The overseer opens PIPE_STATUS for writing and waits for our reader.  A
// non-blocking read open returns at once, and poll reports no hang-up
// before the overseer's writer has come and gone: end of file is the end
// of the listing.  -1 (reported) when it cannot be opened.
int openListing() {
  int fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
  if (fd == -1) perrorFixed((std::string("interp: ") + PIPE_STATUS).c_str());
  return fd;
}

// True for the ways a wait ends while its reply may still come.
bool replyMayCome(Outcome o) { return o == OUT_INTERRUPTED || o == OUT_TIMED_OUT; }

// Takes and drops what the overseer owes, in order.  OUT_OK once nothing
// is owed (an overseer found gone, or one that has dropped us and ended our
// turn, owes nothing: the connection is closed).
Outcome settleOwed(const sDeadline& dl) {
  while (!owed.empty()) {
    std::string dropped;
    Outcome o;
    if (owed.front() == OWED_ANSWER) {
      o = awaitAnswer(dropped, dl);
    } else {
      if (owedListingFd == -1) owedListingFd = openListing();
      o = owedListingFd == -1 ? OUT_FAILED : awaitListing(owedListingFd, dropped, dl);
      if (o == OUT_OK) {
        close(owedListingFd);
        owedListingFd = -1;
      }
    }
    if (o == OUT_GONE || o == OUT_DROPPED || o == OUT_UNREAD || o == OUT_LOST) {
      disconnectOverseer();
      return OUT_OK;
    }
    if (o != OUT_OK) return o;
    owed.pop_front();
  }
  return OUT_OK;
}

}  // namespace

namespace {

// Sends sentRequest, connecting first if need be (sendRequest).
Outcome writeRequest(const sDeadline& dl) {
  for (;;) {
    Outcome o = settleOwed(dl);
    if (o != OUT_OK) return o;
    // A waiter's request goes only on the connection it was taken for.
    if (forwarding && (!holding || turnEnded())) return OUT_TURN_LOST;
    forwardable = !forwarding && !connectedToOverseer() && !holding;
    o = connectOverseer(dl);
    forwardable = false;
    if (o == OUT_RELAYED) return OUT_OK;
    if (o != OUT_OK) return o;
    // A request is at most 513 bytes, below PIPE_BUF: a non-blocking write
    // puts it in whole or not at all.
    ssize_t n = write(p_to_ov, sentRequest.data(), sentRequest.size());
    if (n == static_cast<ssize_t>(sentRequest.size())) return OUT_OK;
    if (n == -1 && errno == EAGAIN) {
      if (expired(dl)) return OUT_TIMED_OUT;
      // Room, or no reader (POLLERR): the next write tells which.
      pollfd p{p_to_ov, POLLOUT, 0};
      if (waitOn(&p, 1, left(dl, Millis(100))) == -1 && gotSigint) return OUT_INTERRUPTED;
      continue;
    }
    if (n == -1 && errno == EPIPE) {
      // The overseer closed its end.  On a fresh connection it may still
      // be closing the previous interpreter's; on one it has served it is
      // gone, unless it still holds its lock GONE_AFTER later (it was
      // reconnecting, or putting fresh FIFOs in place; an ending one lets
      // go of the lock with its FIFOs).  Nothing of the request went in:
      // connect again (waiting, bounded) and resend.
      bool wasServed = answered;
      disconnectOverseer();
      if (wasServed && endsWithin(GONE_AFTER)) return OUT_GONE;
      continue;
    }
    std::perror("interp: write PIPE_FROM_INT");
    disconnectOverseer();
    return OUT_FAILED;
  }
}

// Sends the request again, on the fresh FIFOs, keeping our turn: the
// overseer put them in place before it read it from the old one
// (lostConnection).  Once per request.  Nothing is owed when this fails:
// nothing went in.
Outcome resendRequest(const sDeadline& dl) {
  resent = true;
  closeFifos();
  return writeRequest(dl);
}

}  // namespace

Outcome sendRequest(const std::string& bytes, const sDeadline& dl) {
  sentRequest = bytes;
  resent = false;
  relayed = false;
  return writeRequest(dl);
}

bool repliesOwed() { return !owed.empty(); }

Outcome readAnswer(std::string& answer, const sDeadline& dl) {
  if (relayed) {
    relayed = false;
    answer = relayedText;
    return OUT_OK;
  }
  Outcome o = awaitAnswer(answer, dl);
  if (o == OUT_UNREAD && !resent) {
    o = resendRequest(dl);
    if (o != OUT_OK) return o;
    o = awaitAnswer(answer, dl);
  }
  if (replyMayCome(o)) owed.push_back(OWED_ANSWER);
  return o;
}

Outcome readStatus(std::string& listing, const sDeadline& dl) {
  if (relayed) {
    relayed = false;
    listing = relayedText;
    return OUT_OK;
  }
  listing.clear();
  Fd fd(openListing());
  if (!fd.valid()) return OUT_FAILED;
  Outcome o = awaitListing(fd.get(), listing, dl);
  if (o == OUT_UNREAD && !resent) {
    fd.reset();
    o = resendRequest(dl);
    if (o != OUT_OK) return o;
    fd.reset(openListing());
    if (!fd.valid()) return OUT_FAILED;
    o = awaitListing(fd.get(), listing, dl);
  }
  if (replyMayCome(o)) {
    owed.push_back(OWED_LISTING);
    owedListingFd = fd.release();  // what came of it is dropped with the rest
  }
  return o;
}

bool awaitShutdown(const sDeadline& dl) {
  if (relayed) {
    relayed = false;
    return relayedGone;
  }
  // The overseer's end of PIPE_FROM_INT closes when its group is killed.
  sDeadline bound = dl;
  auto cap = Clock::now() + std::chrono::seconds(3);
  if (bound.none || bound.at > cap) bound = sDeadline{false, cap};
  while (connectedToOverseer() && !expired(bound)) {
    pollfd p{p_to_ov, 0, 0};
    if (waitOn(&p, 1, left(bound, Millis(100))) == -1 && gotSigint) break;
    if (!(p.revents & POLLERR)) continue;
    // Its end closed: it has ended, or it has put fresh FIFOs in place
    // before it read the shutdown, which then goes again (once), or it
    // is between the two.
    if (requestFifoReplaced()) {
      if (resent || lostConnection(false) != OUT_UNREAD || resendRequest(bound) != OUT_OK) break;
      continue;
    }
    if (overseerEnded() || !pause(Millis(10))) break;
  }
  disconnectOverseer();
  return overseerEnded();
}

bool noPrinterWindow() {
  // A write-only non-blocking open of a FIFO fails with ENXIO while no
  // process has it open for reading.  The printer holds a writer of its
  // own, so our open and close never make it see an end of file.
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  if (fd == -1) return errno == ENXIO;
  close(fd);
  return false;
}

void serveWaitingInterps() { serveOthers = true; }

int servingHolder() {
  if (holding) return 0;
  if (turnFd == -1) turnFd = openSharedFile(INTERP_LOCK);
  if (turnFd == -1) return 0;
  pid_t holder = turnHolder(turnFd, currentTurn(turnFd));
  if (holder <= 0 || holder == getpid() || processStopped(holder) || !forwardListening(holder))
    return 0;
  lastHolder = holder;
  return holder;
}

int waitingInterpsFd() { return listener.get(); }

namespace {

// Serves one waiter's request that we have taken, on our connection, and
// sends its reply back.  True when something was said on standard error.
bool serveOne(sForwarded& f) {
  // Our own Ctrl-C waits for the prompt: this request is the waiter's.
  sig_atomic_t hadSigint = gotSigint;
  gotSigint = 0;
  waitSet = &keepSigintBlocked;
  forwarding = true;
  sDeadline dl{false, Clock::now() + FORWARD_WAIT};
  int code = static_cast<unsigned char>(f.request[0]);
  bool said = false;
  Outcome o = sendRequest(f.request, dl);
  if (o != OUT_OK) {
    forwardReply(f.conn.get(), FWD_UNSENT, "");
  } else if (code == CMD_SHUTDOWN) {
    bool gone = awaitShutdown(dl);
    forwardReply(f.conn.get(), FWD_SHUTDOWN, gone ? "1" : "0");
    std::fprintf(stderr, tr("interp: o interp %d pediu o encerramento do sistema\n"),
                 static_cast<int>(f.pid));
    said = true;
  } else {
    std::string text;
    o = code == CMD_STATUS ? readStatus(text, dl) : readAnswer(text, dl);
    if (o == OUT_OK && code == CMD_STATUS) {
      bool good = true;
      for (size_t at = 0; good && at < text.size(); at += FWD_MESSAGE_MAX)
        good = forwardReply(f.conn.get(), FWD_LISTING, text.substr(at, FWD_MESSAGE_MAX));
      if (good) forwardReply(f.conn.get(), FWD_END, "");
    } else if (o == OUT_OK) {
      forwardReply(f.conn.get(), FWD_ANSWER, text);
    } else if (o == OUT_UNREAD) {
      // Never read by the overseer, also once sent again: not performed.
      forwardReply(f.conn.get(), FWD_UNSENT, "");
    } else {
      forwardReply(f.conn.get(), FWD_LOST, std::to_string(o));
    }
    // As for a request of our own that failed (failedWait): a reply still
    // owed keeps the connection, one that cannot come closes it.
    if (o != OUT_OK && (!repliesOwed() || (o != OUT_INTERRUPTED && o != OUT_TIMED_OUT)))
      disconnectOverseer();
  }
  forwarding = false;
  waitSet = &letSigintThrough;
  gotSigint = hadSigint;
  return said;
}

}  // namespace

bool serveWaiting() {
  bool said = false;
  sForwarded f;
  while (listener.valid() && forwardAccept(listener.get(), f)) {
    // Only on a connection of our turn that owes nothing: a waiter's
    // request never waits behind a reply owed to us.  Refused, the waiter
    // waits for the turn.
    if (!connectedToOverseer() || turnEnded() || repliesOwed()) {
      forwardReply(f.conn.get(), FWD_UNSENT, "");
      if (turnEnded()) forwardUnlisten(listener, false);
      continue;
    }
    if (!forwardClaim(f)) continue;  // withdrawn meanwhile
    said = serveOne(f) || said;
  }
  return said;
}
