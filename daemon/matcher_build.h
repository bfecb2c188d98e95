// A matcher made in the background.
//
// Making a matcher can take longer than the overseer waits for a hand-over
// (Hyperscan takes 3 to 5 s for 150,000 strings), so the watch loop does
// not make it itself: it hands a worker thread its own copy of the
// patterns and, should the matcher not be there after a short wait, goes
// on, serving signals and scanning against the matcher it has; the eventfd
// it polls becomes readable once the new one is made.
//
// The worker is the watcher's only other thread, and a pure compile: it
// touches nothing but its job (the patterns it was given and the matcher it
// makes) and the eventfd, takes no signal (it inherits the loop's mask) and
// starts nothing.  Everything else, the report children's forks among it,
// stays on the loop's thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "matcher.h"

class MatcherBuild {
 public:
  MatcherBuild() = default;
  ~MatcherBuild();  // waits for a running worker
  MatcherBuild(const MatcherBuild&) = delete;
  MatcherBuild& operator=(const MatcherBuild&) = delete;

  // Makes the eventfd; false (errno set) when it cannot be had.
  bool open();
  // Begins making the matcher of patterns; call only when none is being
  // made.  When no thread can be started it is made here, at once; either
  // way fd() becomes readable once it is there.
  void start(std::vector<std::string> patterns, std::vector<std::string> keys = {});
  bool running() const { return job_ != nullptr; }
  // Readable once the matcher under way is made.
  int fd() const { return done_.get(); }
  // The matcher made, once fd() is readable; what its making threw is
  // thrown here.
  Matcher take();

 private:
  struct Job {
    std::vector<std::string> patterns;
    std::vector<std::string> keys;  // the watched patterns' (pattern.h)
    Matcher made;
    std::exception_ptr failed;
  };
  static void work(Job* job, int done);

  Fd done_;                   // the eventfd: counts finished jobs
  std::unique_ptr<Job> job_;  // the job under way; null: none
  std::thread worker_;        // runs it; not joinable when it was made here
};
