// interp's side of the interpreters' turn (common/interp_turn.h): taken
// before connecting and held for the whole connection, so no other
// interpreter reads our answers, nor we one of theirs; disconnecting ends
// it.
#pragma once

#include <sys/types.h>

#include "outcome.h"
#include "wait.h"

// Asked while we wait, for each holder that is not stopped: true with o
// when that ends our wait for the turn.
using HolderCheck = bool (*)(pid_t holder, const sDeadline& dl, Outcome& o);

// Takes the current turn, waiting while another interpreter holds it,
// bounded by dl, and saying so on standard error (after kAnnounceAfter,
// and when it comes).  While it waits it marks that it does, so that the
// overseer drops a stopped holder.  OUT_OK, OUT_BUSY, OUT_INTERRUPTED,
// OUT_FAILED (INTERP_LOCK refused, reported), or what atHolder (may be
// null) ended the wait with.
Outcome takeOurTurn(const sDeadline& dl, HolderCheck atHolder);

// Whether we hold a turn, ended or not.
bool holdingTurn();
// The turn we hold has been ended by the overseer, which dropped us.
bool turnEnded();
// Ends the turn we hold, if any, and gives up its lock.
void endOurTurn();

// The interpreter whose turn we waited for, after OUT_BUSY.
int busyHolder();

// Whether the turn holder holder is stopped (Ctrl-Z) or traced.
bool holderStopped(pid_t holder);

// The process id of the interpreter session that holds the turn and
// serves the waiting ones (not stopped, listening): a session of ours
// need not wait for the turn to begin, its requests go through that one.
// 0 when there is none.
int servingHolder();
