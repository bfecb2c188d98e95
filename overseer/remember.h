// Remembering the watch list across restarts: the overseer started with
// --state DIR.
//
// DIR (created 0700, checked as the instance directory is: ours, no one
// else may write in it, no symbolic link) holds:
//   lock        locked by the one overseer that uses DIR;
//   state       the registry (state_file.h), written on every change;
//   pos-HEX     one position file per watched file (position.h), written
//               by that file's watcher.
// Every write is atomic (saved_file.h).  The watchers are handed the
// directory and their watch sheet (their position file's name and their
// strings) on inherited descriptors: a watcher resumes from its own
// position file, and writes it, at most once a second while its file
// changes and when it is asked to end (SIGTERM).
//
// With a state the overseer supervises its watchers: one that ended
// without being asked is started again, at its saved position and with its
// strings, at most kRestartsPerMinute times a minute per file.
#pragma once

#include <cstdint>
#include <vector>

#include "registry.h"
#include "request_decoder.h"

inline constexpr int kRestartsPerMinute = 5;

// Whether the overseer remembers (openState succeeded).
bool remembering();

// Opens DIR and takes its lock, then reads its state (a state file that is
// refused is said, naming it, and kept aside; the overseer starts empty).
// With forget, whatever DIR remembered is forgotten, and that is said.
// False, said on standard error, when the overseer is to end (status 1):
// DIR refused, or another overseer uses it.
bool openState(const char* dir, bool forget);

// Watches every file of the state read again, with its strings, oldest
// first (the registry's order comes back), each watcher writing to the
// fallback file until an interpreter connects.  A path that names no
// regular file now is said once and kept in the state, unwatched and
// unlisted.  True when a watcher was started.
bool restoreWatches();

// The awaited files and the globs of the state read, as the requests that
// ask for them again with their strings (add-file --wait, add-glob, then
// add-string), oldest first; taken once, after restoreWatches.
std::vector<Request> rememberedRequests();

// A watcher for a file just added: its old position is forgotten first.
sWatcher startFreshWatcher(const char* path);

// After a request was performed: what it changed is to be saved (once no
// other change follows within 20 ms, at least every second during a
// stream of them: saveDueMs, retrySave).
void afterRequest(const Request& req, const char* answer);

// Starts again the watchers that ended without being asked.  connected:
// an interpreter is connected (else the new watcher writes to the
// fallback file).
void superviseWatchers(bool connected);

// A save owed (a change, or a save that failed, tried again every second):
// milliseconds until it is due, -1 when none is owed; retrySave saves when
// it is due, or at once when idle (no interpreter is connected, so no
// other change can follow) unless a failed save waits for its retry.
int64_t saveDueMs();
void retrySave(bool idle);

// A clean end: every watcher is asked to end (SIGTERM: it delivers what it
// has and saves its position), waited for a few seconds, and the state is
// saved.
void endRemembering();
