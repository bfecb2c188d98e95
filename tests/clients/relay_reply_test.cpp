// The turn holder's reply to a waiter whose request it took, as the waiter
// reads it: the reply whole, and a request sent again by the turn only
// when the overseer never had it.
#include "relay_reply.h"

#include <gtest/gtest.h>

#include <vector>

#include "forward.h"

namespace {

struct sRead {
  RelayRead step;
  Outcome o;
  sRelayed reply;
};

sRead readAll(const std::vector<sReplyMessage>& messages) {
  sRead r{RELAY_MORE, OUT_OK, {}};
  std::string listing;
  for (const auto& m : messages) {
    r.step = takeReply(m, listing, r.reply, r.o);
    if (r.step != RELAY_MORE) break;
  }
  return r;
}

TEST(RelayReply, TheWaiterGetsTheReplyWhole) {
  sRead answer = readAll({{kFwdAnswer, "ok\n"}});
  EXPECT_EQ(answer.step, RELAY_DONE);
  EXPECT_EQ(answer.o, OUT_OK);
  EXPECT_EQ(answer.reply.text, "ok\n");

  sRead listing =
      readAll({{kFwdListing, "FILE: /a\n"}, {kFwdListing, "FILE: /b\n"}, {kFwdEnd, ""}});
  EXPECT_EQ(listing.step, RELAY_DONE);
  EXPECT_EQ(listing.o, OUT_OK);
  EXPECT_EQ(listing.reply.text, "FILE: /a\nFILE: /b\n");

  EXPECT_EQ(readAll({{kFwdListing, "FILE: /a\n"}}).step, RELAY_MORE);
  EXPECT_TRUE(readAll({{kFwdShutdown, "1"}}).reply.gone);
  EXPECT_FALSE(readAll({{kFwdShutdown, "0"}}).reply.gone);
}

TEST(RelayReply, ARequestGoesAgainOnlyWhenTheOverseerNeverHadIt) {
  const Outcome ends[] = {OUT_TIMED_OUT, OUT_INTERRUPTED, OUT_GONE,   OUT_FAILED, OUT_BUSY,
                          OUT_DROPPED,   OUT_TURN_LOST,   OUT_UNREAD, OUT_LOST,   OUT_RELAY_LOST};
  for (bool sent : {false, true}) {
    for (Outcome end : ends) {
      SCOPED_TRACE(testing::Message() << "sent " << sent << " outcome " << end);
      sRead r = readAll({failedReply(sent, end)});
      if (!sent || end == OUT_UNREAD) {
        EXPECT_EQ(r.step, RELAY_UNSENT);
        continue;
      }
      // Perhaps performed: said so, never sent again.
      EXPECT_EQ(r.step, RELAY_DONE);
      EXPECT_EQ(r.o, end == OUT_GONE ? OUT_GONE : OUT_RELAY_LOST);
    }
  }
}

}  // namespace
