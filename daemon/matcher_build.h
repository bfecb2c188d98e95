// A matcher made in the background.
//
// A worker thread makes the matcher from its own copy of the patterns and
// makes an eventfd readable when it is there; the loop goes on meanwhile
// (why: docs/architecture.md, step 5 of an appended line).  Invariant: the
// worker, the watcher's only other thread, touches nothing but its job and
// the eventfd, takes no signal and starts nothing; every fork stays on the
// loop's thread.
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
