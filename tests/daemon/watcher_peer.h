// The test as the overseer of one real daemon: it starts the watcher as the
// overseer does (the five protocol signals blocked across fork and exec,
// SIGPIPE, SIGFPE and SIGCHLD ignored), signals it, and hands texts over
// on PIPE_STRING by the overseer's rules.  Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>

#include "match_line.h"
#include "system.h"

namespace testsys {

inline constexpr Millis kOverseerWait = 3000ms;

class Watcher {
 public:
  // Starts "daemon" with args (normally the one watched path) in a session
  // of its own, its standard error collected; inChild, if given, runs in
  // the child just before the exec (false: the child ends, status 125).
  explicit Watcher(std::initializer_list<std::string> args,
                   const std::function<bool()>& inChild = {});
  ~Watcher();  // kills its whole group and reaps
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  pid_t pid() const { return pid_; }
  // One hand-over of text after sig, as the overseer makes it; false when
  // the watcher did not take it within the overseer's bound.
  bool handOver(int sig, const std::string& text, Millis bound = kOverseerWait);
  bool add(const std::string& s) { return handOver(SIGUSR1, s); }
  bool remove(const std::string& s) { return handOver(SIGUSR2, s); }
  bool report(const std::string& s) { return handOver(SIGIO, s); }
  // A hand-over that changes nothing: once it is taken, the watcher has
  // measured every modification made before it.
  bool sync() { return remove("\x01sync\x01"); }

  // Waits until the watcher's output slot (its descriptor 0) is open on
  // the path (PIPE_PRINTER or FILE_PRINTER).
  bool waitOutput(const std::string& path, Millis timeout = 5000ms);

  // Whether the watcher has a descriptor open on path right now.
  bool holds(const std::string& path);

  void signal(int sig);     // to the watcher
  void broadcast(int sig);  // to its group: the watcher and its report children
  // Waits for the watcher to end; true with its wait status.
  bool ended(int* status, Millis timeout);
  bool running();
  const std::string& errText();  // its standard error so far

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int err_ = -1;  // read end of its standard error
  std::string errText_;
};

}  // namespace testsys
