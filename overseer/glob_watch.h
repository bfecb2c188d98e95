// The overseer's watch of the directories of the awaited files and of the
// globs: one inotify instance of its own, one watch per directory, whose
// events start the watcher of an awaited file when it appears, and start
// and end the watchers of a glob's files as names that match come and go.
//
// A glob's files present when it is added are watched as add-file watches
// a file (from their end); a file that appears later, like an awaited one,
// is read from its start (spawnWatcher, fromStart), with the strings had.
// A file removed, or renamed to a name outside the pattern, is ended as
// remove-file ends it, once its name has been gone for kGoneGraceMs (the
// time its watcher reads a file the path no longer names, kQuietMs in
// daemon/follower.h): a name that comes back meanwhile keeps its watcher,
// which follows the path.
//
// Renames within the pattern (app.log to app.log.1 under app.log*): the
// file keeps the watcher that followed it under its old name, which reads
// it on as a rotated file; its new name gets no watcher of its own, and a
// watcher of that new name, whose own file left it before, is ended.  So
// each file is watched once.
//
// A directory that is removed (or renamed away) is looked for again every
// second; when it is there again it is listed anew, and the files in it are
// new ones.  That, and what is skipped (not a regular file; one of the
// instance's own FIFOs or files; beyond the cap), is said on standard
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
