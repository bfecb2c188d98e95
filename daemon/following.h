// The follower: the generations of the watched path, their watches, the
// path checks, letting go of earlier files and the timer that stands in
// for events (docs/architecture.md, "Following a rotated file").  The loop
// calls its steps and steps each generation's reading itself; it knows
// neither the output, nor the history, nor signals.  Its steps throw
// Fatal: status 0, silent, when the inotify events cannot be read; status
// 1 when a new file's read block cannot be had (watched_file.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fd.h"
#include "follower.h"
#include "pace.h"
#include "position.h"
#include "watched_file.h"

// Rounds of draining and measuring before a measure is taken as final.
inline constexpr int kMeasureRounds = 16;
// Without inotify: the period of the files' measures and the path checks.
inline constexpr int64_t kPolledMs = 100;
// While the path's directory cannot be watched: the period of its checks.
inline constexpr int64_t kPathCheckMs = 1000;

// One file the path has named: a generation of the path.
struct Generation {
  uint32_t id = 0;  // the generation its history records name; new after a shrink
  Fd fd;            // open for as long as reports may need it
  dev_t dev = 0;
  ino_t ino = 0;
  int wd = -1;                        // its modification watch; -1 when none
  std::unique_ptr<WatchedFile> read;  // what has been read of it; null once let go
  bool current = false;               // the path names it
  bool touched = false;               // an event of its watch came
  int64_t measured = 0;               // its size at the measure under way
  int64_t lastChangeMs = 0;           // when it last changed (or stopped being the path's)
  timespec mtime{};                   // without inotify: its mtime at the last measure
  time_t lastRecord = 0;              // when its last history record was made; 0: none
  // Remembering: the place of its first line not yet delivered and the
  // lines before it; offset -1 while its earlier lines are being counted.
  int64_t safeOffset = -1;
  int64_t safeLines = 0;
};

// The file's present size (fstat), or its size at the last measure.
int64_t sizeOf(const Generation& g);

// What the follower tells the loop.
struct FollowerHooks {
  // A note on standard error, to follow "daemon: PATH: ".
  std::function<void(const std::string&)> say;
  // A new file's reading, before its first byte: held for a matcher to come.
  std::function<void(WatchedFile&)> held;
  // A generation's place to save moved, or one was let go.
  std::function<void()> moved;
};

class Follower {
 public:
  explicit Follower(FollowerHooks hooks);
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // At start, path's file opened (fstat st): its owner, the budget of
  // earlier files held, and inotify (or the timer for good without it).
  void begin(std::string path, const struct stat& st, size_t budget);
  // Follows that file, open as fd: its st_size bytes counted, what came
  // since scanned (all of it when fresh); then watches the directory.
  void start(int fd, const struct stat& st, bool fresh);
  // Or resumes it at its saved position, or reads it from its start when
  // it is not among them (said); a saved file found under another name in
  // the path's directory is read on first, as an earlier file.
  void resume(int fd, const struct stat& st, const std::vector<SavedPosition>& saved);

  // Each turn of the loop, in this order.
  // Ends the reading of quiet earlier files and closes those no report can
  // reach, at tMs (monotonic) and now; ms until the next such moment, -1:
  // none.
  int64_t letGo(int64_t tMs, time_t now);
  // The inotify instance, to poll; -1 without inotify.
  int eventsFd() const { return ifd_.get(); }
  // Its events came: drains them and measures the files they name.
  void onFileEvents();
  // The measures and path checks that are due (signalled: a signal came,
  // which is a moment for them too), and the files marked by events.
  void measureDue(bool signalled);
  // µs until measureDue has work; 0: now; -1: nothing is due.
  int64_t wakeInUs() const;

  // A generation with bytes left to read, the oldest first; null: none.
  Generation* busy() const;
  // Oldest first, the current one (if any) among them.
  const std::vector<std::unique_ptr<Generation>>& generations() const { return gens_; }
  bool polled() const { return polled_; }

 private:
  GenerationFacts factsOf(const Generation& g) const;
  std::vector<GenerationFacts> factsOfAll() const;
  Generation* current() const;
  void goPolled(const char* label, int err);
  bool askEvents(Generation& g, bool on);
  bool askEventsAll(bool on);
  void watchDirectory();
  bool drainEvents();
  int64_t settledSize(Generation& g);
  void changed(Generation& g, int64_t size);
  void release(std::vector<std::unique_ptr<Generation>>::iterator it);
  void makeRoom();
  void follow(int fd, const struct stat& st, bool fresh, const SavedPosition* at = nullptr,
              bool isCurrent = true);
  void adopt();
  void checkPath(bool recheckLink = true);
  void measureTouched();
  bool touchedAny() const;
  void measureOnTimer();
  void measurePolled();
  int findRenamed(const SavedPosition& saved) const;

  std::string path_;  // as given on the command line
  FollowerHooks hooks_;
  Fd ifd_;                    // the inotify instance; none without inotify
  int dirWd_ = -1;            // the watch on the path's directory; -1 when none
  bool polled_ = false;       // no inotify: every file is measured on a timer
  int64_t polledDue_ = 0;     // without inotify: when the next measure is due (nowMs)
  int64_t pathCheckDue_ = 0;  // while the directory is not watched: the next check (nowMs)
  bool pathDirty_ = false;    // an event of the directory came
  bool pathLinked_ = true;    // the path leads through a symbolic link, as far as last seen
  bool dirAttrib_ = false;    // the directory's watch asks for its files' attribute changes
  PathNote pathNote_ = PathNote::Followed;
  uint32_t nextGen_ = 0;
  size_t heldBudget_ = kMostHeld;  // earlier files held at most
  bool budgetSaid_ = false;        // the budget's note has been said
  Owner owner_;                    // whose rights a new file at the path is opened with
  std::vector<std::unique_ptr<Generation>> gens_;  // oldest first
  Pace pace_;                                      // events or the timer
};
