// Hand-overs served in every state of the watcher: in the middle of a pass
// that cannot go on, while waiting for a printer window, and the stale
// ones not at all.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_fixture.h"
#include "fixed_path.h"
#include "paths.h"

namespace testsys {
namespace {

// A watcher whose printer window has stopped reading: once the FIFO is
// full and its queue too, the pass over a long append cannot go on.
class StalledPass : public DaemonTest {
 protected:
  static constexpr int kLines = 60000;

  void SetUp() override {
    DaemonTest::SetUp();
    start("", false);
    reader = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    ASSERT_TRUE(w->waitOutput(PIPE_PRINTER));
  }
  void TearDown() override {
    if (reader != -1) close(reader);
  }

  // Appends the lines "x y <n>" and waits until the FIFO is full.
  void appendAndStall() {
    std::string lines;
    for (int i = 1; i <= kLines; ++i) lines += "x y " + std::to_string(i) + "\n";
    appendFile(file, lines);
    int avail = 0;
    ASSERT_TRUE(testsys::waitFor(
        [&] { return ioctl(reader, FIONREAD, &avail) == 0 && avail >= 65536 - 64; }, 5000ms));
  }

  // Reads until pred holds (or, with no pred, until nothing more comes).
  std::string readAll(const std::function<bool(const std::string&)>& pred) {
    readUntil(reader, got, pred, 20000ms);
    return got;
  }
  void settle() {
    readUntil(
        reader, got, [](const std::string&) { return false; }, 300ms);
  }

  int reader = -1;
  std::string got;
};

// The first line number whose match lines name s; 0 when none does.
long long firstWith(const std::string& text, const std::string& s) {
  size_t at = text.find(" [" + s + "]\n");
  if (at == std::string::npos) return 0;
  size_t colon = text.rfind(": ", at);
  return std::stoll(text.substr(colon + 2, at - colon - 2));
}

TEST_F(StalledPass, AStringAddedMidPassAppliesFromTheNextLine) {
  ASSERT_TRUE(w->add("x"));
  appendAndStall();
  ASSERT_TRUE(w->add("y"));  // taken at once, though the pass cannot go on
  readAll([&](const std::string& t) { return t.find(ml(kLines, "y")) != std::string::npos; });
  settle();
  long long k = firstWith(got, "y");
  EXPECT_GT(k, 1000);
  std::string want;
  for (int i = 1; i <= kLines; ++i) {
    want += ml(i, "x");
    if (i >= k) want += ml(i, "y");
  }
  EXPECT_TRUE(got == want) << "output differs from the expected " << want.size() << " bytes (got "
                           << got.size() << ")";
}

TEST_F(StalledPass, RemovingTheStringBeingTestedStopsItCleanly) {
  ASSERT_TRUE(w->add("x"));
  appendAndStall();
  ASSERT_TRUE(w->remove("x"));
  settle();
  ASSERT_FALSE(got.empty());
  size_t lastColon = got.rfind(": ");
  long long last = std::stoll(got.substr(lastColon + 2));
  EXPECT_GT(last, 1000);
  EXPECT_LT(last, kLines);
  std::string want;
  for (int i = 1; i <= last; ++i) want += ml(i, "x");
  EXPECT_TRUE(got == want);
  // Still counting true: the next line after the append is numbered on.
  ASSERT_TRUE(w->add("z"));
  appendFile(file, "z\n");
  readAll(
      [&](const std::string& t) { return t.size() >= want.size() + ml(kLines + 1, "z").size(); });
  EXPECT_EQ(got.substr(want.size()), ml(kLines + 1, "z"));
}

class HandOverTest : public DaemonTest {};

TEST_F(HandOverTest, SignalsOfTwoKindsInOneDrainAreStaleAndServedNot) {
  start("");
  // A hand-over the overseer gives up on: the signal, and no text.
  w->signal(SIGUSR1);
  ASSERT_TRUE(testsys::waitFor([&] { return w->holds(PIPE_STRING); }, 3000ms));
  w->signal(SIGUSR2);
  w->signal(SIGIO);
  // It gives up within its own bound and takes neither of the two.
  ASSERT_TRUE(testsys::waitFor([&] { return !w->holds(PIPE_STRING); }, 3000ms));
  EXPECT_FALSE(testsys::waitFor([&] { return w->holds(PIPE_STRING); }, 500ms));
  // Nothing changed, and the next hand-over is served.
  ASSERT_TRUE(w->add("x"));
  appendFile(file, "x\n");
  expectPrinted(ml(1, "x"));
}

TEST_F(HandOverTest, AStringFifoThatIsNotOursEndsItWithStatusOne) {
  start("");
  writeFile(PIPE_STRING, "");
  w->signal(SIGUSR1);
  int st = -1;
  ASSERT_TRUE(w->ended(&st, 5000ms));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_EQ(w->errText(), "daemon: /tmp/mon_string: o caminho não é um FIFO\n");
}

}  // namespace
}  // namespace testsys
