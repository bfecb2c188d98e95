/*
 * Keeps the overseer's watches across runs, in a state file inside a locked directory. openState
 * takes the lock and reads the state. restoreWatches starts watchers for the saved files and sets
 * awaited files and globs aside, for rememberedRequests to hand out as ordinary requests. While
 * the overseer runs, afterRequest only notes that a save is owed; saveDueMs and retrySave decide
 * when save writes, and superviseWatchers starts ended watchers again from the strings in the
 * registry. endRemembering stops the watchers and saves a last time. The shared state is plain
 * file-scope data without a mutex, so the calls belong on one thread.
 */
#include "remember.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fatal.h"
#include "fd.h"
#include "fixed_path.h"
#include "glob.h"
#include "monotonic_clock.h"
#include "pattern.h"
#include "position.h"
#include "probe.h"
#include "protocol.h"
#include "saved_file.h"
#include "state_file.h"
#include "v_strcmp.h"
#include "watcher.h"

namespace {

constexpr const char* kStateName = "state";
constexpr const char* kLockName = "lock";
constexpr int64_t kRetryMs = 1000;  // a failed save is tried again after this long
// A change is saved once no other change followed it for kQuietMs, and
// during a stream of changes at least every kStreamMs: a thousand strings
// added one by one cost a few saves, not a thousand.
constexpr int64_t kQuietMs = 20;
constexpr int64_t kStreamMs = 1000;
constexpr int64_t kEndWaitMs = 5000;  // a clean end waits this long for the watchers
// Starts older than this no longer count against a path's kRestartsPerMinute.
constexpr int64_t kRestartWindowMs = 60000;

Fd dirFd;
// Not used again after openState, but it must stay open: the flock is released when its descriptor
// closes.
Fd lockFd;
std::string dirName;                                  // as given, for the messages
std::vector<SavedWatch> loaded;                       // the state read at start
// Also takes files whose watcher could not be started. save writes them back, so they outlive this
// run until a request adds or removes them.
std::vector<SavedWatch> dormant;                      // saved files that named nothing at start
std::vector<SavedWatch> replayed;                     // saved awaited files and globs, to ask for
std::map<std::string, std::deque<int64_t>> restarts;  // per path: when it was started again
std::set<std::string> givenUp;                        // paths whose watcher is left ended
bool saveOwed = false;
// A failure has been reported; further failures stay quiet until a save succeeds.
bool saveSaid = false;
int64_t saveRetryAt = 0;  // after a failed save: not before this
int64_t owedSince = 0;    // the first change not saved
int64_t lastChange = 0;   // the last one

std::string named(const std::string& name) { return dirName + "/" + name; }

// The strings of an entry, in its order, then its patterns, each as it is
// handed over (protocol.h).
std::vector<std::string> stringsOf(const sProcess* p) {
  std::vector<std::string> out;
  for (PNode n = p->strings->head; n != nullptr; n = n->next)
    out.emplace_back(static_cast<const char*>(n->data));
  for (PNode n = p->patterns == nullptr ? nullptr : p->patterns->head; n != nullptr; n = n->next)
    out.push_back(handedPattern(static_cast<const char*>(n->data)));
  return out;
}

// The saved strings of a list of literals and one of pattern keys.
void saveStrings(SavedWatch& w, PLL strings, PLL patterns) {
  for (PNode n = strings->head; n != nullptr; n = n->next) {
    SavedString s;
    s.text = static_cast<const char*>(n->data);
    w.strings.push_back(std::move(s));
  }
  for (PNode n = patterns == nullptr ? nullptr : patterns->head; n != nullptr; n = n->next) {
    std::string_view key = static_cast<const char*>(n->data);
    SavedString s;
    // The key's flags are split over two fields: a pattern with only PATTERN_IGNORE_CASE becomes
    // kind "literal" with flags "i", and one with only PATTERN_REGEX becomes "regex" with "-".
    // flagsOf must stay the inverse of this.
    s.kind = (keyFlags(key) & PATTERN_REGEX) != 0 ? "regex" : "literal";
    s.flags = (keyFlags(key) & PATTERN_IGNORE_CASE) != 0 ? "i" : "-";
    s.text = std::string(keyText(key));
    w.strings.push_back(std::move(s));
  }
}

// The flags of a saved string: 0 for a plain literal.
unsigned flagsOf(const SavedString& s) {
  return (s.kind == "regex" ? PATTERN_REGEX : 0u) | (s.flags == "i" ? PATTERN_IGNORE_CASE : 0u);
}

// Starts the watcher of path with its sheet: its position file and its
// strings, on a memory file the watcher alone inherits.
sWatcher spawnWithSheet(const char* path, const std::vector<std::string>& strings, bool toFile) {
  WatchSheet sheet;
  sheet.positionFile = positionFileOf(path);
  sheet.toFile = toFile;
  sheet.strings = strings;
  std::string text = formatSheet(sheet);
  Fd mem(memfd_create("vigilog-sheet", MFD_CLOEXEC));
  if (!mem.valid()) return sWatcher{};
  // write may take less than it was given, so the loop goes on from what was taken. An error
  // returns pid -1 before any process was started.
  for (size_t at = 0; at < text.size();) {
    ssize_t n = write(mem.get(), text.data() + at, text.size() - at);
    if (n <= 0) return sWatcher{};
    at += static_cast<size_t>(n);
  }
  // The variables tell the new watcher its descriptor numbers. They are set only around the start:
  // mem is local to this call, so a process started later would find a number that no longer means
  // its sheet.
  setenv(kStateFdEnv, std::to_string(dirFd.get()).c_str(), 1);
  setenv(kSheetFdEnv, std::to_string(mem.get()).c_str(), 1);
  sWatcher w = spawnWatcher(path, dirFd.get(), mem.get());
  unsetenv(kStateFdEnv);
  unsetenv(kSheetFdEnv);
  return w;
}

// Writes the whole state anew each time: the registry in its own order, newest first, then the
// dormant files, then the globs. restoreWatches and rememberedRequests walk the result backwards
// and rely on that order.
void save() {
  std::vector<SavedWatch> all;
  for (PNode n = processes->head; n != nullptr; n = n->next) {
    const auto* p = static_cast<const sProcess*>(n->data);
    SavedWatch w;
    if (awaitedEntry(p)) w.kind = "awaited";
    w.path = p->filepath;
    saveStrings(w, p->strings, p->patterns);
    all.push_back(std::move(w));
  }
  all.insert(all.end(), dormant.begin(), dormant.end());
  for (PNode n = globs == nullptr ? nullptr : globs->head; n != nullptr; n = n->next) {
    const auto* g = static_cast<const sGlob*>(n->data);
    SavedWatch w;
    w.kind = "glob";
    w.path = g->pattern;
    saveStrings(w, g->strings, g->patterns);
    all.push_back(std::move(w));
  }
  int err = writeSavedFile(dirFd.get(), kStateName, formatState(all));
  if (err == 0) {
    if (saveSaid)
      std::fprintf(stderr, "overseer: %s: o estado voltou a ser guardado\n",
                   named(kStateName).c_str());
    saveOwed = saveSaid = false;
    return;
  }
  if (!saveSaid)
    std::fprintf(stderr,
                 "overseer: %s: o estado não pôde ser guardado: %s; o anterior fica intacto e "
                 "será tentado de novo\n",
                 named(kStateName).c_str(), std::strerror(err));
  // saveOwed is set here too, because endRemembering calls save even when nothing was owed. A
  // failure at 5000 ms puts the next try at 6000 at the earliest.
  saveSaid = saveOwed = true;
  saveRetryAt = nowMs() + kRetryMs;
}

void dropDormant(const char* path) {
  for (auto it = dormant.begin(); it != dormant.end(); ++it)
    if (it->path == path) {
      // The erase invalidates the iterator, so the loop must be left at once.
      dormant.erase(it);
      return;
    }
}

// Everything DIR remembered goes: the state and the position files (what
// was kept aside stays).
void forgetAll() {
  removeSavedFile(dirFd.get(), kStateName);
  // closedir closes the descriptor that fdopendir took over, so it gets a duplicate and dirFd
  // stays open. When fdopendir fails it has taken nothing over, and the duplicate is closed by
  // hand.
  int again = dup(dirFd.get());
  DIR* d = again == -1 ? nullptr : fdopendir(again);
  if (d == nullptr) {
    if (again != -1) close(again);
    return;
  }
  // Names are gathered first and removed after closedir, so that the directory does not change
  // while it is being read. The "pos-" prefix also keeps the lock file out of the list.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("pos-", 0) == 0 && n.find(".bad-") == std::string::npos) names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) removeSavedFile(dirFd.get(), n.c_str());
}

}  // namespace

bool remembering() { return dirFd.valid(); }

// False only when the directory or its lock cannot be had; the file-scope descriptors are set
// after both are held, so a refusal leaves remembering() false. A state that cannot be read or
// parsed is no failure: the overseer then starts with no watches.
bool openState(const char* dir, bool forget) {
  int fd = openInstanceDir(dir);
  if (fd == -1) {
    std::fprintf(stderr, "overseer: --state %s: %s\n", dir, fixedPathStrerror(errno));
    return false;
  }
  Fd d(fd);
  std::string name = dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // O_NOFOLLOW refuses a symbolic link in the lock's place. Each later check runs only while err
  // is 0, so the message names the first step that failed.
  Fd lock(openat(d.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  int err = lock.valid() ? 0 : errno;
  if (err == 0 && checkFixedObject(lock.get(), false) == -1) err = errno;
  // LOCK_NB makes a second overseer on the same directory fail at once instead of waiting. The
  // kernel drops the lock when the process ends, so a lock file left on disk does not block the
  // next start.
  if (err == 0 && flock(lock.get(), LOCK_EX | LOCK_NB) == -1)
    err = errno == EWOULDBLOCK ? kFixedLocked : errno;
  if (err != 0) {
    std::fprintf(stderr, "overseer: %s/%s: %s\n", name.c_str(), kLockName, fixedPathStrerror(err));
    return false;
  }
  dirFd = std::move(d);
  lockFd = std::move(lock);
  dirName = name;
  // Done only with the lock held, so that the state of another running overseer is not deleted.
  if (forget) {
    forgetAll();
    std::fprintf(stderr,
                 "overseer: --forget: o estado guardado em %s foi esquecido; começa sem ficheiros "
                 "monitorizados\n",
                 dirName.c_str());
    return true;
  }
  std::string text;
  err = readSavedFile(dirFd.get(), kStateName, text);
  // No state file yet, as on a first run: nothing to load and nothing to report.
  if (err == ENOENT) return true;
  StateFault fault = StateFault::None;
  if (err == 0) loaded = parseState(text, fault);
  if (err == 0 && fault == StateFault::None) return true;
  // Nothing from a faulty state is used, not even entries that did parse. The file is moved aside,
  // because the next save would otherwise replace it.
  loaded.clear();
  std::string why = err != 0 ? std::string("foi recusado: ") + fixedPathStrerror(err)
                             : std::string(stateFaultText(fault));
  std::string aside = keepAside(dirFd.get(), kStateName);
  std::fprintf(stderr, "overseer: %s: %s; %s; começa sem ficheiros monitorizados\n",
               named(kStateName).c_str(), why.c_str(),
               aside.empty() ? "não pôde ser posto de parte"
                             : ("posto de parte como " + named(aside)).c_str());
  return true;
}

// Returns whether at least one watcher was started. Entries that cannot run now go to dormant or
// replayed instead of being dropped.
bool restoreWatches() {
  bool any = false;
  // Saved newest first; each is pushed in front of the ones before it.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    const SavedWatch& w = *it;
    if (w.kind != "path") {
      replayed.push_back(w);  // asked for again as their requests (rememberedRequests)
      continue;
    }
    // A path the registry already holds is skipped, which keeps its rule of one entry per path.
    if (PLL_search(processes, w.path.c_str(), Process_filepath_cmp) != nullptr) continue;
    ProbeResult probe = probePath(w.path.c_str(), true);
    if (probe != PROBE_READABLE) {
      const char* why = probe == PROBE_MISSING       ? "não existe"
                        : probe == PROBE_NOT_REGULAR ? "não é um ficheiro regular"
                                                     : "não pode ser lido";
      std::fprintf(stderr,
                   "overseer: %s: o ficheiro guardado no estado %s; fica guardado, mas não é "
                   "monitorizado\n",
                   w.path.c_str(), why);
      // The walk goes from oldest to newest, so inserting at the front restores the saved order:
      // A, B, C is visited as C, B, A and ends up as A, B, C again.
      dormant.insert(dormant.begin(), w);
      continue;
    }
    auto* p = static_cast<sProcess*>(std::calloc(1, sizeof(sProcess)));
    if (p == nullptr || (p->strings = PLL_new()) == nullptr ||
        (p->patterns = PLL_new()) == nullptr || (p->filepath = strdup(w.path.c_str())) == nullptr)
      throw fatalError(1, "Falhou a reservar memória");
    for (const SavedString& s : w.strings) {
      unsigned flags = flagsOf(s);
      // A plain literal goes to strings under its own text; anything with a flag, a
      // case-insensitive literal included, goes to patterns under its key. The key is a temporary,
      // so it is copied within the same expression.
      char* copy = strdup(flags == 0 ? s.text.c_str() : patternKey(flags, s.text).c_str());
      if (copy == nullptr) throw fatalError(1, "Falhou a reservar memória");
      if (!PLL_insert(flags == 0 ? p->strings : p->patterns, copy, v_strcmp))
        std::free(copy);  // a repeat
    }
    sWatcher started = spawnWithSheet(w.path.c_str(), stringsOf(p), true);
    // The push is tried only once a watcher runs. If it fails, the watcher is ended before its
    // entry is freed, so that none runs without an entry.
    if (started.pid == -1 || !PLL_push(processes, p)) {
      std::fprintf(stderr,
                   "overseer: %s: não foi possível iniciar a monitorização do ficheiro guardado; "
                   "fica guardado\n",
                   w.path.c_str());
      if (started.pid != -1) endWatcher(started, 1000);
      freeProcess(p);
      dormant.insert(dormant.begin(), w);
      continue;
    }
    p->pid = started.pid;
    p->pidfd = started.pidfd;
    any = true;
  }
  loaded.clear();
  return any;
}

// save does not write replayed, so these requests have to be performed before the next save, or
// their entries drop out of the state. The list is emptied here, and a second call returns
// nothing.
std::vector<Request> rememberedRequests() {
  std::vector<Request> out;
  auto request = [&out](int cmd, unsigned flags, const std::string& a, const std::string& b) {
    Request r;
    r.cmd = cmd;
    r.flags = flags;
    std::memcpy(r.buf1, a.data(), std::min(a.size(), sizeof r.buf1 - 1));
    std::memcpy(r.buf2, b.data(), std::min(b.size(), sizeof r.buf2 - 1));
    r.len1 = static_cast<unsigned>(a.size());
    r.len2 = static_cast<unsigned>(b.size());
    out.push_back(r);
  };
  // Saved newest first: asked for again oldest first.
  for (auto it = replayed.rbegin(); it != replayed.rend(); ++it) {
    // The file or glob is asked for before its strings, since a string request needs an entry to
    // go to. A glob with two strings gives three requests.
    request(it->kind == "glob" ? CMD_ADD_GLOB : CMD_ADD_FILE_WAIT, 0, it->path, "");
    for (const SavedString& s : it->strings) {
      unsigned flags = flagsOf(s);
      request(flags == 0 ? CMD_ADD_STRING : CMD_ADD_PATTERN, flags, it->path, s.text);
    }
  }
  replayed.clear();
  return out;
}

// The old position file goes first, so that a path watched earlier does not resume from its former
// position. Needs an open state directory; the sheet carries no strings.
sWatcher startFreshWatcher(const char* path) {
  removeSavedFile(dirFd.get(), positionFileOf(path).c_str());
  return spawnWithSheet(path, {}, false);
}

// Goes by the answer, not the request, so refused requests cause no save. Nothing is written here;
// retrySave does that later.
void afterRequest(const Request& req, const char* answer) {
  if (!remembering() || answer == nullptr) return;
  auto is = [&](const char* a) { return std::strcmp(answer, a) == 0; };
  switch (req.cmd) {
    case CMD_ADD_FILE:
      if (!is(ANS_FILE_ADDED)) return;
      // Without this the path would be saved twice, from the registry and from dormant. Clearing
      // its restart history and given-up mark gives the new watcher its full allowance.
      dropDormant(req.buf1);
      restarts.erase(req.buf1);
      givenUp.erase(req.buf1);
      break;
    case CMD_REMOVE_FILE: {
      // A dormant path is not in the registry, so its removal is not answered with
      // ANS_FILE_REMOVED, yet its saved copy must go all the same.
      bool wasDormant = false;
      for (const SavedWatch& w : dormant) wasDormant = wasDormant || w.path == req.buf1;
      if (!is(ANS_FILE_REMOVED) && !wasDormant) return;
      dropDormant(req.buf1);
      restarts.erase(req.buf1);
      givenUp.erase(req.buf1);
      removeSavedFile(dirFd.get(), positionFileOf(req.buf1).c_str());
      break;
    }
    case CMD_ADD_STRING:
    case CMD_ADD_PATTERN:
      if (!is(ANS_STRING_ADDED)) return;
      break;
    case CMD_REMOVE_STRING:
    case CMD_REMOVE_PATTERN:
      if (!is(ANS_STRING_REMOVED)) return;
      break;
    case CMD_ADD_FILE_WAIT:
      if (!is(ANS_FILE_AWAITED) && !is(ANS_FILE_ADDED)) return;
      break;
    case CMD_ADD_GLOB:
      if (!is(ANS_GLOB_ADDED) && !is(ANS_GLOB_CAPPED)) return;
      break;
    case CMD_REMOVE_GLOB:
      if (!is(ANS_GLOB_REMOVED)) return;
      break;
    default:
      return;
  }
  int64_t now = nowMs();
  // owedSince keeps the first unsaved change while lastChange moves with each one; saveDueMs needs
  // both.
  if (!saveOwed) owedSince = now;
  lastChange = now;
  saveOwed = true;
}

void superviseWatchers(bool connected) {
  if (!remembering()) return;
  int64_t now = nowMs();
  for (PNode n = processes->head; n != nullptr; n = n->next) {
    auto* p = static_cast<sProcess*>(n->data);
    sWatcher w{p->pid, p->pidfd};
    if (awaitedEntry(p) || givenUp.count(p->filepath) != 0 || !watcherEnded(w)) continue;
    // Start times are in ascending order, so expired ones leave from the front. At 70000 ms a
    // start at 10000 is dropped and one at 10001 still counts.
    std::deque<int64_t>& times = restarts[p->filepath];
    while (!times.empty() && now - times.front() >= kRestartWindowMs) times.pop_front();
    if (times.size() >= static_cast<size_t>(kRestartsPerMinute)) {
      std::fprintf(stderr,
                   "overseer: %s: o vigilante terminou %d vezes no último minuto; fica "
                   "terminado\n",
                   p->filepath, kRestartsPerMinute);
      // The entry stays in the registry and in the saved state, but is passed over here until the
      // path is added or removed by request.
      givenUp.insert(p->filepath);
      continue;
    }
    // Counted before the start is tried, so failed starts use up the allowance too. After a
    // failure the entry keeps its old pid and pidfd, and the next call finds it ended and tries
    // again.
    times.push_back(now);
    sWatcher again = spawnWithSheet(p->filepath, stringsOf(p), !connected);
    if (again.pid == -1) {
      std::fprintf(stderr,
                   "overseer: %s: o vigilante %d terminou e não pôde ser iniciado de novo\n",
                   p->filepath, static_cast<int>(p->pid));
      continue;
    }
    std::fprintf(stderr,
                 "overseer: %s: o vigilante %d terminou sem lho pedirem; o vigilante %d continua "
                 "na posição guardada\n",
                 p->filepath, static_cast<int>(p->pid), static_cast<int>(again.pid));
    // The entry owns its pidfd, so the old one is closed before being overwritten, and only once
    // the new watcher exists.
    if (p->pidfd != -1) close(p->pidfd);
    p->pid = again.pid;
    p->pidfd = again.pidfd;
  }
}

// Milliseconds until a save is due, 0 when it is due now, -1 when none is owed. Changes at 1000
// and 1015 are due at 1035; with a change every 10 ms from 1000 on, the save is due at 2000. After
// a failed save saveRetryAt holds it back further.
int64_t saveDueMs() {
  if (!saveOwed) return -1;
  int64_t due = std::min(lastChange + kQuietMs, owedSince + kStreamMs);
  return std::max<int64_t>(std::max(due, saveRetryAt) - nowMs(), 0);
}

void retrySave(bool idle) {
  if (!saveOwed) return;
  // When idle, the quiet time is not waited for, but the pause after a failed save still is.
  if (saveDueMs() == 0 || (idle && nowMs() >= saveRetryAt)) save();
}

void endRemembering() {
  if (!remembering()) return;
  for (PNode n = processes->head; n != nullptr; n = n->next) {
    const auto* p = static_cast<const sProcess*>(n->data);
    if (!awaitedEntry(p)) signalWatcher(sWatcher{p->pid, p->pidfd}, SIGTERM);
  }
  // All watchers were signalled before the first wait and share this one deadline, so many slow
  // ones together still cost about 5 seconds, not 5 each. Past it, poll gets 0 and only looks.
  int64_t until = nowMs() + kEndWaitMs;
  for (PNode n = processes->head; n != nullptr; n = n->next) {
    const auto* p = static_cast<const sProcess*>(n->data);
    if (p->pidfd == -1) continue;
    // A pidfd becomes readable when its process ends. A signal may interrupt the poll, and the
    // time left is then worked out again.
    pollfd f{p->pidfd, POLLIN, 0};
    for (;;) {
      int64_t left = std::max<int64_t>(until - nowMs(), 0);
      int r = poll(&f, 1, static_cast<int>(left));
      if (r == -1 && errno == EINTR) continue;
      break;
    }
  }
  // Saves even if none is owed or a retry pause is running, since this is the last chance to write
  // a pending change.
  save();
}
