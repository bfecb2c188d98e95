// The follower's system calls and decisions (following.h keeps the
// generations and their steps): the path check's open, with the rights of
// the watched file's owner when that is another user (AsOwner, openPath,
// findOwner), and the budget of earlier files (readBudget).  The calls stay
// thin; what they found is judged by plain functions of the facts:
// judgePath, judgeOpen, chooseVictim and earlierDue.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// A file that the path no longer names is read until it has not grown for
// this long.
inline constexpr int64_t kQuietMs = 5000;
// Earlier files (generations the path no longer names) held at once: a
// quarter of the descriptor limit, within these bounds.
inline constexpr size_t kLeastHeld = 4;
inline constexpr size_t kMostHeld = 1024;

// What was last said on standard error about the path.
enum class PathNote { Followed, Gone, NotRegular, Unreadable, Refused };

// The user whose rights a new file at the path must allow reading, when it
// is not the watcher's own: its uid, its group and supplementary groups
// (from the user database, or the first file's group for an uid it does
// not know).
struct Owner {
  bool other = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Whether owner may read a file whose fstat is st, by its mode bits alone:
// for a watcher that cannot take on the owner's ids.
bool ownerMayRead(const Owner& owner, const struct stat& st);

// The decisions, over the facts the system calls found.

// One file, by its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What the decisions know of one generation of the path.
struct GenerationFacts {
  FileId file;
  bool current = false;      // the path names it
  bool reading = false;      // it is still read (not let go)
  bool busy = false;         // bytes are left to read in it
  bool waiting = false;      // lines of it wait for a matcher
  bool touched = false;      // an event of its watch came, not yet measured
  int64_t lastChangeMs = 0;  // when it last grew (or stopped being the path's)
  time_t lastRecord = 0;     // when its last history record was made; 0: none
};

// What a stat(2) of the path found: whether it names a regular file (false
// too when the stat failed), and which.
struct PathStat {
  bool regular = false;
  FileId file;
};

// What a path check means for the generations gens (oldest first):
// Same, the file the path named already; Back, a file still read, at gens
// index at, names the path again; New, another file or none: the current
// one (if any) stops being the path's, and what the path names now is
// opened (judgeOpen says what came of it).
enum class PathCheck { Same, Back, New };
struct PathVerdict {
  PathCheck check = PathCheck::New;
  size_t at = 0;
};
PathVerdict judgePath(const PathStat& seen, const std::vector<GenerationFacts>& gens);

// What the steps of one open of the path found, in order; a step counts
// only when the ones before it succeeded.
struct OpenFacts {
  int statErr = 0;            // stat(2) of the path: 0, or its errno
  bool statRegular = true;    // it names a regular file
  int openErr = 0;            // open(2): 0, or its errno
  bool openedRegular = true;  // fstat(2) of the descriptor succeeded: a regular file
  bool switched = false;      // the owner's ids and groups were in force
  // Another owner's rights were wanted but could not be taken on: its mode
  // bits decide (ownerMayRead).
  bool ownerByMode = false;
  bool ownerMayRead = true;
};
// Followed when the file opened is to be followed; otherwise what became
// of the path: Gone (no entry, or a directory on the way is none),
// NotRegular, Refused (the owner's rights do not allow it), Unreadable
// (the watcher's own do not, or another failure).
PathNote judgeOpen(const OpenFacts& f);

// Earlier files held (those the path no longer names).
size_t earlierHeld(const std::vector<GenerationFacts>& gens);

// The earlier file to let go of when the budget is full: one held only for
// reports first (the oldest), then, among those read to their present end
// with no event unmeasured, the one quiet the longest.  Never one with
// bytes left to read.  kNoVictim when there is none.
inline constexpr size_t kNoVictim = static_cast<size_t>(-1);
size_t chooseVictim(const std::vector<GenerationFacts>& gens);

// One turn of an earlier file at tMs (monotonic ms) and now (wall clock):
// its reading ends once it is read to its end and has been quiet for
// kQuietMs; then its descriptor is closed once no report can reach its
// records (kHistSeconds).  dueInMs: ms until the next such moment for it;
// -1: none.
struct EarlierDue {
  bool endReading = false;
  bool close = false;
  int64_t dueInMs = -1;
};
EarlierDue earlierDue(const GenerationFacts& g, int64_t tMs, time_t now);

// Whether path leads through a symbolic link (or cannot be told from its
// canonical form): then a change of what it names may come with no event
// of the watched directory.
bool pathThroughLink(const char* path);

// The owner of the file watched at start, whose fstat is st, or of its
// directory when the watcher's own user owns the file: when that is
// another user, whose rights a new file at the path must allow.  Its
// groups are the user database's; an uid it does not know has the file's
// (or directory's) group alone.  other is false when it is the watcher's
// own user.
Owner findOwner(const char* path, const struct stat& st);

// The budget of earlier files held: a quarter of the descriptor limit.
size_t readBudget();

// Opens the file path names, read-only; with asOwner, with the rights of
// owner (a new file at the path).  Never blocks: should a FIFO take the
// path's place after the stat, the descriptor's own type is checked.  -1
// when the path names no regular file that can be opened; note then says
// why, errno too.
int openPath(const char* path, const Owner& owner, struct stat& st, PathNote& note, bool asOwner);
