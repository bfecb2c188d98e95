// The globs: entries that watch every regular file whose name, in one
// directory, matches a shell pattern (fnmatch(3), FNM_PERIOD), now or
// later.  A pattern may hold *, ? and [ only in its last component.
//
// This part is plain: the entries, the checks of a pattern, and the string
// requests given a pattern (they apply to every file of it).  The
// directory's listing and its events, which start and end the files'
// watchers, are the overseer's (glob_watch.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pll.h"
#include "registry.h"
#include "request_decoder.h"

// One file of a glob, and its watcher.
typedef struct sGlobFile {
  int32_t pid;          // process id of its watcher; always one that was started
  int pidfd;            // the watcher's pidfd, owned by the entry
  char* filepath;       // owned: the glob's directory part, a slash and the name
  const char* name;     // its last component, within filepath
  int64_t goneSinceMs;  // 0 while the name is there; else since when it is not (nowMs)
} sGlobFile, *GlobFile;

// One glob entry.
typedef struct sGlob {
  char* pattern;     // owned copy, exactly as received with CMD_ADD_GLOB
  char* dir;         // owned: its directory part ("/" for the root, "." for none)
  const char* name;  // its last component, the pattern proper, within pattern
  PLL strings;       // owned copies of the strings of all its files, ascending by v_strcmp
  PLL patterns;      // owned keys (pattern.h) of the patterns of all its files, likewise
  PLL files;         // its files (GlobFile, owned), newest first; no two with equal name
  bool capSaid;      // the cap on its files has been said
} sGlob, *Glob;

// The globs, newest first; no two with equal pattern.  Made by globsInit.
extern PLL globs;
bool globsInit();

// Comparators: a pattern (key) against a glob's pattern; a name (key)
// against a glob file's name.
int Glob_pattern_cmp(const void* pattern, const void* glob);
int GlobFile_name_cmp(const void* name, const void* file);

// Whether text holds *, ? or [.
bool hasGlobChar(const char* text, size_t n);

// Checks a pattern, fieldLen the bytes its field had (a NUL among them cut
// the text): null when it may be watched, else the answer that refuses
// it.  A NUL, a ".." component, a control byte, a directory part with a
// glob character, and one that ends in a slash (no name) are refused.
const char* checkPattern(const char* text, size_t fieldLen);

// A new entry for a checked pattern, with no file yet (not in globs);
// null without memory.
Glob newGlob(const char* pattern);

// Whether a directory entry's name is one of the glob's.
bool globMatches(const sGlob* g, const char* name);

// Adds a file by its name to the glob's files, with its watcher w; null
// without memory (the watcher is then the caller's still).
GlobFile addGlobFile(Glob g, const char* name, sWatcher w);

// Ends the watcher of f and takes f out of g's files, freeing it.
void endGlobFile(Glob g, GlobFile f, WatcherControl& wc);

// Ends every watcher of g and frees it (it must be out of globs).
void freeGlob(Glob g, WatcherControl& wc);

// A string request (codes 2 to 4, or 7 to 9 for a pattern) given the
// pattern of g: the string joins or leaves the glob's strings (or
// patterns), and is handed to
// every file's watcher; a report is asked of each.  A file whose watcher
// does not take it has ended (as remove-file ends it).  The answer is the
// one a single file would have had.
const char* globStringRequest(Glob g, const Request& req, WatcherControl& wc);
