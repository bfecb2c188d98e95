// The listing waits for its reader, 3 s at most: while the interpreter
// that asked holds the request FIFO, and also after it let go (a script
// that sends the request and only then opens the listing).  An interpreter
// that holds the request FIFO and has not opened the listing by then is
// dropped; one that has gone holds nothing up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "answers.h"
#include "fifo_peers.h"
#include "fixed_path.h"
#include "paths.h"
#include "request_codes.h"
#include "system.h"

namespace testsys {
namespace {

using namespace answers;
const std::string EMPTY = EMPTY_LISTING;

class StatusReader : public ::testing::Test {
 protected:
  void SetUp() override { overseer = Session({binDir() + "/overseer"}, binDir()); }

  // Opens PIPE_STATUS and reads it to its end of file.
  static std::optional<std::string> readListing() {
    int fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
    if (fd == -1) return std::nullopt;
    std::string text;
    bool eof = false;
    auto until = std::chrono::steady_clock::now() + 5000ms;
    while (!eof && std::chrono::steady_clock::now() < until) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      // End of file counts only once the overseer has come and gone.
      if (n == 0 && !text.empty()) eof = true;
      if (n <= 0) std::this_thread::sleep_for(1ms);
    }
    close(fd);
    if (!eof) return std::nullopt;
    return text;
  }

  Session overseer;
};

TEST_F(StatusReader, AConnectedInterpreterIsWaitedForWithinTheBound) {
  Interp in;
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(in.send(encode(5)));
  std::this_thread::sleep_for(1000ms);  // a late reader, well within the bound
  EXPECT_EQ(readListing(), EMPTY);
  EXPECT_EQ(in.ask(codes::ADD_FILE, {""}), NO_FILE);
}

TEST_F(StatusReader, AConnectedInterpreterThatNeverOpensTheListingIsDropped) {
  Interp in;
  ASSERT_TRUE(in.connect());
  struct stat connected;
  ASSERT_EQ(stat(PIPE_TO_INT, &connected), 0);
  ASSERT_TRUE(in.send(encode(5)));
  // Dropped: fresh FIFOs are put in place of the ones it holds.
  ASSERT_TRUE(waitFor(
      [&] {
        struct stat now;
        return stat(PIPE_TO_INT, &now) == 0 && now.st_ino != connected.st_ino;
      },
      10000ms));
  EXPECT_EQ(in.ask(codes::ADD_FILE, {""}, 1000ms), std::nullopt);
  Interp next;
  ASSERT_TRUE(next.connect(10000ms));
  EXPECT_EQ(next.ask(codes::ADD_FILE, {""}, 10000ms), NO_FILE);
}

TEST_F(StatusReader, AScriptThatLetGoOfTheRequestFifoStillGetsItsListing) {
  {
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_EQ(in.ask(codes::ADD_FILE, {""}), NO_FILE);  // the overseer is connected
    ASSERT_TRUE(in.send(encode(5)));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readListing(), EMPTY);
}

TEST_F(StatusReader, AnInterpreterGoneWithoutReadingHoldsNothingUp) {
  {
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_EQ(in.ask(codes::ADD_FILE, {""}), NO_FILE);  // the overseer is connected
    ASSERT_TRUE(in.send(encode(5)));
  }
  // The overseer gives the listing up and reconnects: the next one is served.
  Interp next;
  ASSERT_TRUE(next.connect(10000ms));
  EXPECT_EQ(next.ask(codes::ADD_FILE, {""}, 10000ms), NO_FILE);
}

}  // namespace
}  // namespace testsys
