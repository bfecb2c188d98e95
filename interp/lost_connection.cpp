/*
 * Picks the outcome of a lost connection, an ended turn outranking everything.
 */
#include "lost_connection.h"

Outcome whyLost(const sLostFacts& f, bool (*overseerEnded)()) {
  if (f.turnEnded) return OUT_DROPPED;
  if (!f.replyBegun && f.requestUnread) return OUT_UNREAD;
  return overseerEnded() ? OUT_GONE : OUT_LOST;
}
