// Requests forwarded by the interpreter session that holds the turn, for
// the ones that wait for it, over INTERP_SOCKET (SOCK_SEQPACKET, 0600, put
// in place by a rename; the listener checked by SO_PEERCRED): one message
// per request, framed as for the overseer, with a token, an eventfd whose
// counter is 1.  Invariant: a request is performed at most once, by
// whichever of holder and waiter reads the token's count first
// (docs/architecture.md, step 3 of a request).
//
// Replies, holder to waiter, each one message of a kind byte and a body:
//   kFwdAnswer    the answer text, without its NUL
//   kFwdListing   a piece of the status listing; kFwdEnd ends it
//   kFwdShutdown  after a shutdown: "1" once the overseer was gone, else "0"
//   kFwdUnsent    nothing was sent to the overseer: the waiter waits for
//                 the turn itself
//   kFwdLost      it was sent and no reply came: it may have been performed
#pragma once

#include <sys/types.h>

#include <string>

#include "fd.h"

inline constexpr char kFwdAnswer = 'a';
inline constexpr char kFwdListing = 'l';
inline constexpr char kFwdEnd = 'e';
inline constexpr char kFwdShutdown = 's';
inline constexpr char kFwdUnsent = 'n';
inline constexpr char kFwdLost = 'f';

// The largest message either side sends (a listing goes in pieces).
inline constexpr size_t kFwdMessageMax = 32768;

// ---- The holder's side ------------------------------------------------------

// Listens on INTERP_SOCKET; the listening socket (close-on-exec,
// non-blocking), or an invalid Fd when none can be had (the waiters then
// wait for the turn, as without forwarding).
Fd forwardListen();
// Stops listening; the path is removed when it still names our socket.
void forwardUnlisten(Fd& listener, bool removePath);

// One request taken from a waiter.
struct sForwarded {
  Fd conn;              // the waiter's connection
  Fd token;             // its eventfd
  std::string request;  // the framed request, checked whole
  pid_t pid = 0;        // the waiter
};
// Takes the next waiter from listener, with its request: true when one
// came whose uid is ours and whose message is one whole request with its
// token (waiting for that message at most a moment).  False when none is
// pending; one that is refused is closed and the next looked at.
bool forwardAccept(int listener, sForwarded& f);
// Takes the token: true when the request is ours to perform, false when
// its waiter has withdrawn it.
bool forwardClaim(sForwarded& f);
// Sends one reply message, waiting at most 3 s for room; false when the
// waiter is gone or does not read.
bool forwardReply(int conn, char kind, const std::string& body);

// ---- The waiter's side ------------------------------------------------------

// Connects to INTERP_SOCKET when its listener is holder and of our uid,
// and sends the request with a fresh token.  An invalid Fd when there is
// nothing to send to (no socket, no listener, another listener); token is
// the waiter's own end of the token then left unsent.
Fd forwardSend(pid_t holder, const std::string& request, Fd& token);
// Whether holder, of our uid, listens on INTERP_SOCKET (a connection
// made and closed at once, which the holder drops).
bool forwardListening(pid_t holder);
// Tries to take back the token: true when the request is withdrawn (the
// holder will never send it), false when the holder has taken it.
bool forwardWithdraw(int token);
