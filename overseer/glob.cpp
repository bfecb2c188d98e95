/*
 * Keeps the globs: each has a pattern split into a directory and a name part, the matching files
 * with a watcher for each, and the strings and patterns looked for in them. checkPattern vets the
 * text before newGlob splits it, and addGlobFile ties a found file to its running watcher.
 * globStringRequest changes the glob's own sets first and then passes the change on to the
 * watchers. A watcher that does not take it is dropped together with its file.
 */
#include "glob.h"

#include <fnmatch.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fatal.h"
#include "protocol.h"
#include "v_strcmp.h"

PLL globs = nullptr;

bool globsInit() {
  globs = PLL_new();
  return globs != nullptr;
}

// Takes a bare C string first and a list entry second, so a lookup needs no sGlob made for it.
int Glob_pattern_cmp(const void* pattern, const void* glob) {
  return std::strcmp(static_cast<const char*>(pattern), static_cast<const sGlob*>(glob)->pattern);
}

int GlobFile_name_cmp(const void* name, const void* file) {
  return std::strcmp(static_cast<const char*>(name), static_cast<const sGlobFile*>(file)->name);
}

bool hasGlobChar(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (text[i] == '*' || text[i] == '?' || text[i] == '[') return true;
  return false;
}

// Returns the refusal to answer with, or null when the pattern is acceptable. A pattern without
// wildcards passes too.
const char* checkPattern(const char* text, size_t fieldLen) {
  size_t n = std::strlen(text);
  // A NUL inside the field makes strlen stop short: a 5-byte field "ab", NUL, "cd" gives 2 and is
  // refused.
  if (n != fieldLen) return ANS_GLOB_BAD;
  if (n == 0) return ANS_NO_FILE;
  if (controlByteIn(text)) return ANS_PATH_CONTROL;
  std::string_view p(text, n);
  for (size_t at = 0; at <= n;) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = n;
    if (p.substr(at, slash - at) == "..") return ANS_GLOB_BAD;
    at = slash + 1;
  }
  if (p.back() == '/') return ANS_NO_FILE;
  size_t last = p.rfind('/');
  if (last != std::string_view::npos && hasGlobChar(text, last)) return ANS_GLOB_IN_DIR;
  return nullptr;
}

Glob newGlob(const char* pattern) {
  Glob g = static_cast<Glob>(std::calloc(1, sizeof(sGlob)));
  if (g == nullptr) return nullptr;
  g->pattern = strdup(pattern);
  const char* slash = std::strrchr(pattern, '/');
  if (slash == nullptr)
    g->dir = strdup(".");
  else if (slash == pattern)
    g->dir = strdup("/");
  else
    g->dir = strndup(pattern, static_cast<size_t>(slash - pattern));
  g->strings = PLL_new();
  g->patterns = PLL_new();
  g->files = PLL_new();
  // One test covers all five allocations, since free accepts null. The lists are still empty, so
  // freeing the list objects is enough.
  if (g->pattern == nullptr || g->dir == nullptr || g->strings == nullptr ||
      g->patterns == nullptr || g->files == nullptr) {
    std::free(g->pattern);
    std::free(g->dir);
    std::free(g->strings);
    std::free(g->patterns);
    std::free(g->files);
    std::free(g);
    return nullptr;
  }
  g->name = slash == nullptr ? g->pattern : g->pattern + (slash - pattern) + 1;
  return g;
}

bool globMatches(const sGlob* g, const char* name) {
  // A pattern such as ".*" would match these two directory entries.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // With FNM_PERIOD a leading dot must be written out: "*" does not match ".profile", ".*" does.
  return fnmatch(g->name, name, FNM_PERIOD) == 0;
}

// On null the watcher w is left running and remains the caller's to end.
GlobFile addGlobFile(Glob g, const char* name, sWatcher w) {
  GlobFile f = static_cast<GlobFile>(std::malloc(sizeof(sGlobFile)));
  if (f == nullptr) return nullptr;
  std::string path =
      std::strcmp(g->dir, "/") == 0 ? std::string("/") + name : std::string(g->dir) + "/" + name;
  f->filepath = strdup(path.c_str());
  if (f->filepath == nullptr || !PLL_push(g->files, f)) {
    std::free(f->filepath);
    std::free(f);
    return nullptr;
  }
  // Shares filepath's memory: "/var/log/a.log" has 14 bytes and the name 5, so it starts at 9.
  f->name = f->filepath + (path.size() - std::strlen(name));
  f->pid = w.pid;
  f->pidfd = w.pidfd;
  f->goneSinceMs = 0;
  return f;
}

void endGlobFile(Glob g, GlobFile f, WatcherControl& wc) {
  // Matches by address, so exactly this entry leaves the list before it is freed.
  PLL_remove(g->files, f, [](const void* key, const void* e) { return key == e ? 0 : 1; });
  wc.killWatcher(sWatcher{f->pid, f->pidfd});
  std::free(f->filepath);
  std::free(f);
}

void freeGlob(Glob g, WatcherControl& wc) {
  while (g->files->head != nullptr) endGlobFile(g, static_cast<GlobFile>(g->files->head->data), wc);
  while (void* s = PLL_pop(g->strings)) std::free(s);
  std::free(g->strings);
  while (void* s = PLL_pop(g->patterns)) std::free(s);
  std::free(g->patterns);
  std::free(g->files);
  std::free(g->pattern);
  std::free(g->dir);
  std::free(g);
}

// Hands text over with sig to every file's watcher; those that do not take
// it have ended, and leave the glob.
static void handToAll(Glob g, int sig, std::string_view text, WatcherControl& wc) {
  for (PNode n = g->files->head; n != nullptr;) {
    GlobFile f = static_cast<GlobFile>(n->data);
    // Step on first, because endGlobFile below takes the current entry out of the list and frees
    // it.
    n = n->next;
    if (!wc.handOver(sWatcher{f->pid, f->pidfd}, sig, text)) endGlobFile(g, f, wc);
  }
}

const char* globStringRequest(Glob g, const Request& req, WatcherControl& wc) {
  sStringRequest sr;
  if (const char* refused = takeStringRequest(req, sr)) return refused;
  // Strings and patterns are separate sets, so the same text may be in both.
  PLL set = sr.pattern ? g->patterns : g->strings;
  const char* key = sr.key.c_str();
  std::string handed = handedText(sr);
  switch (sr.code) {
    case CMD_ADD_STRING: {
      char* copy = strdup(key);
      // On success the list owns copy. A failed insert may mean a duplicate or no memory, and the
      // search below tells which; a duplicate is not handed to the watchers again.
      if (copy == nullptr || !PLL_insert(set, copy, v_strcmp)) {
        std::free(copy);
        if (PLL_search(set, key, v_strcmp) != nullptr) return ANS_STRING_ALREADY;
        throw fatalError(1, "Falhou a reservar memória");
      }
      handToAll(g, SIG_ADD_STRING, handed, wc);
      return ANS_STRING_ADDED;
    }
    case CMD_REMOVE_STRING: {
      // The list gives back its own copy, which is ours to free; key belongs to sr.
      void* s = PLL_remove(set, key, v_strcmp);
      if (s == nullptr) return ANS_STRING_NOT_WATCHED;
      std::free(s);
      handToAll(g, SIG_REMOVE_STRING, handed, wc);
      return ANS_STRING_REMOVED;
    }
    default:
      // A report leaves both sets unchanged, and a text with a line feed is refused before a
      // watcher gets it.
      if (std::strchr(req.buf2, '\n') != nullptr) return ANS_STRING_LINE_FEED;
      handToAll(g, SIG_REPORT, handed, wc);
      return ANS_REPORTED;
  }
}
