// Why the overseer let go of interp's FIFOs without a whole reply, once a
// fresh request FIFO is at the path (channel.cpp; the reasoning is in
// docs/architecture.md, "One request, from interp to its answer").
#pragma once

#include "outcome.h"

// What interp can tell once the overseer has let go.
struct sLostFacts {
  bool turnEnded;      // the overseer ended our turn
  bool replyBegun;     // some byte of the reply came
  bool requestUnread;  // every byte of the request is still in our old FIFO
};

// OUT_DROPPED, OUT_UNREAD (the request was never read: it may be sent
// again), or, as overseerEnded (asked only then) tells, OUT_GONE or
// OUT_LOST.  Invariant: OUT_UNREAD only while the turn is ours, no reply
// byte came and the whole request is still in the FIFO.
Outcome whyLost(const sLostFacts& f, bool (*overseerEnded)());
