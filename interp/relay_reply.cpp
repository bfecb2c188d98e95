#include "relay_reply.h"

#include "forward.h"

sReplyMessage failedReply(bool sent, Outcome o) {
  // OUT_UNREAD: never read by the overseer, also once sent again.
  if (!sent || o == OUT_UNREAD) return {FWD_UNSENT, ""};
  return {FWD_LOST, std::to_string(o)};
}

RelayRead takeReply(const sReplyMessage& m, std::string& listing, sRelayed& reply, Outcome& o) {
  o = OUT_OK;
  switch (m.kind) {
    case FWD_ANSWER:
      reply.text = m.body;
      return RELAY_DONE;
    case FWD_LISTING:
      listing += m.body;
      return RELAY_MORE;
    case FWD_END:
      reply.text = listing;
      return RELAY_DONE;
    case FWD_SHUTDOWN:
      reply.gone = m.body == "1";
      return RELAY_DONE;
    case FWD_UNSENT:
      return RELAY_UNSENT;
    default:
      o = m.body == std::to_string(OUT_GONE) ? OUT_GONE : OUT_RELAY_LOST;
      return RELAY_DONE;
  }
}
