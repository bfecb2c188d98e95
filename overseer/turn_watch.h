// When the overseer's holder check is needed: only while an interp waits
// for the turn, which an inotify watch on INTERP_LOCK's attributes tells
// (architecture.md, "The interpreters' turn").  After each event, a lost
// one included, the waiting lock itself says whether someone waits; with
// no watch the check is always needed, said once on standard error.
#pragma once

// Starts watching INTERP_LOCK, open as turnFd.  Without a watch (see
// above) holderCheckNeeded() is always true.
void turnWatchInit(int turnFd);

// The inotify descriptor to wait on beside others (readable: ask
// holderCheckNeeded() again); -1 without a watch.
int turnWatchFd();

// Takes every event that has come, then tells whether an interpreter waits
// for the turn (always true without a watch).  Each event that comes after
// this call (and only those) makes turnWatchFd() readable.
bool holderCheckNeeded();
