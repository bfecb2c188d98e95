// One command interpreter at a time: the turn to talk to the overseer.
//
// INTERP_LOCK (a regular file, opened through fixed_path) holds in its
// first 8 bytes the number of the current turn (none: turn 0); turn n is a
// write record lock (fcntl, so F_GETLK names its holder) on the byte
// kTurnBase + n, taken before connecting and held for the whole
// connection.  A turn ends when its holder disconnects or the overseer
// drops it (the number goes up by one); an interpreter whose turn has
// ended is no longer connected.  A waiter holds a read lock on kWaitingAt
// and touches the file's times (IN_ATTRIB), for the overseer's holder
// check (docs/architecture.md, "The interpreters' turn").
#pragma once

#include <sys/types.h>

#include <cstdint>

inline constexpr off_t kTurnBase = 4096;
inline constexpr off_t kWaitingAt = kTurnBase - 1;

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
