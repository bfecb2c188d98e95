// Why the overseer let go of interp's FIFOs without a whole reply: a
// request is sent again only when it can never have been performed.
#include "lost_connection.h"

#include <gtest/gtest.h>

namespace {

bool ended() { return true; }
bool running() { return false; }

TEST(LostConnection, SendsAgainOnlyARequestNeverRead) {
  struct Case {
    sLostFacts facts;
    bool overseerEnded;
    Outcome why;
  } cases[] = {
      // Dropped: the turn is no longer ours, whatever the FIFO holds.
      {{true, false, true}, false, OUT_DROPPED},
      {{true, false, true}, true, OUT_DROPPED},
      {{true, true, false}, true, OUT_DROPPED},
      // Never read: the whole request is still in the FIFO put aside.
      {{false, false, true}, false, OUT_UNREAD},
      {{false, false, true}, true, OUT_UNREAD},
      // Read, or perhaps read: never sent again.
      {{false, true, true}, false, OUT_LOST},  // a reply had begun
      {{false, true, true}, true, OUT_GONE},
      {{false, false, false}, false, OUT_LOST},  // some of it was taken
      {{false, false, false}, true, OUT_GONE},
      {{false, true, false}, false, OUT_LOST},
      {{false, true, false}, true, OUT_GONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "turnEnded " << c.facts.turnEnded << " replyBegun " << c.facts.replyBegun
                 << " requestUnread " << c.facts.requestUnread << " overseerEnded "
                 << c.overseerEnded);
    EXPECT_EQ(whyLost(c.facts, c.overseerEnded ? ended : running), c.why);
  }
}

}  // namespace
