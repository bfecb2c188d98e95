// The follower of the watched path: the files the path names in turn, and
// how the watcher comes to hold each.
//
// The watcher follows the path, not one file (daemon.cpp keeps the
// generations and the loop).  This unit holds what a look at the path
// does: the open of the file it names, with the rights of the owner of
// the file watched at start when that owner is another user (AsOwner,
// openPath), and who that owner is (findOwner); and the budget of earlier
// files held (readBudget).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

// The directory the last entry of path lies in.
std::string directoryOf(const char* path);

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
int openPath(const char* path, const Owner& owner, struct stat& st, PathNote& note,
             bool asOwner);
