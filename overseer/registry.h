// The watch registry and the commands of codes 0 to 4, and 7 to 9 for a
// pattern.
//
// The commands are plain functions of the request, of what the existence
// probe found and of a WatcherControl, through which they start, kill and
// talk to watcher processes; they yield the answer text.  So they can be
// run without processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pll.h"
#include "probe.h"
#include "request_decoder.h"

// A started watcher process: its process id, as the listing shows it, and
// its pidfd, through which alone it is signalled (a process id may name
// another process once the watcher has ended).
struct sWatcher {
  int32_t pid = -1;  // -1: none was started
  int pidfd = -1;
};

// One registry entry: a watched file and its watcher, or an awaited file
// (CMD_ADD_FILE_WAIT) that has none yet: pid and pidfd -1 until its file
// appears and its watcher starts.
typedef struct sProcess {
  int32_t pid;     // process id of the file's watcher (daemon); -1 while the file is awaited
  int pidfd;       // the watcher's pidfd, owned by the entry
  PLL strings;     // owned copies of the strings handed to the watcher, ascending by v_strcmp
  char* filepath;  // owned copy of the path, exactly as received with CMD_ADD_FILE
  // Owned keys (pattern.h) of the patterns handed to the watcher,
  // ascending by v_strcmp; null is none (in a registry made by hand).
  PLL patterns = nullptr;
} sProcess, *Process;

// The registry, newest entry first; no two entries with equal filepath.
// Made by registryInit, lives as long as the overseer.
extern PLL processes;

// Comparator: a path (key) against an entry's filepath.
int Process_filepath_cmp(const void* filepath, const void* process);

// What the commands need of the world of processes.
class WatcherControl {
 public:
  virtual ~WatcherControl() = default;
  // Starts a watcher for path; pid -1 when none could be started.
  virtual sWatcher startWatcher(const char* path) = 0;
  // Starts a watcher for a file that has appeared since it was asked for:
  // it reads the file from its start and watches strings (null: none) from
  // its first line on, and patterns (keys, pattern.h; null: none) too.
  virtual sWatcher startWatcherFromStart(const char* path, PLL strings, PLL patterns) {
    (void)strings;
    (void)patterns;
    return startWatcher(path);
  }
  // Whether the watcher has ended by itself (or was ended by a failed
  // hand-over).
  virtual bool watcherEnded(const sWatcher& w) = 0;
  // Ends the watcher if it still runs, and closes its pidfd.
  virtual void killWatcher(const sWatcher& w) = 0;
  // Signals the watcher with sig and hands it text; false when the
  // hand-over failed: the watcher has ended, or it did not take the text in
  // time and has been ended for it, so that it can never take a later one.
  // A pattern's text is a NUL and its key (protocol.h), so the bytes.
  virtual bool handOver(const sWatcher& w, int sig, std::string_view text) = 0;
};

// Makes the empty registry; false without memory.
bool registryInit();

// Performs a request of code 0 to 4 or 7 to 9, whose path the probe found as probe,
// and returns its answer; null for every other code (they are not answered).
const char* performCommand(const Request& req, ProbeResult probe, WatcherControl& wc);

// A string request (codes 2 to 4, and 7 to 9) as an entry takes it: the
// literal request it stands for, and whether its text is a pattern.
struct sStringRequest {
  int code = -1;         // CMD_ADD_STRING, CMD_REMOVE_STRING or CMD_RECENT_REPORT; -1: none
  bool pattern = false;  // key is a pattern's key (pattern.h), kept in an entry's patterns
  std::string key;       // the literal's text, or the pattern's key
};

// req as a string request, into out (code -1 when it is none); the answer
// that refuses it before anything changes (a pattern whose text holds a
// line feed, or whose expression the engine refuses), else null.
const char* takeStringRequest(const Request& req, sStringRequest& out);

// What a watcher is handed for sr: a literal's text, or a NUL and a
// pattern's key (protocol.h).
std::string handedText(const sStringRequest& sr);

// Releases an entry (out of the registry) with its path, strings and
// patterns.
void freeProcess(Process p);

// Whether the entry is an awaited file, with no watcher yet.
inline bool awaitedEntry(const sProcess* p) { return p->pid == -1; }

// CMD_ADD_FILE_WAIT: as CMD_ADD_FILE when the path names a file; when
// nothing is there (and dirExists says its directory is), an awaited entry
// is put at the head of the registry (ANS_FILE_AWAITED), whose watcher
// starts with startAwaited.
const char* addFileWait(const char* path, ProbeResult probe, bool dirExists, WatcherControl& wc);

// Starts the watcher of the awaited entry p, whose file has appeared, from
// the file's start and with the entry's strings; false when it could not
// be started (the entry stays awaited).
bool startAwaited(Process p, WatcherControl& wc);

// Whether the probe of a request of code cmd must treat non-regular files
// as such (only a file to be watched must be regular).
inline bool probeWantsRegular(int cmd) { return cmd == CMD_ADD_FILE; }
