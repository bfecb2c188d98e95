#include "overseer_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "fixed_path.h"
#include "paths.h"
#include "process_view.h"

namespace testsys {

Overseer::Overseer(const OverseerStart& how) {
  Stdio io;
  int ends[2] = {-1, -1};
  if (how.errPath.empty()) {
    if (pipe2(ends, O_CLOEXEC) == -1) return;
    errFd_ = ends[0];
    io.err = ends[1];
  } else {
    io.err = open(how.errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  session_ = Session(how.argv, how.cwd, io, how.inChild);
  if (io.err != -1) close(io.err);
  // interp talks only to an overseer that holds its lock: wait until this
  // one does (or has ended, or found something else at the lock's path), as
  // a user's script would with --wait.
  pid_t pid = session_.pid();
  waitFor(
      [pid] {
        char state = stateOf(pid);
        return fixedLockHeld(OVERSEER_LOCK) != 0 || state == 0 || state == 'Z' || state == 'X';
      },
      10000ms);
}

Overseer::~Overseer() {
  stop();
  if (errFd_ != -1) close(errFd_);
}

void Overseer::stop() {
  session_.killGroup(SIGKILL);
  int st;
  session_.wait(&st, 5000ms);
}

int Overseer::exitStatus(Millis timeout) {
  int st = -1;
  return session_.wait(&st, timeout) ? st : -1;
}

std::string Overseer::stderrText(Millis wait) {
  if (errFd_ != -1)
    readUntil(
        errFd_, err_, [](const std::string&) { return false; }, wait);
  return err_;
}

}  // namespace testsys
