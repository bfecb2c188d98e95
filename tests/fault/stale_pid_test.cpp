// A watcher that has ended, and its process id given to another process:
// the overseer never signals that process, nor hands it anything.  The
// test runs the overseer in a pid namespace of its own, where it can make
// the next process take a chosen id (ns_last_pid).  Ground truth: the
// signals a stranger process records, the match lines of the watcher that
// took the old id, and the answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <tuple>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

// The id that pid (of our namespace) has in the innermost namespace it
// belongs to; 0 when it cannot be told.
pid_t innerPid(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("NSpid:");
  if (at == std::string::npos) return 0;
  std::istringstream in(s.substr(at + 6, s.find('\n', at) - at - 6));
  pid_t last = 0, v;
  while (in >> v) last = v;
  return last;
}

// Its id is free for another process: no longer a zombie or on its way
// out, but released (a dying process keeps its id until then).
bool released(pid_t pid) {
  return waitFor([pid] { return kill(pid, 0) == -1 && errno == ESRCH; }, 10000ms);
}

int signalPipe = -1;  // a stranger's record of its signals
void recordSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(signalPipe, &b, 1);
  (void)ignored;
}

// The test's later children (the overseer, so its watchers too) live in a
// pid namespace made for the test; its first child is that namespace's
// init, which reaps what is orphaned there.
class StalePid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a pid namespace and its ns_last_pid";
    ownNs_ = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(ownNs_, -1);
    ASSERT_EQ(unshare(CLONE_NEWPID), 0) << std::strerror(errno);
    init_ = fork();
    if (init_ == 0) {
      signal(SIGCHLD, SIG_IGN);
      for (;;) pause();
    }
    ASSERT_GT(init_, 0);
    writeFile("/tmp/x.log", "");
    writeFile("/tmp/y.log", "");
    ASSERT_TRUE(printer.open());
    ov = std::make_unique<Overseer>();
    ASSERT_TRUE(in.connect());
  }
  void TearDown() override {
    in.disconnect();
    ov.reset();
    if (init_ > 0) {
      kill(init_, SIGKILL);
      waitpid(init_, nullptr, 0);
    }
    // Later children (a leak checker's, at exit) in our own namespace again.
    if (ownNs_ != -1) {
      EXPECT_EQ(setns(ownNs_, CLONE_NEWPID), 0) << std::strerror(errno);
      close(ownNs_);
    }
  }

  // The watcher of path: its id as listed, and as we see it.
  std::pair<pid_t, pid_t> watcher(const std::string& path) {
    pid_t listed = watcherPids(in.status().value_or(""))[path];
    for (pid_t c : childrenOf(ov->pid()))
      if (innerPid(c) == listed) return {listed, c};
    return {listed, 0};
  }

  // The next process made in the namespace takes id next (if free).
  bool nextPidIs(pid_t next, const std::function<void()>& thenInChild = {}) {
    pid_t h = fork();
    if (h == 0) {
      int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
      std::string v = std::to_string(next - 1);
      if (fd == -1 || write(fd, v.data(), v.size()) != static_cast<ssize_t>(v.size())) _exit(1);
      if (thenInChild && fork() == 0) thenInChild();
      _exit(0);
    }
    int st;
    return h > 0 && waitpid(h, &st, 0) == h && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  // A stranger with id `id` in the namespace that records every SIGUSR1,
  // SIGUSR2, SIGIO and probe signal it gets into a pipe; its id as we see it.
  // Another process of the namespace can take the id between the forcing
  // and the stranger's fork: then that stranger goes and the forcing is
  // tried again.
  pid_t strangerAt(pid_t id) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (record_ != -1) close(record_);
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) == -1) return 0;
      record_ = ends[0];
      bool made = nextPidIs(id, [&] {
        signalPipe = ends[1];
        for (int s : {SIGUSR1, SIGUSR2, SIGIO, kProbe}) signal(s, recordSignal);
        recordSignal(0);  // ready
        for (;;) pause();
      });
      close(ends[1]);
      std::string got;
      if (!made || !readUntil(
                       record_, got, [](const std::string& t) { return !t.empty(); }, 10000ms))
        return 0;
      // The namespace's init has no other children than the strangers.
      for (pid_t c : childrenOf(init_)) {
        if (innerPid(c) == id) return c;
        kill(c, SIGKILL);
      }
    }
    return 0;
  }

  // The signals the stranger got before our probe, once it answered the
  // probe (a real-time signal: delivered after any standard one pending).
  // nullopt when it does not answer: it has been killed.
  std::optional<std::string> strangerSignals(pid_t s) {
    if (kill(s, kProbe) == -1) return std::nullopt;
    const char probe = static_cast<char>(kProbe);
    std::string got;
    auto answered = [probe](const std::string& t) { return t.find(probe) != std::string::npos; };
    if (!readUntil(record_, got, answered, 5000ms)) return std::nullopt;
    return got.substr(0, got.find(probe));
  }

  const int kProbe = SIGRTMIN + 1;
  pid_t init_ = -1;
  int ownNs_ = -1;  // our own pid namespace
  int record_ = -1;
  Printer printer;
  std::unique_ptr<Overseer> ov;
  Interp in;
};

// The watcher ended, a stranger took its id: no request signals the
// stranger, each that needs the watcher is answered "terminated" and
// changes nothing, and the entry goes as usual.
TEST_F(StalePid, AStrangerWithTheOldIdIsNeverSignalled) {
  const std::string z = "/tmp/x.log";
  ASSERT_TRUE(addFile(in, z));
  ASSERT_TRUE(addString(in, z, "s"));
  auto [listed, w] = watcher(z);
  ASSERT_GT(w, 0);
  ASSERT_EQ(kill(w, SIGKILL), 0);
  ASSERT_TRUE(released(w));
  pid_t s = strangerAt(listed);
  ASSERT_GT(s, 0) << "no process took id " << listed;
  std::string before = in.status().value_or("");

  struct Req {
    int code;
    std::string text;
  } reqs[] = {{ADD_STRING, "y"}, {REMOVE_STRING, "s"}, {RECENT_REPORT, "s"}, {ADD_STRING, ""}};
  for (const auto& r : reqs) {
    EXPECT_EQ(in.ask(static_cast<uint8_t>(r.code), {z, r.text}), WATCHER_GONE) << r.code;
    EXPECT_EQ(strangerSignals(s), "") << r.code;
  }
  EXPECT_EQ(in.status(), before);  // listed as it was, with the old id
  EXPECT_EQ(in.ask(REMOVE_FILE, {z}), FILE_REMOVED);
  EXPECT_EQ(strangerSignals(s), "") << "the stranger was killed or signalled";
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

// The next watcher took the ended one's id: nothing meant for the ended
// watcher reaches it, and removing the ended one's file leaves it running.
// Adding a path whose watcher has ended starts a new watch in its place.
TEST_F(StalePid, TheNextWatcherWithTheOldIdGetsNothingOfTheEndedOnes) {
  const std::string x = "/tmp/x.log", y = "/tmp/y.log";
  ASSERT_TRUE(addFile(in, x));
  auto [old, wx] = watcher(x);
  ASSERT_GT(wx, 0);
  ASSERT_EQ(kill(wx, SIGKILL), 0);
  ASSERT_TRUE(released(wx));
  // Another process of the namespace can take the id first (the forcing
  // is not atomic with the overseer's fork): then y's watcher goes and the
  // forcing is tried again.
  pid_t listedY = 0, wy = 0;
  for (int attempt = 0; attempt < 5 && listedY != old; ++attempt) {
    if (wy > 0) {
      ASSERT_EQ(in.ask(REMOVE_FILE, {y}), FILE_REMOVED);
      ASSERT_TRUE(released(wy));
    }
    ASSERT_TRUE(nextPidIs(old));
    ASSERT_TRUE(addFile(in, y));
    std::tie(listedY, wy) = watcher(y);
    ASSERT_GT(wy, 0);
  }
  ASSERT_EQ(listedY, old) << "y's watcher did not take the old id";
  ASSERT_TRUE(waitWatching(wy));

  EXPECT_EQ(in.ask(ADD_STRING, {x, "foo"}), WATCHER_GONE);
  EXPECT_EQ(in.ask(RECENT_REPORT, {x, "foo"}), WATCHER_GONE);
  appendFile(y, "foo\n");
  ASSERT_TRUE(sync(in, y));
  EXPECT_EQ(printer.settle(100ms), "");
  EXPECT_EQ(in.ask(REMOVE_FILE, {x}), FILE_REMOVED);
  EXPECT_TRUE(alive(wy));
  ASSERT_TRUE(addString(in, y, "bar"));
  appendFile(y, "bar\n");
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) { return t == matchLine(y, 2, "bar"); }))
      << printer.text();
  printer.clear();

  // y's watcher ends; adding y again makes a new watch, without strings.
  ASSERT_EQ(kill(wy, SIGKILL), 0);
  ASSERT_TRUE(gone(wy));
  EXPECT_EQ(in.ask(ADD_FILE, {y}), FILE_ADDED);
  auto [again, wy2] = watcher(y);
  EXPECT_NE(again, listedY);
  EXPECT_EQ(watchedStrings(in.status().value_or(""))[y], std::set<std::string>{});
  EXPECT_EQ(in.ask(ADD_FILE, {y}), FILE_ALREADY);
  ASSERT_TRUE(addString(in, y, "bar"));
  appendFile(y, "bar\n");
  EXPECT_TRUE(printer.waitFor([&](const std::string& t) { return t == matchLine(y, 3, "bar"); }))
      << printer.text();
}

}  // namespace
}  // namespace fault
