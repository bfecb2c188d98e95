#include "registry.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expressions.h"
#include "fatal.h"
#include "pattern.h"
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

void freeProcess(Process p) {
  while (void* s = PLL_pop(p->strings)) std::free(s);
  std::free(p->strings);
  while (void* s = PLL_pop(p->patterns)) std::free(s);
  std::free(p->patterns);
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
  p->patterns = PLL_new();
  p->filepath = strdup(path);
  if (p->strings == nullptr || p->patterns == nullptr || p->filepath == nullptr) {
    std::free(p->strings);
    std::free(p->patterns);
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

// What the watcher is handed for text in set: a literal's text as it is,
// a pattern's key after a NUL (protocol.h).
static std::string_view handed(const sProcess* p, const void* set, const char* text,
                               std::string& buf) {
  if (set == p->strings) return text;
  buf = handedPattern(text);
  return buf;
}

// text is a literal's text in p->strings, or a pattern's key in p->patterns.
static const char* addString(Process p, PLL set, const char* text, WatcherControl& wc) {
  // One walk of the sorted strings: the insertion itself finds a string
  // already there (a search first walked them all for every new string,
  // and made adding many of them quadratic twice over).
  char* copy = strdup(text);
  if (copy == nullptr || !PLL_insert(set, copy, v_strcmp)) {
    std::free(copy);
    if (PLL_search(set, text, v_strcmp) != nullptr) return ANS_STRING_ALREADY;
    outOfMemory();
  }
  std::string buf;
  if (!wc.handOver(watcherOf(p), SIG_ADD_STRING, handed(p, set, text, buf))) {
    std::free(PLL_remove(set, text, v_strcmp));
    return ANS_WATCHER_GONE;
  }
  return ANS_STRING_ADDED;
}

static const char* removeString(Process p, PLL set, const char* text, WatcherControl& wc) {
  if (PLL_search(set, text, v_strcmp) == nullptr) return ANS_STRING_NOT_WATCHED;
  // The text leaves the list only once the watcher has it, so that a
  // failed hand-over leaves the entry as it was.
  std::string buf;
  if (!wc.handOver(watcherOf(p), SIG_REMOVE_STRING, handed(p, set, text, buf)))
    return ANS_WATCHER_GONE;
  std::free(PLL_remove(set, text, v_strcmp));
  return ANS_STRING_REMOVED;
}

static const char* recentReport(Process p, PLL set, const char* text, WatcherControl& wc) {
  std::string buf;
  return wc.handOver(watcherOf(p), SIG_REPORT, handed(p, set, text, buf)) ? ANS_REPORTED
                                                                          : ANS_WATCHER_GONE;
}

// A string request for an awaited file: its strings and patterns are kept
// for the watcher to come; there is no line to report yet.
static const char* awaitedStrings(Process p, const sStringRequest& sr) {
  if (sr.code == CMD_RECENT_REPORT) return ANS_AWAITED_NO_REPORT;
  PLL set = sr.pattern ? p->patterns : p->strings;
  const char* key = sr.key.c_str();
  if (sr.code == CMD_REMOVE_STRING) {
    void* s = PLL_remove(set, key, v_strcmp);
    if (s == nullptr) return ANS_STRING_NOT_WATCHED;
    std::free(s);
    return ANS_STRING_REMOVED;
  }
  char* copy = strdup(key);
  if (copy == nullptr || !PLL_insert(set, copy, v_strcmp)) {
    std::free(copy);
    if (PLL_search(set, key, v_strcmp) != nullptr) return ANS_STRING_ALREADY;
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
  p->patterns = PLL_new();
  p->filepath = strdup(path);
  if (p->strings == nullptr || p->patterns == nullptr || p->filepath == nullptr ||
      !PLL_push(processes, p)) {
    std::free(p->strings);
    std::free(p->patterns);
    std::free(p->filepath);
    std::free(p);
    outOfMemory();
  }
  return ANS_FILE_AWAITED;
}

bool startAwaited(Process p, WatcherControl& wc) {
  sWatcher w = wc.startWatcherFromStart(p->filepath, p->strings, p->patterns);
  if (w.pid == -1) return false;
  p->pid = w.pid;
  p->pidfd = w.pidfd;
  return true;
}

// The answer of a refused expression: its text lives until the next one.
static std::string refusalAnswer;

// The literal request (code 2, 3 or 4) a pattern request stands for.
static int literalCode(int cmd) { return cmd - (CMD_ADD_PATTERN - CMD_ADD_STRING); }

const char* takeStringRequest(const Request& req, sStringRequest& out) {
  out = sStringRequest{};
  if (req.cmd >= CMD_ADD_STRING && req.cmd <= CMD_RECENT_REPORT) {
    out.code = req.cmd;
    out.key = req.buf2;
    return nullptr;
  }
  if (req.cmd < CMD_ADD_PATTERN || req.cmd > CMD_PATTERN_REPORT) return nullptr;
  out.code = literalCode(req.cmd);
  unsigned flags = req.flags & (PATTERN_REGEX | PATTERN_IGNORE_CASE);
  if (flags == 0) {
    // No flag: the literal request it names, exactly.
    out.key = req.buf2;
    return nullptr;
  }
  // A line feed in a pattern would reach its match lines, and a pattern
  // refused by the engine is never watched: neither changes anything.
  if (std::strchr(req.buf2, '\n') != nullptr) return ANS_STRING_LINE_FEED;
  if (out.code != CMD_REMOVE_STRING) {
    // The field's bytes beyond a NUL count (a request made by hand may
    // leave len2 unset).
    size_t len = std::max<size_t>(req.len2, std::strlen(req.buf2));
    refusalAnswer = patternRefusal(flags, std::string_view(req.buf2, len));
    if (!refusalAnswer.empty()) return refusalAnswer.c_str();
  }
  out.pattern = true;
  out.key = patternKey(flags, req.buf2);
  return nullptr;
}

std::string handedText(const sStringRequest& sr) {
  return sr.pattern ? handedPattern(sr.key) : sr.key;
}

const char* performCommand(const Request& req, ProbeResult probe, WatcherControl& wc) {
  if (req.cmd >= CMD_ADD_PATTERN && req.cmd <= CMD_PATTERN_REPORT) {
    sStringRequest sr;
    if (const char* refused = takeStringRequest(req, sr)) return refused;
    if (!sr.pattern) {
      Request lit = req;
      lit.cmd = sr.code;
      return performCommand(lit, probe, wc);
    }
    Process a = static_cast<Process>(PLL_search(processes, req.buf1, Process_filepath_cmp));
    if (a != nullptr && awaitedEntry(a)) return awaitedStrings(a, sr);
    if (probe == PROBE_MISSING) return ANS_NO_FILE;
    if (probe == PROBE_UNREADABLE) return ANS_UNREADABLE;
    Process p = static_cast<Process>(PLL_search(processes, req.buf1, Process_filepath_cmp));
    if (p == nullptr) return ANS_FILE_NOT_WATCHED;
    const char* key = sr.key.c_str();
    switch (sr.code) {
      case CMD_ADD_STRING:
        return addString(p, p->patterns, key, wc);
      case CMD_REMOVE_STRING:
        return removeString(p, p->patterns, key, wc);
      default:
        return recentReport(p, p->patterns, key, wc);
    }
  }
  if (req.cmd < CMD_ADD_FILE || req.cmd > CMD_RECENT_REPORT) return nullptr;
  if (req.cmd == CMD_REMOVE_FILE) return removeFile(req.buf1, probe, wc);
  // The name, and a report's text, are refused whatever the path names.
  if (req.cmd == CMD_ADD_FILE && controlByteIn(req.buf1)) return ANS_PATH_CONTROL;
  if (req.cmd == CMD_RECENT_REPORT && std::strchr(req.buf2, '\n') != nullptr)
    return ANS_STRING_LINE_FEED;
  if (req.cmd != CMD_ADD_FILE) {
    Process a = static_cast<Process>(PLL_search(processes, req.buf1, Process_filepath_cmp));
    if (a != nullptr && awaitedEntry(a)) {
      sStringRequest sr;
      takeStringRequest(req, sr);
      return awaitedStrings(a, sr);
    }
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
      return addString(p, p->strings, req.buf2, wc);
    case CMD_REMOVE_STRING:
      return removeString(p, p->strings, req.buf2, wc);
    default:
      return recentReport(p, p->strings, req.buf2, wc);
  }
}
