// The turn holder's reply to a waiter whose request it took (forward.h):
// what the holder sends when the overseer gave none, and what the waiter
// makes of each message.  Invariant: the waiter sends a request again (by
// the turn) only when the overseer never read it.
#pragma once

#include <string>

#include "outcome.h"

// The reply the turn holder gave back.
struct sRelayed {
  std::string text;   // the answer, or the listing
  bool gone = false;  // after a shutdown: the overseer was gone
};

// One reply message: its kind (FWD_*) and body.
struct sReplyMessage {
  char kind;
  std::string body;
};

// The holder's reply when its request did not end in OUT_OK: sent, it
// went to the overseer and its read ended with o; not sent, nothing went.
sReplyMessage failedReply(bool sent, Outcome o);

// What one message means to the waiter.
enum RelayRead {
  RELAY_MORE,    // a piece of the listing: more follows
  RELAY_DONE,    // the wait ends with o: OUT_OK (the reply in reply) or why none came
  RELAY_UNSENT,  // the overseer never had it: the waiter waits for the turn
};

// Takes one message: the reply into reply, a piece of the listing onto
// listing; o is set when it ends the wait.
RelayRead takeReply(const sReplyMessage& m, std::string& listing, sRelayed& reply, Outcome& o);
