// The one place that knows how the fixed FIFOs and the fallback file are
// created and opened.
//
// Everything under /tmp may have been planted by another user, so a fixed
// path is opened only when it is what we expect and ours: never through a
// symbolic link (O_NOFOLLOW), and after the open the descriptor itself is
// checked (fstat) for its type and for our effective uid.  What we create,
// we create private (0600, less the umask).  Every descriptor is
// close-on-exec.  A refusal is reported like a failed open: -1 with errno
// set, to one of the kFixed* codes below when the object itself is wrong.
//
// In an instance directory (anchorFixedPaths), every path directly in it
// is reached through the one descriptor of the directory that was opened
// and checked (openat, mkfifoat, renameat, ...): the directory that the
// path names cannot be swapped for another one afterwards.
#pragma once

#include <sys/stat.h>

#include <string>

// errno values for objects refused at a fixed path (beyond the system's own
// errno range; fixedPathStrerror describes them).
inline constexpr int kFixedNotFifo = 10001;     // not a FIFO where one belongs
inline constexpr int kFixedNotRegular = 10002;  // not a regular file where one belongs
inline constexpr int kFixedNotOwner = 10003;    // owned by another user
inline constexpr int kFixedLinked = 10004;      // regular file with other hard links
inline constexpr int kFixedLocked = 10005;      // lock file held by another process
inline constexpr int kFixedNotDir = 10006;      // not a directory where one belongs
inline constexpr int kFixedOpenDir = 10007;     // a directory that others may write in
inline constexpr int kFixedRelative = 10008;    // a relative path where an absolute one belongs

// Opens the FIFO at path with flags (O_RDONLY or O_WRONLY, optionally
// O_NONBLOCK).  When the path does not exist, creates a FIFO there (0600)
// and opens it again with the same flags.  The open itself blocks as FIFOs
// do, unless O_NONBLOCK is given.  Returns the descriptor or -1 with errno.
int openOrCreateFifo(const char* path, int flags);
// The same, but a blocking open that a signal interrupts fails with EINTR
// instead of being made again: for a wait bounded by a timer's signal.
int openOrCreateFifoInterruptible(const char* path, int flags);

// Opens the regular file at path for appending (O_WRONLY | O_APPEND),
// creating it (0600) when it does not exist, never truncating it.
// Returns the descriptor or -1 with errno.
int openOrCreateAppendFile(const char* path);

// Takes the lock that marks the one running instance of a server: opens
// the regular file at path read-write, creating it (0600) when it does not
// exist, checked like the fallback file, and locks it exclusively (flock)
// without waiting.  The lock lasts while the descriptor stays open, and
// goes with the process however it ends.  Returns the descriptor, or -1
// with errno: kFixedLocked when another process holds the lock.
int lockFixedFile(const char* path);

// Tells whether some process holds the lock of lockFixedFile on path,
// without taking it and without creating anything: 1 when one does, 0 when
// the path does not exist or its file is not locked, -1 with errno when the
// path holds something that is not our lock file (checked as there).  The
// locks are looked up in /proc/locks; only where that cannot be read is the
// lock tried (shared, released at once).
int fixedLockHeld(const char* path);

// Opens the regular file at path read-write, creating it (0600) when it
// does not exist, checked like the fallback file; nothing is locked.  For
// files that hold record locks (interp_turn.h).  Returns the descriptor or
// -1 with errno.
int openSharedFile(const char* path);

// Opens the regular file at path for reading (O_RDONLY | O_NONBLOCK),
// checked like the fallback file; nothing is created.  Returns the
// descriptor or -1 with errno.
int openFixedFile(const char* path);

// lstat of path, reached as the opens above reach it.
int lstatFixed(const char* path, struct stat* st);

// Puts a new FIFO (0600) at path in place of the one there, in one step
// (rename), so that the path never lacks one: whoever holds the old FIFO
// open keeps it, and nothing written into either reaches the other's
// readers.  The new FIFO is made beside it under a name no one can
// foresee ("PATH.new.PID." and a random suffix), so names planted there
// beforehand cannot stop it.  Returns 0, or -1 with errno (nothing
// changed).
int replaceFifo(const char* path);

// Renames the file at path to path followed by suffix, in the same
// directory, in one step (rename): whatever was at the new name goes.
// Returns 0, or -1 with errno.
int setAsideFixedFile(const char* path, const char* suffix);

// Checks an open descriptor against what a fixed path must hold: a FIFO
// (wantFifo) or a regular file with a single link, owned by our effective
// uid.  Returns 0, or -1 with errno set to a kFixed* code.
int checkFixedObject(int fd, bool wantFifo);

// Opens the directory that holds an instance's fixed paths: creates it
// (0700) when it does not exist (its parent must), and accepts it only
// when the path is absolute and names a directory that is itself no
// symbolic link, however the path is spelled (trailing slashes and "."
// components are taken off first, so "DIR/" and "DIR/." are DIR itself;
// links above it are followed), owned by our effective uid, that neither
// group nor others may write in: all looked at on the one descriptor
// opened (O_DIRECTORY | O_NOFOLLOW).  Returns that descriptor
// (close-on-exec), or -1 with errno (kFixed* for a refused one, ELOOP for
// a link).
int openInstanceDir(const char* dir);

// From now on the paths directly in the directory of dirFd, spelled
// prefix ("DIR/", as the paths are made), are reached through dirFd by
// every call above.  dirFd is kept open (one given before is closed).
void anchorFixedPaths(int dirFd, const char* prefix);

// For calls that take a path and no directory (inotify_add_watch): path
// itself, or, in the instance directory, the same name through its
// descriptor (/proc/self/fd/N/NAME); and the directory that holds path
// (its descriptor's /proc/self/fd/N there).
std::string fixedPathForWatch(const char* path);
std::string fixedDirForWatch(const char* path);

// The directory the last entry of path lies in: "." for a bare name, "/"
// for an entry of the root.
std::string directoryOf(const char* path);

// strerror, extended with the kFixed* codes (their texts in the user's
// language in a client: i18n.h).
const char* fixedPathStrerror(int err);

// perror, extended with the kFixed* codes: "label: description\n" on
// standard error.  Keeps errno.
void perrorFixed(const char* label);
