#include "glob_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fatal.h"
#include "glob.h"
#include "inotify_events.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "probe.h"
#include "protocol.h"

namespace {

constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A directory that is not there is looked for again this often.
constexpr int64_t kDirRetryMs = 1000;
// A rename's two halves come together; one whose other half has not come
// within this is forgotten.
constexpr int64_t kCookieMs = 1000;

int ifd = -1;
size_t globLimit = kDefaultGlobLimit;

// One watched directory, by the path its entries give.  Two paths may name
// one directory, and so share a watch descriptor.
struct DirWatch {
  std::string dir;
  int wd = -1;          // -1: not there (or no watch could be had)
  int64_t retryAt = 0;  // when to look for it again, while wd is -1
  bool said = false;    // its absence has been said
};
std::vector<DirWatch> dirs;

// Renames from a name of a pattern, by cookie: when seen, and the patterns.
struct MovedFrom {
  int64_t at = 0;
  std::set<std::string> patterns;
};
std::map<uint32_t, MovedFrom> movedFrom;

// What was said of skipped names, so that each is said once.
std::set<std::string> said;

void sayOnce(const std::string& key, const std::string& text) {
  if (!said.insert(key).second) return;
  std::fprintf(stderr, "overseer: %s\n", text.c_str());
}

std::string dirOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

const char* nameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Whether dir/name is one of the instance's own FIFOs or files (or a fresh
// FIFO being put in place of one, PATH.new.*): never watched.
bool ownFile(const std::string& dir, const char* name) {
  struct stat d;
  if (stat(dir.c_str(), &d) == -1) return false;
  for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING, PIPE_PRINTER,
                        FILE_PRINTER, OVERSEER_LOCK, INTERP_LOCK}) {
    std::string own = nameOf(p);
    if (own != name && std::strncmp(name, (own + ".new.").c_str(), own.size() + 5) != 0) continue;
    struct stat o;
    if (stat(dirOf(p).c_str(), &o) == 0 && o.st_dev == d.st_dev && o.st_ino == d.st_ino)
      return true;
  }
  return false;
}

GlobFile fileNamed(Glob g, const char* name) {
  return static_cast<GlobFile>(PLL_search(g->files, name, GlobFile_name_cmp));
}

std::string pathIn(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// A name of g's directory that matches is there: it gets a watcher, unless
// it has one (a name back within the grace keeps it), it came by a rename
// within the pattern, it is not a regular file, it is the instance's own,
// or the glob is full.  first: the glob's first listing (no file yet, and
// its files are watched from their end, as add-file watches).
void appeared(Glob g, const char* name, bool first, bool renamedWithin, WatcherControl& wc) {
  GlobFile f = first ? nullptr : fileNamed(g, name);
  if (f != nullptr) {
    if (!renamedWithin) {
      f->goneSinceMs = 0;
      return;
    }
    // Its own file left the name before; the one there now is followed by
    // the watcher of the name it came from.
    endGlobFile(g, f, wc);
    return;
  }
  if (renamedWithin) return;
  std::string path = pathIn(g->dir, name);
  if (ownFile(g->dir, name)) {
    if (std::strstr(name, ".new.") == nullptr)
      sayOnce(std::string(g->pattern) + '\0' + name,
              path + ": é um ficheiro do próprio vigilog; o padrão " + g->pattern +
                  " nunca o monitoriza");
    return;
  }
  if (static_cast<size_t>(PLL_size(g->files)) >= globLimit) {
    if (!g->capSaid)
      std::fprintf(stderr,
                   "overseer: o padrão %s chegou ao limite de %zu ficheiros (--glob-limit): os "
                   "outros ficheiros não são monitorizados\n",
                   g->pattern, globLimit);
    g->capSaid = true;
    return;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == -1) return;  // gone again already
  if (!S_ISREG(st.st_mode)) {
    sayOnce(std::string(g->pattern) + '\0' + name,
            path + ": não é um ficheiro regular; o padrão " + g->pattern + " não o monitoriza");
    return;
  }
  sWatcher w = first ? wc.startWatcher(path.c_str())
                     : wc.startWatcherFromStart(path.c_str(), g->strings, g->patterns);
  if (w.pid == -1) {
    std::fprintf(stderr, "overseer: %s: não foi possível iniciar a monitorização\n", path.c_str());
    return;
  }
  if (addGlobFile(g, name, w) == nullptr) {
    wc.killWatcher(w);
    throw fatalError(1, "Falhou a reservar memória");
  }
}

// Lists g's directory: every name that matches is looked at as appeared;
// every file whose name is not there any more is gone from now.
void listGlob(Glob g, bool first, WatcherControl& wc) {
  DIR* d = opendir(g->dir);
  std::set<std::string> there;
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      if (!globMatches(g, e->d_name)) continue;
      if (!first) there.insert(e->d_name);
      appeared(g, e->d_name, first, false, wc);
    }
    closedir(d);
  }
  if (first) return;
  int64_t now = nowMs();
  for (PNode n = g->files->head; n != nullptr; n = n->next) {
    GlobFile f = static_cast<GlobFile>(n->data);
    if (there.count(f->name) == 0 && f->goneSinceMs == 0) f->goneSinceMs = now;
  }
}

// The awaited entry p: its watcher starts once its path names a regular
// file.
void checkAwaited(Process p, WatcherControl& wc) {
  struct stat st;
  if (stat(p->filepath, &st) == -1) return;
  if (!S_ISREG(st.st_mode)) {
    sayOnce(std::string("\1") + p->filepath,
            std::string(p->filepath) + ": não é um ficheiro regular; é monitorizado quando o for");
    return;
  }
  said.erase(std::string("\1") + p->filepath);
  if (!startAwaited(p, wc))
    std::fprintf(stderr, "overseer: %s: não foi possível iniciar a monitorização\n", p->filepath);
}

// Everything in dir looked at anew: after its watch is made, and after
// events were lost.  Globs are listed only when relisted (their first
// listing is their request's).
void recheckDir(const std::string& dir, bool relistGlobs, WatcherControl& wc) {
  for (PNode n = processes->head; n != nullptr; n = n->next) {
    Process p = static_cast<Process>(n->data);
    if (awaitedEntry(p) && dirOf(p->filepath) == dir) checkAwaited(p, wc);
  }
  if (!relistGlobs) return;
  for (PNode n = globs->head; n != nullptr; n = n->next) {
    Glob g = static_cast<Glob>(n->data);
    if (g->dir == dir) listGlob(g, false, wc);
  }
}

// Watches dir's directory; says once when it is not there.
void tryWatch(DirWatch& d) {
  d.wd = ifd == -1 ? -1 : inotify_add_watch(ifd, d.dir.c_str(), kDirEvents);
  if (d.wd != -1) {
    if (d.said) std::fprintf(stderr, "overseer: o diretório %s voltou a existir\n", d.dir.c_str());
    d.said = false;
    return;
  }
  d.retryAt = nowMs() + kDirRetryMs;
  if (!d.said)
    std::fprintf(stderr, "overseer: %s: %s; é procurado de novo a cada segundo\n", d.dir.c_str(),
                 std::strerror(ifd == -1 ? ENOSYS : errno));
  d.said = true;
}

// Lets go of d's watch, unless another path of the same directory keeps it.
void unwatch(const DirWatch& d) {
  if (d.wd == -1) return;
  for (const auto& o : dirs)
    if (&o != &d && o.wd == d.wd) return;
  inotify_rm_watch(ifd, d.wd);
}

// The directory of d has gone (removed, or renamed away): its globs' files
// are gone from now, and it is looked for again.
void dirGone(DirWatch& d) {
  unwatch(d);
  d.wd = -1;
  d.retryAt = nowMs() + kDirRetryMs;
  if (!d.said)
    std::fprintf(stderr,
                 "overseer: o diretório %s deixou de existir; é procurado de novo a cada "
                 "segundo\n",
                 d.dir.c_str());
  d.said = true;
  int64_t now = nowMs();
  for (PNode n = globs->head; n != nullptr; n = n->next) {
    Glob g = static_cast<Glob>(n->data);
    if (g->dir != d.dir) continue;
    for (PNode f = g->files->head; f != nullptr; f = f->next)
      if (static_cast<GlobFile>(f->data)->goneSinceMs == 0)
        static_cast<GlobFile>(f->data)->goneSinceMs = now;
  }
}

// One event of a name in d's directory.
void nameEvent(const DirWatch& d, const inotify_event& ev, const char* name, WatcherControl& wc) {
  bool comes = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  if (comes)
    for (PNode n = processes->head; n != nullptr;) {
      Process p = static_cast<Process>(n->data);
      n = n->next;
      if (awaitedEntry(p) && dirOf(p->filepath) == d.dir &&
          std::strcmp(nameOf(p->filepath), name) == 0)
        checkAwaited(p, wc);
    }
  int64_t now = nowMs();
  for (PNode n = globs->head; n != nullptr; n = n->next) {
    Glob g = static_cast<Glob>(n->data);
    if (g->dir != d.dir || !globMatches(g, name)) continue;
    if (comes) {
      auto m = movedFrom.find(ev.cookie);
      bool within = (ev.mask & IN_MOVED_TO) != 0 && m != movedFrom.end() &&
                    m->second.patterns.count(g->pattern) != 0;
      appeared(g, name, false, within, wc);
      continue;
    }
    if (ev.mask & IN_MOVED_FROM) {
      MovedFrom& m = movedFrom[ev.cookie];
      m.at = now;
      m.patterns.insert(g->pattern);
    }
    GlobFile f = fileNamed(g, name);
    if (f != nullptr && f->goneSinceMs == 0) f->goneSinceMs = now;
  }
}

void takeEvents(WatcherControl& wc) {
  std::set<std::string> relist;
  forEachEvent<65536>(ifd, [&](const inotify_event& ev, const char* name) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (const auto& d : dirs)
        if (d.wd != -1) relist.insert(d.dir);
      return true;
    }
    for (auto& d : dirs) {
      if (d.wd == -1 || d.wd != ev.wd) continue;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        dirGone(d);
        continue;
      }
      if (ev.len > 0) nameEvent(d, ev, name, wc);
    }
    return true;
  });
  for (const auto& dir : relist) recheckDir(dir, true, wc);
}

}  // namespace

void globWatchInit(size_t limit) {
  globLimit = limit;
  if (!globsInit()) throw fatalError(1, "PLL_new");
  ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd == -1)
    std::fprintf(stderr,
                 "overseer: inotify_init1: %s; os ficheiros esperados e os padrões não vêem "
                 "ficheiros novos\n",
                 std::strerror(errno));
}

int globWatchFd() { return ifd; }

void syncWatches(WatcherControl& wc) {
  std::set<std::string> needed;
  for (PNode n = processes->head; n != nullptr; n = n->next) {
    const sProcess* p = static_cast<const sProcess*>(n->data);
    if (awaitedEntry(p)) needed.insert(dirOf(p->filepath));
  }
  for (PNode n = globs->head; n != nullptr; n = n->next)
    needed.insert(static_cast<const sGlob*>(n->data)->dir);
  for (size_t i = 0; i < dirs.size();) {
    if (needed.count(dirs[i].dir) != 0) {
      needed.erase(dirs[i].dir);
      ++i;
      continue;
    }
    unwatch(dirs[i]);
    dirs.erase(dirs.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (const auto& dir : needed) {
    DirWatch d;
    d.dir = dir;
    tryWatch(d);
    dirs.push_back(d);
    // A file may have come between the request's probe and the watch.
    recheckDir(dir, false, wc);
  }
}

void serveWatches(WatcherControl& wc) {
  if (ifd != -1) takeEvents(wc);
  int64_t now = nowMs();
  for (auto it = movedFrom.begin(); it != movedFrom.end();)
    it = now - it->second.at >= kCookieMs ? movedFrom.erase(it) : std::next(it);
  for (auto& d : dirs) {
    if (d.wd != -1 || now < d.retryAt) continue;
    tryWatch(d);
    if (d.wd != -1) recheckDir(d.dir, true, wc);
  }
  for (PNode n = globs->head; n != nullptr; n = n->next) {
    Glob g = static_cast<Glob>(n->data);
    for (PNode m = g->files->head; m != nullptr;) {
      GlobFile f = static_cast<GlobFile>(m->data);
      m = m->next;
      if (f->goneSinceMs == 0 || now - f->goneSinceMs < kGoneGraceMs) continue;
      struct stat st;
      if (stat(f->filepath, &st) == 0 && S_ISREG(st.st_mode))
        f->goneSinceMs = 0;  // back, its event unseen
      else
        endGlobFile(g, f, wc);
    }
  }
  syncWatches(wc);
}

int64_t watchesDueInMs() {
  int64_t now = nowMs(), due = -1;
  auto take = [&](int64_t at) {
    int64_t in = at > now ? at - now : 0;
    if (due == -1 || in < due) due = in;
  };
  for (const auto& d : dirs)
    if (d.wd == -1) take(d.retryAt);
  if (!movedFrom.empty()) take(movedFrom.begin()->second.at + kCookieMs);
  for (PNode n = globs->head; n != nullptr; n = n->next)
    for (PNode m = static_cast<Glob>(n->data)->files->head; m != nullptr; m = m->next) {
      const sGlobFile* f = static_cast<const sGlobFile*>(m->data);
      if (f->goneSinceMs != 0) take(f->goneSinceMs + kGoneGraceMs);
    }
  return due;
}

const char* serveGlobStrings(const Request& req, WatcherControl& wc) {
  bool literal = req.cmd >= CMD_ADD_STRING && req.cmd <= CMD_RECENT_REPORT;
  bool pattern = req.cmd >= CMD_ADD_PATTERN && req.cmd <= CMD_PATTERN_REPORT;
  if (!literal && !pattern) return nullptr;
  if (PLL_search(processes, req.buf1, Process_filepath_cmp) != nullptr) return nullptr;
  Glob g = static_cast<Glob>(PLL_search(globs, req.buf1, Glob_pattern_cmp));
  return g == nullptr ? nullptr : globStringRequest(g, req, wc);
}

// Whether path is a directory (following links).
static bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* serveWatchRequest(const Request& req, WatcherControl& wc) {
  if (req.cmd == CMD_ADD_FILE_WAIT) {
    ProbeResult probe = probePath(req.buf1, true);
    const char* a = addFileWait(req.buf1, probe, isDirectory(dirOf(req.buf1)), wc);
    syncWatches(wc);
    return a;
  }
  if (req.cmd == CMD_REMOVE_GLOB) {
    Glob g = static_cast<Glob>(PLL_remove(globs, req.buf1, Glob_pattern_cmp));
    if (g == nullptr) return ANS_GLOB_NOT_WATCHED;
    freeGlob(g, wc);
    syncWatches(wc);
    return ANS_GLOB_REMOVED;
  }
  if (const char* refused = checkPattern(req.buf1, req.len1)) return refused;
  if (PLL_search(globs, req.buf1, Glob_pattern_cmp) != nullptr) return ANS_GLOB_ALREADY;
  Glob g = newGlob(req.buf1);
  if (g == nullptr || !PLL_push(globs, g)) throw fatalError(1, "Falhou a reservar memória");
  if (!isDirectory(g->dir)) {
    PLL_remove(globs, g, [](const void* key, const void* e) { return key == e ? 0 : 1; });
    freeGlob(g, wc);
    return ANS_NO_DIR;
  }
  // Watched before it is listed: a file that comes meanwhile is seen.
  syncWatches(wc);
  listGlob(g, true, wc);
  return g->capSaid ? ANS_GLOB_CAPPED : ANS_GLOB_ADDED;
}
