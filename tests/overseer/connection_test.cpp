// The interpreter's connection: a request cut short, a reconnection, an
// answer FIFO closed under the overseer; and what each does to the
// watchers' output.
#include <gtest/gtest.h>

#include "overseer_fixture.h"

namespace {

using namespace overseer_sys;

TEST_F(OverseerTest, CutShortRequestIsDroppedAndTheOverseerReconnects) {
  pid_t pid = watch("f.log");
  ASSERT_TRUE(outputAt(pid, PIPE_PRINTER));
  const std::string cuts[] = {std::string(1, ADD_STRING), std::string("\x02\x05", 2),
                              "\x02\x05"
                              "f.l",
                              encode(ADD_STRING, {"f.log"}),
                              encode(ADD_STRING, {"f.log"}) +
                                  "\x09"
                                  "ab"};
  int i = 0;
  for (const auto& cut : cuts) {
    ++i;
    ASSERT_TRUE(in.send(cut)) << i;
    in.disconnect();
    // Connecting again before the overseer has met the end of file would
    // make us the writer that it goes on reading from: wait until it has
    // sent its watcher to the fallback file, and once connected, back.
    ASSERT_TRUE(outputAt(pid, FILE_PRINTER)) << i;
    ASSERT_TRUE(in.connect()) << i;
    ASSERT_TRUE(outputAt(pid, PIPE_PRINTER)) << i;
    EXPECT_EQ(in.status(), entry(pid, "f.log", NO_STRINGS));
  }
  // No part of a dropped request reached the watcher.
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("f.log", "s"));
  EXPECT_EQ(matchesFor("f.log", "f.l ab s"), Strings{"s"});
}

TEST_F(OverseerTest, ReconnectionSwitchesTheWatchersOutputAndKeepsTheRegistry) {
  pid_t pid = watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  ASSERT_TRUE(appendUntilShown("f.log", "s"));
  EXPECT_EQ(slurp(FILE_PRINTER), "");
  // While no interpreter is there the watchers write to the fallback file,
  // and once one is back, to the printer window again.  (Each switch is
  // seen taken before the next is caused: two that wait at once have lost
  // their order.)
  in.disconnect();
  ASSERT_TRUE(appendUntilShown("f.log", "s", FILE_PRINTER)) << slurp(FILE_PRINTER);
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(appendUntilShown("f.log", "s")) << printer.text();
  std::string away = slurp(FILE_PRINTER);
  EXPECT_EQ(matchesFor("f.log", "s"), Strings{"s"});
  EXPECT_EQ(slurp(FILE_PRINTER), away);
  EXPECT_EQ(in.status(), entry(pid, "f.log", "\"s\"\n\n"));
}

TEST_F(OverseerTest, AnswerToAClosedAnswerFifoIsDroppedAndTheOverseerReconnects) {
  // Once an answer came, the overseer holds the answer FIFO open.
  ASSERT_EQ(in.ask(ADD_FILE, {"missing"}), NO_FILE);
  in.closeAnswers();
  ASSERT_TRUE(in.send(encode(ADD_FILE, {"f.log"})));
  // The watcher that this very request started is sent to the fallback
  // file too: the signal waits, blocked, until the watcher collects it.
  pid_t pid = watcherOf("f.log");
  ASSERT_TRUE(outputAt(pid, FILE_PRINTER));
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(outputAt(pid, PIPE_PRINTER));
  // The request was performed; its answer is not sent again.
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ALREADY);
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  EXPECT_TRUE(appendUntilShown("f.log", "s"));
}

}  // namespace
