/*
 * Converts a failed read into a message for the waiter and converts messages back into an outcome;
 * a listing is gathered piece by piece in the caller's string until its end message.
 */
#include "relay_reply.h"

#include "forward.h"

sReplyMessage failedReply(bool sent, Outcome o) {
  // OUT_UNREAD: never read by the overseer, also once sent again.
  if (!sent || o == OUT_UNREAD) return {kFwdUnsent, ""};
  return {kFwdLost, std::to_string(o)};
}

RelayRead takeReply(const sReplyMessage& m, std::string& listing, sRelayed& reply, Outcome& o) {
  o = OUT_OK;
  switch (m.kind) {
    case kFwdAnswer:
      reply.text = m.body;
      return RELAY_DONE;
    case kFwdListing:
      listing += m.body;
      return RELAY_MORE;
    case kFwdEnd:
      reply.text = listing;
      return RELAY_DONE;
    case kFwdShutdown:
      reply.gone = m.body == "1";
      return RELAY_DONE;
    case kFwdUnsent:
      return RELAY_UNSENT;
    default:
      // Only OUT_GONE is told apart by its number; a body with another number ends as
      // OUT_RELAY_LOST.
      o = m.body == std::to_string(OUT_GONE) ? OUT_GONE : OUT_RELAY_LOST;
      return RELAY_DONE;
  }
}
