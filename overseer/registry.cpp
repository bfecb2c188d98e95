#include "registry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "protocol.h"
#include "v_strcmp.h"

PLL processes = nullptr;

int Process_filepath_cmp(const void* filepath, const void* process) {
  return std::strcmp(static_cast<const char*>(filepath),
                     static_cast<const sProcess*>(process)->filepath);
}

bool registryInit() {
  processes = PLL_new();
  return processes != nullptr;
}

// Without memory for a string the registry could no longer tell what its
// watcher holds: the overseer ends (status 1), as on its other
// unrecoverable failures.
[[noreturn]] static void outOfMemory() { throw fatalError(1, "Falhou a reservar memória"); }

// Releases an entry with its path and every string.
static void freeProcess(Process p) {
  while (void* s = PLL_pop(p->strings)) std::free(s);
  std::free(p->strings);
  std::free(p->filepath);
  std::free(p);
}

static sWatcher watcherOf(const sProcess* p) { return sWatcher{p->pid, p->pidfd}; }

static const char* addFile(const char* path, WatcherControl& wc) {
  // An entry whose watcher has ended is replaced by a new watch, once its
  // new watcher runs; until then it stays as it was.  An awaited one is
  // there already: its watcher starts when its directory says the file
  // came.
  Process old = static_cast<Process>(PLL_search(processes, path, Process_filepath_cmp));
  if (old != nullptr && (awaitedEntry(old) || !wc.watcherEnded(watcherOf(old))))
    return ANS_FILE_ALREADY;
  // Everything the entry needs is had before the watcher starts, so that
  // no watcher runs without its entry.
  Process p = static_cast<Process>(std::malloc(sizeof(sProcess)));
  if (p == nullptr) return ANS_START_FAILED;
  p->strings = PLL_new();
  p->filepath = strdup(path);
  if (p->strings == nullptr || p->filepath == nullptr) {
    std::free(p->strings);
    std::free(p->filepath);
    std::free(p);
    return ANS_START_FAILED;
  }
  sWatcher w = wc.startWatcher(path);
  p->pid = w.pid;
  p->pidfd = w.pidfd;
  if (p->pid == -1 || !PLL_push(processes, p)) {
    if (p->pid != -1) wc.killWatcher(w);
    freeProcess(p);
    return ANS_START_FAILED;
  }
  if (old != nullptr) {
    PLL_remove(processes, old, [](const void* key, const void* e) { return key == e ? 0 : 1; });
    wc.killWatcher(watcherOf(old));
    freeProcess(old);
  }
  return ANS_FILE_ADDED;
}

static const char* removeFile(const char* path, ProbeResult probe, WatcherControl& wc) {
  // A watched path goes whatever the probe finds now: its file may have
  // been deleted or made unreadable since it was added.
  Process p = static_cast<Process>(PLL_remove(processes, path, Process_filepath_cmp));
  if (p == nullptr) {
    if (probe == PROBE_MISSING) return ANS_NO_FILE;
    if (probe == PROBE_UNREADABLE) return ANS_UNREADABLE;
    return ANS_FILE_NOT_WATCHED;
  }
  if (!awaitedEntry(p)) wc.killWatcher(watcherOf(p));
  freeProcess(p);
  return ANS_FILE_REMOVED;
}

static const char* addString(Process p, const char* text, WatcherControl& wc) {
  // One walk of the sorted strings: the insertion itself finds a string
  // already there (a search first walked them all for every new string,
  // and made adding many of them quadratic twice over).
  char* copy = strdup(text);
  if (copy == nullptr || !PLL_insert(p->strings, copy, v_strcmp)) {
    std::free(copy);
    if (PLL_search(p->strings, text, v_strcmp) != nullptr) return ANS_STRING_ALREADY;
    outOfMemory();
  }
  if (!wc.handOver(watcherOf(p), SIG_ADD_STRING, text)) {
    std::free(PLL_remove(p->strings, text, v_strcmp));
    return ANS_WATCHER_GONE;
  }
  return ANS_STRING_ADDED;
}

static const char* removeString(Process p, const char* text, WatcherControl& wc) {
  if (PLL_search(p->strings, text, v_strcmp) == nullptr) return ANS_STRING_NOT_WATCHED;
  // The text leaves the list only once the watcher has it, so that a
  // failed hand-over leaves the entry as it was.
  if (!wc.handOver(watcherOf(p), SIG_REMOVE_STRING, text)) return ANS_WATCHER_GONE;
  std::free(PLL_remove(p->strings, text, v_strcmp));
  return ANS_STRING_REMOVED;
}

static const char* recentReport(Process p, const char* text, WatcherControl& wc) {
  return wc.handOver(watcherOf(p), SIG_REPORT, text) ? ANS_REPORTED : ANS_WATCHER_GONE;
}

// A string request for an awaited file: its strings are kept for the
// watcher to come; there is no line to report yet.
static const char* awaitedStrings(Process p, const Request& req) {
  if (req.cmd == CMD_RECENT_REPORT) return ANS_AWAITED_NO_REPORT;
  if (req.cmd == CMD_REMOVE_STRING) {
    void* s = PLL_remove(p->strings, req.buf2, v_strcmp);
    if (s == nullptr) return ANS_STRING_NOT_WATCHED;
    std::free(s);
    return ANS_STRING_REMOVED;
  }
  char* copy = strdup(req.buf2);
  if (copy == nullptr || !PLL_insert(p->strings, copy, v_strcmp)) {
    std::free(copy);
    if (PLL_search(p->strings, req.buf2, v_strcmp) != nullptr) return ANS_STRING_ALREADY;
    outOfMemory();
  }
  return ANS_STRING_ADDED;
}

const char* addFileWait(const char* path, ProbeResult probe, bool dirExists, WatcherControl& wc) {
  if (controlByteIn(path)) return ANS_PATH_CONTROL;
  if (probe != PROBE_MISSING) {
    if (probe == PROBE_UNREADABLE) return ANS_UNREADABLE;
    if (probe == PROBE_NOT_REGULAR) return ANS_NOT_REGULAR;
    return addFile(path, wc);
  }
  if (PLL_search(processes, path, Process_filepath_cmp) != nullptr) return ANS_FILE_ALREADY;
  if (!dirExists) return ANS_NO_DIR;
  Process p = static_cast<Process>(std::malloc(sizeof(sProcess)));
  if (p == nullptr) outOfMemory();
  p->pid = -1;
  p->pidfd = -1;
  p->strings = PLL_new();
  p->filepath = strdup(path);
  if (p->strings == nullptr || p->filepath == nullptr || !PLL_push(processes, p)) {
    std::free(p->strings);
    std::free(p->filepath);
    std::free(p);
    outOfMemory();
  }
  return ANS_FILE_AWAITED;
}

bool startAwaited(Process p, WatcherControl& wc) {
  sWatcher w = wc.startWatcherFromStart(p->filepath, p->strings);
  if (w.pid == -1) return false;
  p->pid = w.pid;
  p->pidfd = w.pidfd;
  return true;
}

const char* performCommand(const Request& req, ProbeResult probe, WatcherControl& wc) {
  if (req.cmd < CMD_ADD_FILE || req.cmd > CMD_RECENT_REPORT) return nullptr;
  if (req.cmd == CMD_REMOVE_FILE) return removeFile(req.buf1, probe, wc);
  // The name, and a report's text, are refused whatever the path names.
  if (req.cmd == CMD_ADD_FILE && controlByteIn(req.buf1)) return ANS_PATH_CONTROL;
  if (req.cmd == CMD_RECENT_REPORT && std::strchr(req.buf2, '\n') != nullptr)
    return ANS_STRING_LINE_FEED;
  if (req.cmd != CMD_ADD_FILE) {
    Process a = static_cast<Process>(PLL_search(processes, req.buf1, Process_filepath_cmp));
    if (a != nullptr && awaitedEntry(a)) return awaitedStrings(a, req);
  }
  if (probe == PROBE_MISSING) return ANS_NO_FILE;
  if (probe == PROBE_UNREADABLE) return ANS_UNREADABLE;
  if (req.cmd == CMD_ADD_FILE) {
    if (probe == PROBE_NOT_REGULAR) return ANS_NOT_REGULAR;
    return addFile(req.buf1, wc);
  }
  Process p = static_cast<Process>(PLL_search(processes, req.buf1, Process_filepath_cmp));
  if (p == nullptr) return ANS_FILE_NOT_WATCHED;
  switch (req.cmd) {
    case CMD_ADD_STRING:
      return addString(p, req.buf2, wc);
    case CMD_REMOVE_STRING:
      return removeString(p, req.buf2, wc);
    default:
      return recentReport(p, req.buf2, wc);
  }
}
