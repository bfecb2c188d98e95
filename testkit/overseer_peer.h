// The real overseer as a peer of the tests and the benchmark: started in a
// session of its own (its shutdown kills its whole process group, which
// must not be ours), waited for until it holds its lock, stopped with its
// group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "system.h"

namespace testsys {

struct OverseerStart {
  static OverseerStart in(const std::string& cwd) {
    OverseerStart how;
    how.cwd = cwd;
    return how;
  }
  std::string cwd = binDir();  // its ./daemon is the watcher it starts
  // The command line: the overseer's path, or a launcher and its arguments
  // followed by it.
  std::vector<std::string> argv{binDir() + "/overseer"};
  // Where its standard error goes: "" collects it through a pipe (see
  // stderrText), otherwise a file it is appended to.
  std::string errPath;
  // Runs in its child just before the exec, as Session's inChild.
  std::function<bool()> inChild;
};

class Overseer {
 public:
  explicit Overseer(const std::string& cwd = binDir()) : Overseer(OverseerStart::in(cwd)) {}
  explicit Overseer(const OverseerStart& how);
  ~Overseer();
  Overseer(const Overseer&) = delete;
  Overseer& operator=(const Overseer&) = delete;

  pid_t pid() const { return session_.pid(); }
  Session& session() { return session_; }
  // Waits for it to end; its wait status, -1 if it did not.
  int exitStatus(Millis timeout = 10000ms);
  // Its standard error so far, when collected (reads for up to wait).
  std::string stderrText(Millis wait = 200ms);
  // Kills its group and reaps it (the destructor does it too).
  void stop();

 private:
  Session session_;
  int errFd_ = -1;
  std::string err_;
};

}  // namespace testsys
