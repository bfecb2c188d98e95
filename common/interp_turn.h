// One command interpreter at a time: the turn to talk to the overseer.
//
// INTERP_LOCK (a regular file, opened through fixed_path) holds in its
// first 8 bytes the number of the current turn (none: turn 0).  Turn n is
// a POSIX record lock (fcntl, so that F_GETLK names its holder's process
// id) for writing on the byte TURN_BASE + n.  An interpreter takes the
// current turn before it connects and holds it for its whole connection;
// on disconnecting it ends the turn (the number goes up by one) and lets
// go.  The overseer ends a turn too, when it drops the interpreter that
// holds it, so that the next interpreter can take the next turn although
// the dropped one still holds its lock; an interpreter whose turn has
// ended is no longer connected.  A turn that ends with its holder (killed)
// is taken again by the next interpreter: the overseer tells them apart by
// the holder's process id.
//
// While an interpreter waits for a turn it holds a read lock on the byte
// WAITING_AT (shared: any number may wait), so that the overseer can tell
// that someone waits, and drop a holder that is stopped (Ctrl-Z) instead of
// letting it keep the others out.  Having locked it, it touches the file's
// times (an inotify IN_ATTRIB event): the overseer's holder check runs only
// while someone waits, and sleeps until such an event otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>

inline constexpr off_t TURN_BASE = 4096;
inline constexpr off_t WAITING_AT = TURN_BASE - 1;

// The current turn's number; 0 when the file holds none yet.
uint64_t currentTurn(int fd);
// Process id of the holder of turn n; 0 when none holds it, -1 on error.
pid_t turnHolder(int fd, uint64_t n);
// Takes turn n without waiting; false (errno EAGAIN or EACCES) when
// another process holds it.
bool takeTurn(int fd, uint64_t n);
// Lets go of turn n.
void leaveTurn(int fd, uint64_t n);
// Ends turn n: the current turn becomes n + 1, unless it is past n already.
void endTurn(int fd, uint64_t n);
// Says (on: the lock, then the touch) or stops saying (off) that we wait
// for a turn.
void markWaiting(int fd, bool on);
// Whether some interpreter waits for a turn.
bool someoneWaits(int fd);

// Whether process pid (a turn holder) is stopped (job control, Ctrl-Z) or
// traced: such a holder keeps the others out until it goes on.
bool processStopped(pid_t pid);
