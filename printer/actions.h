// Acting on a match: the printer runs a command of the user's for each
// "match" record (--exec), never for the lines of a report block.
//
// The plain part lives here, without processes and without a clock of its
// own (every call is given the monotonic time in milliseconds, so a test
// drives it with a clock of its own): the options, the gate that throttle
// and threshold keep per path and string, the bounded queue of runs that
// wait for a free job, the environment a run gets, and the texts said on
// standard error.  The processes are action_runner.h's.
//
// The record reaches the command only through its environment and its
// standard input, never through the command string: nothing in a log line
// or a path is ever read by the shell as a command.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records.h"

// --exec CMD [--throttle SECONDS] [--threshold N/SECONDS] [--jobs J]
// [--exec-timeout SECONDS].
struct sActionOptions {
  std::string command;        // --exec: run with /bin/sh -c; empty: no actions
  int64_t throttleMs = 0;     // --throttle: at most one run per interval; 0: none
  long thresholdCount = 0;    // --threshold N/..: 0: every match runs
  int64_t thresholdMs = 0;    //   ../SECONDS
  int jobs = 4;               // --jobs: commands running at once at most
  int64_t timeoutMs = 30000;  // --exec-timeout: then SIGTERM to the run's group
  bool tuned = false;         // one of the four options after --exec was given
  bool on() const { return !command.empty(); }
};

// Bounds of the options' values.
inline constexpr int kMaxJobs = 256;
inline constexpr long kMaxThresholdCount = 100000;
// Runs that wait for a free job at most; a record beyond them runs nothing.
inline constexpr size_t kActionQueueMax = 256;
// After SIGTERM to a run's group, the time until SIGKILL to it.
inline constexpr int64_t kActionKillAfterMs = 2000;
// Records dropped from a full queue are said at most this often.
inline constexpr int64_t kDropNoticeEveryMs = 1000;

// Reads the action option at argv[i] (and its value, argv[i + 1]): the
// number of arguments taken, 0 when argv[i] is no action option, -1 with
// a message in error when it is wrong.
int parseActionOption(int argc, const char* const* argv, int i, sActionOptions& o,
                      std::string& error);
// After all options: false with a message when an option that tunes the
// actions came without --exec.
bool checkActionOptions(const sActionOptions& o, std::string& error);

// "SECONDS" as milliseconds: a positive decimal number ("2", "0.5", at
// most 3 decimals, at most a day); -1 when it is none.
int64_t parseSeconds(const std::string& s);

// One run to make: the record, and how many records of its path and
// string the throttle withheld since the last run.
struct sAction {
  sMatchRecord record;
  std::string time;  // arrival, as --time writes it
  long suppressed = 0;
};

// Throttle and threshold, per path and string.
class ActionGate {
 public:
  explicit ActionGate(const sActionOptions& o) : o_(o) {}
  // Whether the record of path and string arrived at nowMs makes a run;
  // when it does, suppressed is the number of records the throttle held
  // back for that path and string since the last run.
  bool admit(const std::string& path, const std::string& string, int64_t nowMs, long& suppressed);

 private:
  struct sKey {
    std::deque<int64_t> recent;  // threshold: arrivals still within its interval
    bool ran = false;            // throttle: a run was let through
    int64_t lastRun = 0;         //   at this time
    long suppressed = 0;         //   and so many held back since
  };
  sActionOptions o_;
  std::map<std::pair<std::string, std::string>, sKey> keys_;
};

// The runs that wait for a free job, in arrival order; bounded.
class ActionQueue {
 public:
  explicit ActionQueue(size_t max = kActionQueueMax) : max_(max) {}
  // Queues a; false (and counted) when the queue is full.
  bool push(sAction a);
  bool empty() const { return q_.empty(); }
  size_t size() const { return q_.size(); }
  sAction pop();
  // The line to say on standard error about the records dropped since
  // the last such line, when there are some and the last was said
  // kDropNoticeEveryMs ago or more (or force); "" otherwise.
  std::string dropNotice(int64_t nowMs, bool force = false);
  // When dropNotice will have something to say: -1 never (none pending).
  int64_t dropNoticeDue() const;
  long droppedTotal() const { return total_; }

 private:
  size_t max_;
  std::deque<sAction> q_;
  long unsaid_ = 0;     // dropped since the last notice
  long total_ = 0;      // dropped in all
  bool said_ = false;   // a notice was said
  int64_t saidAt_ = 0;  //   at this time
};

// The environment of a's command: env (NAME=VALUE entries, as environ)
// without any of the names below, then VIGILOG_PATH, VIGILOG_LINE,
// VIGILOG_STRING, VIGILOG_KIND ("literal"), VIGILOG_TIME,
// VIGILOG_SUPPRESSED, and VIGILOG_TEXT when the line carried text.  A
// value cannot hold a NUL byte: each ends before its first (the whole
// text is in the record on standard input).
std::vector<std::string> actionEnvironment(const char* const* env, const sAction& a);

// The lines said on standard error, each with its line feed.  For a run
// that failed: status is its wait status, timedOutMs the --exec-timeout
// it outlasted (0: it did not); "" when it did not fail.
std::string actionFailure(const sAction& a, int status, int64_t timedOutMs);
// Whether a wait status says the shell could not start the command (126:
// not executable, 127: not found).
bool actionCouldNotStart(int status);
std::string actionStartFailure(const std::string& why);
std::string actionsLeftAtEnd(size_t queued);
