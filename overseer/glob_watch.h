// The overseer's watch of the directories of the awaited files and of the
// globs: one inotify instance of its own, one watch per directory, whose
// events start the watcher of an awaited file when it appears, and start
// and end the watchers of a glob's files as names that match come and go.
//
// A glob's files present when it is added are read from their end, one
// that appears later from its start (with the strings had); one whose name
// has been gone for kGoneGraceMs is ended.  A rename within the pattern
// keeps the watcher that followed the file.  Invariant: each file is
// watched once (docs/architecture.md, "Globs and rotation").  A directory
// that went is looked for again every second, and listed anew when it is
// back (its files are new ones); that, and what is skipped (no regular
// file, the instance's own files, beyond the cap), is said on standard
// error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registry.h"
#include "request_decoder.h"

// How long a glob's name may be gone before its watcher is ended.
inline constexpr int64_t kGoneGraceMs = 5000;
// Files per glob at most, unless --glob-limit says otherwise.
inline constexpr size_t kDefaultGlobLimit = 1000;

// Makes the inotify instance; limit: the files per glob at most.  Throws
// Fatal (status 1) without memory.
void globWatchInit(size_t limit);

// The requests: CMD_ADD_FILE_WAIT, CMD_ADD_GLOB, CMD_REMOVE_GLOB.
const char* serveWatchRequest(const Request& req, WatcherControl& wc);

// A string request (codes 2 to 4, 7 to 9) whose path is no watched file but a
// watched pattern: its answer; null when it is none.
const char* serveGlobStrings(const Request& req, WatcherControl& wc);

// After each request: every awaited file's and glob's directory is
// watched, and no other.
void syncWatches(WatcherControl& wc);

// The inotify descriptor to poll (readable: serveWatches); -1 when none.
int globWatchFd();

// Takes the events that have come and does what is due: watchers started
// and ended, directories looked for again.
void serveWatches(WatcherControl& wc);

// Milliseconds until something is due without an event; -1: nothing.
int64_t watchesDueInMs();
