// When the overseer needs to look at the interpreters' turn holder.
//
// A stopped holder is dropped only while another interpreter waits for the
// turn (interp_turn.h), so the look is needed only then.  A waiter says so
// by a read lock on kWaitingAt and then touches INTERP_LOCK's times; the
// overseer watches the file's attributes with an inotify instance of its
// own, so that it learns of every new waiter at once and otherwise sleeps
// without a timeout.  After each event (or a lost one: IN_Q_OVERFLOW) the
// lock itself says whether someone waits.
//
// Where no inotify instance or watch can be had, the look is always needed,
// as every 250 ms; that is said once on standard error.
#pragma once

// Starts watching INTERP_LOCK, open as turnFd.  Without a watch (see
// above) holderCheckNeeded() is always true.
void turnWatchInit(int turnFd);

// The inotify descriptor to wait on beside others (readable: look at
// holderCheckNeeded() again); -1 without a watch.
int turnWatchFd();

// Takes every event that has come, then tells whether an interpreter waits
// for the turn (always true without a watch).  Each event that comes after
// this call (and only those) makes turnWatchFd() readable.
bool holderCheckNeeded();
