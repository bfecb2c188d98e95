/*
 * Passes one request through the turn holder and settles how it ended. The token decides who may
 * still act: while it can be withdrawn, giving up leaves the request unperformed; once taken, only
 * a reply, a closed connection, an interrupt or the deadline ends the wait. False means the
 * request never reached the overseer.
 */
#include "relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "fd.h"
#include "forward.h"
#include "turn.h"

bool forwardToHolder(pid_t holder, const std::string& request, const sDeadline& dl, sRelayed& reply,
                     Outcome& o) {
  Fd token;
  Fd s = forwardSend(holder, request, token);
  if (!s.valid()) return false;
  std::string listing;
  bool taken = false;  // the holder has the token: it is for its reply to end this
  std::string buf(kFwdMessageMax + 1, '\0');
  for (;;) {
    pollfd p{s.get(), POLLIN, 0};
    // Short waits let a stopped holder be noticed even when no message comes.
    int r = waitOn(&p, 1, timeLeft(dl, Millis(50)));
    bool stop = r == -1 && interrupted();
    if (r > 0) {
      ssize_t n = recv(s.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        sReplyMessage m{buf[0], buf.substr(1, static_cast<size_t>(n) - 1)};
        switch (takeReply(m, listing, reply, o)) {
          case RELAY_MORE:
            taken = true;
            continue;
          case RELAY_DONE:
            return true;
          case RELAY_UNSENT:
            return false;
        }
      }
      if (n == -1 && errno == EAGAIN) continue;
      // The holder closed without a reply: ended, or it refused us.
      if (!taken && forwardWithdraw(token.get())) return false;
      o = OUT_RELAY_LOST;
      return true;
    }
    if (!stop && !expired(dl) && (taken || !holderStopped(holder))) continue;
    if (!taken && forwardWithdraw(token.get())) {
      if (!stop && !expired(dl)) return false;  // stopped: wait for the turn instead
      o = stop ? OUT_INTERRUPTED : OUT_BUSY;
      return true;
    }
    // The withdrawal failed, so the request is the holder's and holderStopped is not asked again.
    taken = true;
    if (stop || expired(dl)) {
      o = stop ? OUT_INTERRUPTED : OUT_TIMED_OUT;
      return true;
    }
  }
}
