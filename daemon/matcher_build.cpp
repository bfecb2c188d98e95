/*
 * Builds a Matcher off the calling thread: start fills a job, work stores the result or the
 * exception in it and then signals the eventfd, and take collects it.
 */
#include "matcher_build.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

MatcherBuild::~MatcherBuild() {
  // The worker still uses the job and the eventfd, which are destroyed right after this body.
  if (worker_.joinable()) worker_.join();
}

bool MatcherBuild::open() {
  done_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return done_.valid();
}

void MatcherBuild::work(Job* job, int done) {
  try {
    job->made = Matcher(std::move(job->patterns), job->keys);
  } catch (...) {
    job->failed = std::current_exception();
  }
  // An eventfd's write of one can fail only by overflowing its count,
  // which one job a time never nears.
  uint64_t one = 1;
  while (write(done, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void MatcherBuild::start(std::vector<std::string> patterns, std::vector<std::string> keys) {
  job_ = std::make_unique<Job>();
  job_->patterns = std::move(patterns);
  job_->keys = std::move(keys);
  try {
    worker_ = std::thread(work, job_.get(), done_.get());
  } catch (const std::system_error&) {
    work(job_.get(), done_.get());
  }
}

Matcher MatcherBuild::take() {
  uint64_t count;
  while (read(done_.get(), &count, sizeof count) == -1 && errno == EINTR) {
  }
  // The signal comes before the thread has ended, and start may assign worker_ again only once it
  // is joined.
  if (worker_.joinable()) worker_.join();
  // Emptied before the rethrow, so running() turns false after a failed build too.
  std::unique_ptr<Job> job = std::move(job_);
  if (job->failed) std::rethrow_exception(job->failed);
  return std::move(job->made);
}
