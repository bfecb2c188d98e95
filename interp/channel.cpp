#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <utility>

#include "fd.h"
#include "fixed_path.h"
#include "forward.h"
#include "i18n.h"
#include "lost_connection.h"
#include "paths.h"
#include "protocol.h"
#include "relay.h"
#include "turn.h"

namespace {

int p_to_ov = -1;            // PIPE_FROM_INT, write end (O_NONBLOCK); -1: not connected
int p_from_ov = -1;          // PIPE_TO_INT, read end (O_NONBLOCK); -1: not connected
std::string pendingAnswers;  // bytes read from PIPE_TO_INT not yet handed out
bool answered = false;       // the overseer has answered on this connection
std::string sentRequest;     // the request being served, as sent
bool resent = false;         // it has been sent again once already

// Replies owed for requests whose wait was given up, in order: each is
// taken and dropped before the next request is sent.
enum Owed { OWED_ANSWER, OWED_LISTING };
std::deque<Owed> owed;
// PIPE_STATUS as a given-up listing left it open, read to its end on the
// same descriptor, if any.
Fd owedListing;

// The waiting interpreters (forward.h).
bool serveOthers = false;  // a session: serve them while connected
Fd listener;               // listening for them; none: not serving now
bool forwarding = false;   // a waiter's request is being served: no new turn is taken

// A reply that came through the turn holder, for the read that follows.
bool relayed = false;
sRelayed relayedReply;

// How long the holder serves one waiter's request at most.
constexpr Millis kForwardWait = Millis(10000);

// How long the overseer's end of PIPE_FROM_INT may stay closed before we
// take it as gone: a reconnection reopens it at once.
constexpr Millis kGoneAfter = Millis(500);

// The overseer has ended: it no longer holds OVERSEER_LOCK.
bool overseerEnded() { return fixedLockHeld(OVERSEER_LOCK) != 1; }

// Whether the overseer has ended, or ends within ms (Ctrl-C ends the wait).
bool endsWithin(Millis ms) {
  auto until = Clock::now() + ms;
  for (;;) {
    if (overseerEnded()) return true;
    if (Clock::now() >= until || !pauseFor(Millis(10))) return false;
  }
}

// The FIFO we write requests into is no longer the one at PIPE_FROM_INT:
// the overseer opens it only by its path, so it never reads ours again.
bool requestFifoReplaced() {
  struct stat ours, atPath;
  if (fstat(p_to_ov, &ours) == -1) return false;
  if (lstat(PIPE_FROM_INT, &atPath) == -1) return errno == ENOENT;
  return atPath.st_ino != ours.st_ino || atPath.st_dev != ours.st_dev;
}

// Every byte of the request sent last is still in our FIFO, unread (a FIFO
// keeps them while a writer holds it open).
bool requestUnread() {
  int queued = 0;
  if (sentRequest.empty() || ioctl(p_to_ov, FIONREAD, &queued) == -1) return false;
  return static_cast<size_t>(queued) >= sentRequest.size();
}

// Watches whether the overseer still holds its end of PIPE_FROM_INT.
struct sLiveness {
  bool closed = false;      // the overseer's end was found closed
  Clock::time_point since;  // when it was last found closed, or last checked
};

// What one check of our write end of PIPE_FROM_INT tells.
enum Liveness {
  LIVE,      // the overseer reads it, or may come back to it
  ENDED,     // its end has been closed for longer than kGoneAfter, and it has ended
  REPLACED,  // its end is closed, and a fresh FIFO is at the path: it never comes back
};

// Takes one poll result of our write end into account; a closed end is
// ENDED only after kGoneAfter and once the overseer has given up its lock.
Liveness checkOverseer(sLiveness& l, short revents) {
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
  if (now - l.since <= kGoneAfter) return LIVE;
  if (overseerEnded()) return ENDED;
  l.since = now;  // it runs: check again after another kGoneAfter
  return LIVE;
}

// Why the overseer gave up the connection without a whole reply (whyLost); replyBegun:
// some byte of the reply came.
Outcome lostConnection(bool replyBegun) {
  return whyLost({turnEnded(), replyBegun, requestUnread()}, overseerEnded);
}

// While we wait for the turn, sentRequest goes through its holder
// (relay.h); served so, OUT_RELAYED, and the reply is kept for the read.
bool throughHolder(pid_t holder, const sDeadline& dl, Outcome& o) {
  if (!forwardToHolder(holder, sentRequest, dl, relayedReply, o)) return false;
  if (o == OUT_OK) {
    relayed = true;
    o = OUT_RELAYED;
  }
  return true;
}

// Closes our ends of the interpreter FIFOs; the turn is kept.
void closeFifos() {
  if (p_to_ov != -1) close(p_to_ov);
  if (p_from_ov != -1) close(p_from_ov);
  p_to_ov = p_from_ov = -1;
  pendingAnswers.clear();
  answered = false;
}

// connectOverseer; mayRelay: the request being sent may go through the
// turn holder.
Outcome connectTo(const sDeadline& dl, bool mayRelay) {
  if (connectedToOverseer() && !turnEnded()) return OUT_OK;
  if (connectedToOverseer()) {
    std::fputs(tr("interp: o overseer tinha desligado este interp; a ligar de novo.\n"), stderr);
    disconnectOverseer();
  }
  if (!holdingTurn()) {
    Outcome t = takeOurTurn(dl, mayRelay ? throughHolder : nullptr);
    if (t != OUT_OK) return t;
  }
  // ENXIO until the overseer waits; the turn, checked after each open,
  // tells a FIFO put aside while we were stopped (architecture.md, step 3).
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
    if (!announced && Clock::now() - start >= kAnnounceAfter) {
      std::fputs(tr("interp: à espera do overseer (Ctrl-C para desistir)...\n"), stderr);
      announced = true;
    }
    if (expired(dl)) return OUT_TIMED_OUT;
    if (!pauseFor(timeLeft(dl, backoff))) return OUT_INTERRUPTED;
    backoff = std::min(backoff * 2, Millis(100));
  }
  // A non-blocking read open never waits, and reports no hang-up before
  // the overseer's writer has come.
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

}  // namespace

void channelInit() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIG_TO_FILE, SIG_IGN);
  waitInit();
}

bool connectedToOverseer() { return p_to_ov != -1; }

void disconnectOverseer() {
  // Before the turn ends: the next holder puts its own socket in place.
  forwardUnlisten(listener, !turnEnded());
  closeFifos();
  owedListing.reset();
  owed.clear();
  endOurTurn();
}

Outcome connectOverseer(const sDeadline& dl) { return connectTo(dl, false); }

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
    if (waitOn(p, 2, timeLeft(dl, Millis(100))) == -1 && interrupted()) return OUT_INTERRUPTED;
    bool idle = true;  // nothing came: only hang-up or error states
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(p_from_ov, buf, sizeof buf);
      if (n > 0) {
        pendingAnswers.append(buf, static_cast<size_t>(n));
        idle = false;
      }
      // n == 0: no writer at this moment; the liveness check below decides.
    }
    Liveness v = checkOverseer(live, p[1].revents);
    if (v == REPLACED) {
      // It closed both ends before it replaced the FIFOs: all it wrote is here.
      ssize_t n;
      while ((n = read(p_from_ov, buf, sizeof buf)) > 0)
        pendingAnswers.append(buf, static_cast<size_t>(n));
      if (pendingAnswers.find('\0') != std::string::npos) continue;
      return lostConnection(!pendingAnswers.empty());
    }
    if (v == ENDED) return OUT_GONE;
    if (idle && (p[0].revents & POLLHUP || p[1].revents & POLLERR) && !pauseFor(Millis(10)))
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
    if (waitOn(p, 2, timeLeft(dl, Millis(100))) == -1 && interrupted()) return OUT_INTERRUPTED;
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
    Liveness v = checkOverseer(live, p[1].revents);
    if (v == REPLACED) {
      // A listing written before the overseer closed its end is read to its end.
      pollfd last{fd, POLLIN, 0};
      if (poll(&last, 1, 0) == 1 && (last.revents & (POLLIN | POLLHUP))) continue;
      return lostConnection(!listing.empty());
    }
    if (v == ENDED) return OUT_GONE;
    if ((p[1].revents & POLLERR) && !pauseFor(Millis(10))) return OUT_INTERRUPTED;
  }
}

// PIPE_STATUS opened for reading without blocking: end of file is the end
// of the listing.  -1 (reported) when it cannot be opened.
int openListing() {
  int fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
  if (fd == -1) perrorFixed((std::string("interp: ") + PIPE_STATUS).c_str());
  return fd;
}

// True for the ways a wait ends while its reply may still come.
bool replyMayCome(Outcome o) { return o == OUT_INTERRUPTED || o == OUT_TIMED_OUT; }

// Takes and drops what the overseer owes, in order.  OUT_OK once nothing
// is owed (an overseer gone, or one that dropped us, owes nothing).
Outcome settleOwed(const sDeadline& dl) {
  while (!owed.empty()) {
    std::string dropped;
    Outcome o;
    if (owed.front() == OWED_ANSWER) {
      o = awaitAnswer(dropped, dl);
    } else {
      if (!owedListing.valid()) owedListing.reset(openListing());
      o = !owedListing.valid() ? OUT_FAILED : awaitListing(owedListing.get(), dropped, dl);
      if (o == OUT_OK) owedListing.reset();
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

// Sends sentRequest, connecting first if need be (sendRequest).
Outcome writeRequest(const sDeadline& dl) {
  for (;;) {
    Outcome o = settleOwed(dl);
    if (o != OUT_OK) return o;
    // A waiter's request goes only on the connection it was taken for.
    if (forwarding && (!holdingTurn() || turnEnded())) return OUT_TURN_LOST;
    o = connectTo(dl, !forwarding && !connectedToOverseer() && !holdingTurn());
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
      if (waitOn(&p, 1, timeLeft(dl, Millis(100))) == -1 && interrupted()) return OUT_INTERRUPTED;
      continue;
    }
    if (n == -1 && errno == EPIPE) {
      // The overseer closed its end, and nothing went in: on a connection
      // it has served, it is gone unless it still holds its lock
      // kGoneAfter later; otherwise connect again and resend.
      bool wasServed = answered;
      disconnectOverseer();
      if (wasServed && endsWithin(kGoneAfter)) return OUT_GONE;
      continue;
    }
    std::perror("interp: write PIPE_FROM_INT");
    disconnectOverseer();
    return OUT_FAILED;
  }
}

// Sends the request again, once, on the fresh FIFOs, keeping our turn
// (lostConnection said OUT_UNREAD); nothing is owed when this fails.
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
    answer = relayedReply.text;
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
    listing = relayedReply.text;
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
    owedListing = std::move(fd);  // what came of it is dropped with the rest
  }
  return o;
}

bool awaitShutdown(const sDeadline& dl) {
  if (relayed) {
    relayed = false;
    return relayedReply.gone;
  }
  // The overseer's end of PIPE_FROM_INT closes when its group is killed.
  sDeadline bound = dl;
  auto cap = Clock::now() + std::chrono::seconds(3);
  if (bound.none || bound.at > cap) bound = sDeadline{false, cap};
  while (connectedToOverseer() && !expired(bound)) {
    pollfd p{p_to_ov, 0, 0};
    if (waitOn(&p, 1, timeLeft(bound, Millis(100))) == -1 && interrupted()) break;
    if (!(p.revents & POLLERR)) continue;
    // Its end closed: it has ended, or replaced the FIFOs before it read
    // the shutdown (sent again, once), or is between the two.
    if (requestFifoReplaced()) {
      if (resent || lostConnection(false) != OUT_UNREAD || resendRequest(bound) != OUT_OK) break;
      continue;
    }
    if (overseerEnded() || !pauseFor(Millis(10))) break;
  }
  disconnectOverseer();
  return overseerEnded();
}

bool noPrinterWindow() {
  // A write-only non-blocking open of a FIFO fails with ENXIO while no
  // process has it open for reading; the printer holds a writer of its
  // own, so our open and close never make it see an end of file.
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  if (fd == -1) return errno == ENXIO;
  close(fd);
  return false;
}

void serveWaitingInterps() { serveOthers = true; }

int waitingInterpsFd() { return listener.get(); }

namespace {

// Serves one waiter's request that we have taken, on our connection, and
// sends its reply back.  True when something was said on standard error.
bool serveOne(sForwarded& f) {
  InterruptsHeld held;  // our own Ctrl-C waits for the prompt: this request is the waiter's
  forwarding = true;
  sDeadline dl{false, Clock::now() + kForwardWait};
  int code = static_cast<unsigned char>(f.request[0]);
  bool said = false;
  Outcome o = sendRequest(f.request, dl);
  if (o != OUT_OK) {
    sReplyMessage m = failedReply(false, o);
    forwardReply(f.conn.get(), m.kind, m.body);
  } else if (code == CMD_SHUTDOWN) {
    bool gone = awaitShutdown(dl);
    forwardReply(f.conn.get(), kFwdShutdown, gone ? "1" : "0");
    std::fprintf(stderr, tr("interp: o interp %d pediu o encerramento do sistema\n"),
                 static_cast<int>(f.pid));
    said = true;
  } else {
    std::string text;
    o = code == CMD_STATUS ? readStatus(text, dl) : readAnswer(text, dl);
    if (o == OUT_OK && code == CMD_STATUS) {
      bool good = true;
      for (size_t at = 0; good && at < text.size(); at += kFwdMessageMax)
        good = forwardReply(f.conn.get(), kFwdListing, text.substr(at, kFwdMessageMax));
      if (good) forwardReply(f.conn.get(), kFwdEnd, "");
    } else if (o == OUT_OK) {
      forwardReply(f.conn.get(), kFwdAnswer, text);
    } else {
      sReplyMessage m = failedReply(true, o);
      forwardReply(f.conn.get(), m.kind, m.body);
    }
    // As for a request of our own that failed (failedWait): a reply still
    // owed keeps the connection, one that cannot come closes it.
    if (o != OUT_OK && (!repliesOwed() || (o != OUT_INTERRUPTED && o != OUT_TIMED_OUT)))
      disconnectOverseer();
  }
  forwarding = false;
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
      forwardReply(f.conn.get(), kFwdUnsent, "");
      if (turnEnded()) forwardUnlisten(listener, false);
      continue;
    }
    if (!forwardClaim(f)) continue;  // withdrawn meanwhile
    said = serveOne(f) || said;
  }
  return said;
}
