// Support for tests that start the real programs.
//
// Such tests run in a private /tmp (a mount namespace entered by
// system_main.cpp before any test), so the fixed paths of the system never
// collide with another test or with a system started by hand.  The test
// process is a child subreaper: whatever the started process trees leave
// behind is reparented to it and reaped here.  Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsys {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Directory that holds overseer, daemon, main and the other programs.
std::string binDir();
// The top of the source tree.
std::string sourceDir();

// A checkout may live under /tmp, which each test hides under a fresh
// tmpfs: keepCheckoutDirs opens, in the test's own mount namespace before
// the first such mount, the
// directories under /tmp that hold the programs and the sources, and
// mountFreshTmp mounts a tmpfs on /tmp with them bound back at their
// paths.  checkoutTmpEntries names them (entries of /tmp a test did not
// make).
void keepCheckoutDirs();
bool mountFreshTmp(std::string& why, const char* options = "mode=1777");
std::vector<std::string> checkoutTmpEntries();

// What a started process gets as descriptors 0, 1 and 2 (-1: /dev/null).
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// A pipe whose ends do not leak into the programs started.
struct sPipe {
  int r = -1, w = -1;
  sPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~sPipe() {
    closeRead();
    closeWrite();
  }
  sPipe(const sPipe&) = delete;
  sPipe& operator=(const sPipe&) = delete;
  void closeRead() {
    if (r != -1) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w != -1) close(w);
    w = -1;
  }
};

// A pseudo-terminal: the master end for the test, the slave for a program.
struct sPty {
  int master = -1, slave = -1;
  sPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~sPty() {
    if (master != -1) close(master);
    if (slave != -1) close(slave);
  }
  sPty(const sPty&) = delete;
  sPty& operator=(const sPty&) = delete;
  void type(const std::string& keys) const { (void)!write(master, keys.data(), keys.size()); }
};

// A process started in a session of its own (setsid), so that it and
// everything it starts form a process group that the test alone stops.
class Session {
 public:
  Session() = default;
  // inChild, if given, runs in the child just before the exec (false: the
  // child ends, status 125).
  Session(const std::vector<std::string>& argv, const std::string& cwd = binDir(), Stdio io = {},
          const std::function<bool()>& inChild = {});
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();  // kills the whole group and reaps the leader

  pid_t pid() const { return pid_; }
  // Waits up to timeout for the leader to end; true with its wait status.
  bool wait(int* status, Millis timeout);
  bool running();
  void killGroup(int sig = 9);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls cond every millisecond or so until it holds or timeout passes.
bool waitFor(const std::function<bool()>& cond, Millis timeout);

// Reads from fd (which this call makes non-blocking) until pred(data) holds,
// end of file, or timeout.  Appends to data; returns pred(data).
bool readUntil(int fd, std::string& data, const std::function<bool(const std::string&)>& pred,
               Millis timeout);

// Whole file contents ("" when missing).
std::string slurp(const std::string& path);
void appendFile(const std::string& path, const std::string& bytes);
void writeFile(const std::string& path, const std::string& bytes);

// Reaps every child that has ended (leader or adopted orphan).
void reapAll();

// For a child's step before its exec (Session's inChild): a user namespace
// of its own, mapping our uid to itself, in which the inotify limit `limit`
// (max_inotify_instances or max_inotify_watches) is 0.
std::function<bool()> withoutInotify(const char* limit);

}  // namespace testsys
