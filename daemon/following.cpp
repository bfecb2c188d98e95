#include "following.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "fatal.h"
#include "fd.h"
#include "fixed_path.h"
#include "monotonic_clock.h"

int64_t sizeOf(const Generation& g) {
  struct stat st;
  return fstat(g.fd.get(), &st) == 0 ? st.st_size : g.read->size();
}

Follower::Follower(FollowerHooks hooks) : hooks_(std::move(hooks)) {}

GenerationFacts Follower::factsOf(const Generation& g) const {
  GenerationFacts f;
  f.file = {g.dev, g.ino};
  f.current = g.current;
  f.reading = g.read != nullptr;
  f.busy = f.reading && g.read->busy();
  f.waiting = f.reading && g.read->waiting();
  f.touched = g.touched;
  f.lastChangeMs = g.lastChangeMs;
  f.lastRecord = g.lastRecord;
  return f;
}

std::vector<GenerationFacts> Follower::factsOfAll() const {
  std::vector<GenerationFacts> facts;
  facts.reserve(gens_.size());
  for (const auto& g : gens_) facts.push_back(factsOf(*g));
  return facts;
}

Generation* Follower::current() const {
  for (const auto& g : gens_)
    if (g->current) return g.get();
  return nullptr;
}

Generation* Follower::busy() const {
  for (const auto& g : gens_)
    if (g->read != nullptr && g->read->busy()) return g.get();
  return nullptr;
}

// From here on, every file is measured on a timer; said once.
void Follower::goPolled(const char* label, int err) {
  if (polled_) return;
  polled_ = true;
  hooks_.say(std::string(label) + ": " + std::strerror(err) +
             "; o ficheiro passa a ser medido a cada " + std::to_string(kPolledMs) +
             " ms, e o caminho visto a cada medida");
  ifd_.reset();
  dirWd_ = -1;
  for (const auto& g : gens_) g->wd = -1;
  pace_.toEvents();
  polledDue_ = 0;
}

// Asks for the file's modification events, or for none (IN_DELETE_SELF
// never comes while it is open); false when the watch stays as it was.
bool Follower::askEvents(Generation& g, bool on) {
  if (polled_ || g.read == nullptr) return true;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", g.fd.get());
  int wd = inotify_add_watch(ifd_.get(), self, on ? IN_MODIFY : IN_DELETE_SELF);
  if (wd == -1) {
    if (errno == ENOSPC || errno == ENOMEM) goPolled("inotify_add_watch", errno);
    return false;
  }
  g.wd = wd;
  return true;
}

bool Follower::askEventsAll(bool on) {
  bool ok = true;
  for (const auto& g : gens_) ok = askEvents(*g, on) && ok;
  return ok;
}

// Watches the path's directory for entries that come and go, and for its
// files' attribute changes only while the path's file cannot be read.
void Follower::watchDirectory() {
  bool attrib = pathNote_ == PathNote::Unreadable || pathNote_ == PathNote::Refused;
  if (polled_ || (dirWd_ != -1 && attrib == dirAttrib_)) return;
  std::string dir = directoryOf(path_.c_str());
  uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                  IN_MOVE_SELF | IN_ONLYDIR | (attrib ? IN_ATTRIB : 0);
  dirWd_ = inotify_add_watch(ifd_.get(), dir.c_str(), mask);
  dirAttrib_ = attrib;
  if (dirWd_ == -1 && (errno == ENOSPC || errno == ENOMEM)) goPolled("inotify_add_watch", errno);
}

// Reads every queued event, marking the files and the path they name;
// true when there was one.  A read that left room for the largest event
// took them all.
bool Follower::drainEvents() {
  bool any = false;
  alignas(inotify_event) char buf[4096];
  constexpr ssize_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1 + sizeof(inotify_event);
  for (;;) {
    ssize_t n = read(ifd_.get(), buf, sizeof buf);
    if (n > 0) {
      any = true;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          pathDirty_ = true;
          for (const auto& g : gens_) g->touched = true;
          continue;
        }
        if (e->wd == dirWd_) {
          pathDirty_ = true;
          // The directory went: the path is checked on a timer.
          if (e->mask & IN_IGNORED) dirWd_ = -1;
          continue;
        }
        for (const auto& g : gens_)
          if (g->wd == e->wd) g->touched = true;
      }
      if (n <= static_cast<ssize_t>(sizeof buf) - kLargestEvent) return true;
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == EAGAIN) return any;
    // Silent, status 0: the watcher's rule for a failed read of its events.
    throw Fatal(0, "");
  }
}

// The file's size, measured until no event came in between: no event left
// queued stands for bytes already measured.
int64_t Follower::settledSize(Generation& g) {
  int64_t size = sizeOf(g);
  for (int round = 1; !polled_ && round < kMeasureRounds && drainEvents(); ++round)
    size = sizeOf(g);
  g.touched = false;
  return size;
}

// A modification of g, which now has size bytes; a shrink makes it a new
// generation.
void Follower::changed(Generation& g, int64_t size) {
  bool grew = size != g.read->size();
  if (g.read->modified(size)) {
    g.id = nextGen_++;
    g.safeOffset = 0;
    g.safeLines = 0;
    hooks_.moved();
  }
  if (grew) g.lastChangeMs = nowMs();
}

// Lets go of the generation at it for good (its part of a later report is
// lost).
void Follower::release(std::vector<std::unique_ptr<Generation>>::iterator it) {
  Generation& g = **it;
  if (g.wd != -1 && ifd_.valid()) inotify_rm_watch(ifd_.get(), g.wd);
  if (g.read != nullptr) hooks_.moved();
  gens_.erase(it);
}

// While the earlier files fill the budget, lets go of the one chooseVictim
// picks; one with bytes left to read is kept.  Said once.
void Follower::makeRoom() {
  for (;;) {
    std::vector<GenerationFacts> facts = factsOfAll();
    if (earlierHeld(facts) < heldBudget_) return;
    size_t at = chooseVictim(facts);
    if (at == kNoVictim) return;
    Generation& v = *gens_[at];
    if (v.read != nullptr) {
      int64_t size = sizeOf(v);
      if (size != v.read->size()) {
        changed(v, size);  // not quiet after all: read on
        continue;
      }
    }
    if (!budgetSaid_) {
      hooks_.say("são guardados no máximo " + std::to_string(heldBudget_) +
                 " ficheiros anteriores; o que está quieto há mais tempo é largado antes, e a "
                 "sua parte de um relatório perde-se");
      budgetSaid_ = true;
    }
    release(gens_.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// Follows the open file fd as a new generation: scanned from its start
// (fresh), from a saved position (at), or with its st_size bytes counted.
void Follower::follow(int fd, const struct stat& st, bool fresh, const SavedPosition* at,
                      bool isCurrent) {
  auto g = std::make_unique<Generation>();
  g->id = nextGen_++;
  g->fd.reset(fd);
  g->dev = st.st_dev;
  g->ino = st.st_ino;
  g->read = std::make_unique<WatchedFile>();
  g->read->mapReads(readsExcludeWrites(fd));
  hooks_.held(*g->read);
  g->current = isCurrent;
  g->mtime = st.st_mtim;
  g->lastChangeMs = nowMs();
  askEvents(*g, !pace_.timed());
  // Measured after the watch exists: what comes later raises an event.
  int64_t size = settledSize(*g);
  if (at != nullptr) {
    g->read->resume(fd, at->offset, at->lines);
    g->safeOffset = at->offset;
    g->safeLines = at->lines;
    if (size != at->offset) changed(*g, size);
  } else if (fresh) {
    g->read->beginNew(fd);
    g->safeOffset = 0;
    if (size > 0) changed(*g, size);
  } else {
    // What came while the watch was being made is new.
    g->read->begin(fd, st.st_size);
    if (!g->read->recounting()) g->safeOffset = 0;
    if (size != st.st_size) changed(*g, size);
  }
  if (isCurrent) pathNote_ = PathNote::Followed;
  gens_.push_back(std::move(g));
  hooks_.moved();
}

// Follows the file the path names now, if any; says once what became of
// the path otherwise.
void Follower::adopt() {
  struct stat st;
  PathNote note;
  int fd = openPath(path_.c_str(), owner_, st, note, true);
  if (fd != -1) {
    hooks_.say("o caminho designa outro ficheiro, lido desde o início");
    makeRoom();
    follow(fd, st, true);
    return;
  }
  if (note != pathNote_) {
    if (note == PathNote::Gone)
      hooks_.say("o caminho deixou de existir; será seguido quando voltar");
    else if (note == PathNote::NotRegular)
      hooks_.say("o caminho não designa um ficheiro regular; será seguido quando designar");
    else if (note == PathNote::Refused)
      hooks_.say("o caminho designa um ficheiro que o utilizador " + std::to_string(owner_.uid) +
                 ", dono do ficheiro vigiado, não pode ler; será seguido quando designar um que "
                 "possa");
    else
      hooks_.say(std::string(std::strerror(errno)) + "; será seguido quando puder ser lido");
  }
  pathNote_ = note;
}

// The path check: follows what the path names now; whether it leads
// through a link is checked again unless a file's event asked (recheckLink).
void Follower::checkPath(bool recheckLink) {
  pathDirty_ = false;
  if (recheckLink) pathLinked_ = pathThroughLink(path_.c_str());
  struct stat st;
  PathStat seen;
  seen.regular = stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (seen.regular) seen.file = {st.st_dev, st.st_ino};
  PathVerdict v = judgePath(seen, factsOfAll());
  if (v.check == PathCheck::Same) return;
  if (Generation* cur = current()) {
    // It is read on while it is written.
    cur->current = false;
    cur->lastChangeMs = nowMs();
  }
  if (v.check == PathCheck::Back) {
    gens_[v.at]->current = true;
    pathNote_ = PathNote::Followed;
    return;
  }
  adopt();
}

int64_t Follower::letGo(int64_t tMs, time_t now) {
  int64_t next = -1;
  auto sooner = [&](int64_t ms) { next = next < 0 ? ms : std::min(next, ms); };
  for (auto it = gens_.begin(); it != gens_.end();) {
    Generation& g = **it;
    EarlierDue due = earlierDue(factsOf(g), tMs, now);
    if (due.endReading) {
      if (g.wd != -1 && ifd_.valid()) inotify_rm_watch(ifd_.get(), g.wd);
      g.wd = -1;
      g.read.reset();
      hooks_.moved();
      hooks_.say("o ficheiro anterior deixou de ser escrito; já não é lido");
    }
    if (due.close) {
      it = gens_.erase(it);
      continue;
    }
    if (due.dueInMs >= 0) sooner(due.dueInMs);
    ++it;
  }
  return next;
}

// Measures the files whose events came until no event came in between,
// and takes their changes (events drained elsewhere marked them too).
void Follower::measureTouched() {
  bool due = false;
  for (const auto& g : gens_) due = due || (g->touched && g->read != nullptr);
  if (!due) {
    for (const auto& g : gens_) g->touched = false;
    return;
  }
  for (int round = 0; round < kMeasureRounds; ++round) {
    for (const auto& g : gens_)
      if (g->touched && g->read != nullptr) g->measured = sizeOf(*g);
    if (!ifd_.valid() || !drainEvents()) break;
  }
  bool any = false;
  for (const auto& g : gens_) {
    if (!g->touched) continue;
    g->touched = false;
    if (g->read == nullptr) continue;
    any = any || g->measured != g->read->size();
    changed(*g, g->measured);
  }
  int64_t t = nowUs();
  if (any && pace_.changed(t) && askEventsAll(false)) pace_.toTimer(t);
}

bool Follower::touchedAny() const {
  for (const auto& g : gens_)
    if (g->touched) return true;
  return false;
}

void Follower::onFileEvents() {
  if (!drainEvents()) return;
  // Through a symbolic link, or with the directory unwatched, a file's
  // events are the moment for a path check too.
  if (pathLinked_ || dirWd_ == -1) {
    checkPath(false);
    watchDirectory();
  }
  // Events that came before the switch to the timer: one more measure.
  if (pace_.timed()) {
    for (const auto& g : gens_) g->touched = false;
    measureOnTimer();
    return;
  }
  measureTouched();
}

// A measure on the timer: a change moves scanning on; none asks for the
// events again, and one more measure takes what came in between.
void Follower::measureOnTimer() {
  int64_t t = nowUs();
  pace_.measured(t);
  bool any = false;
  for (const auto& g : gens_) {
    if (g->read == nullptr) continue;
    int64_t size = sizeOf(*g);
    if (size != g->read->size()) {
      changed(*g, size);
      any = true;
    }
  }
  if (any) {
    pace_.changed(t);
    return;
  }
  if (!askEventsAll(true)) return;
  pace_.toEvents();
  for (const auto& g : gens_) {
    if (g->read == nullptr) continue;
    int64_t size = sizeOf(*g);
    if (size != g->read->size()) {
      changed(*g, size);
      pace_.changed(nowUs());
    }
  }
}

// Without inotify: the path, then every file by size and mtime (a change
// that keeps the size recounts).
void Follower::measurePolled() {
  checkPath();
  for (const auto& g : gens_) {
    if (g->read == nullptr) continue;
    struct stat st;
    if (fstat(g->fd.get(), &st) == -1) continue;
    bool moved = st.st_mtim.tv_sec != g->mtime.tv_sec || st.st_mtim.tv_nsec != g->mtime.tv_nsec;
    if (st.st_size != g->read->size() || moved) changed(*g, st.st_size);
    g->mtime = st.st_mtim;
  }
  polledDue_ = nowMs() + kPolledMs;
}

void Follower::measureDue(bool signalled) {
  if (pace_.timed() && (pace_.dueIn(nowUs()) == 0 || signalled)) measureOnTimer();
  if (polled_ && (nowMs() >= polledDue_ || signalled)) measurePolled();
  if (!polled_ && (pathDirty_ || (dirWd_ == -1 && (nowMs() >= pathCheckDue_ || signalled)))) {
    checkPath();
    watchDirectory();
    if (dirWd_ == -1) pathCheckDue_ = nowMs() + kPathCheckMs;
  }
  if (pace_.timed()) {
    for (const auto& g : gens_) g->touched = false;
  } else if (touchedAny()) {
    measureTouched();
  }
}

int64_t Follower::wakeInUs() const {
  // Events already drained, not yet taken: no sleep.
  if (pathDirty_ || touchedAny()) return 0;
  int64_t us = -1;
  auto sooner = [&](int64_t u) {
    if (u >= 0) us = us < 0 ? u : std::min(us, u);
  };
  sooner(pace_.dueIn(nowUs()));
  int64_t t = nowMs();
  if (polled_) sooner(std::max<int64_t>(polledDue_ - t, 0) * 1000);
  if (!polled_ && dirWd_ == -1) sooner(std::max<int64_t>(pathCheckDue_ - t, 0) * 1000);
  return us;
}

void Follower::begin(std::string path, const struct stat& st, size_t budget) {
  path_ = std::move(path);
  owner_ = findOwner(path_.c_str(), st);
  heldBudget_ = budget;
  pathLinked_ = pathThroughLink(path_.c_str());
  ifd_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!ifd_.valid()) goPolled("inotify_init", errno);
}

void Follower::start(int fd, const struct stat& st, bool fresh) {
  follow(fd, st, fresh);
  watchDirectory();
}

// The saved file under another name in the path's directory (logrotate's
// path.1, path-DATE): open, or -1.
int Follower::findRenamed(const SavedPosition& saved) const {
  std::string dir = directoryOf(path_.c_str());
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode) ||
        st.st_dev != saved.dev || st.st_ino != saved.ino)
      continue;
    Fd fd(openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    if (fstat(fd.get(), &st) == 0 && sameFile(fd.get(), st.st_dev, st.st_ino, st.st_size, saved)) {
      found = fd.release();
      break;
    }
  }
  closedir(d);
  return found;
}

void Follower::resume(int fd, const struct stat& st, const std::vector<SavedPosition>& saved) {
  const SavedPosition* mine = nullptr;
  for (const SavedPosition& p : saved)
    if (sameFile(fd, st.st_dev, st.st_ino, st.st_size, p)) mine = &p;
  for (const SavedPosition& p : saved) {
    if (&p == mine) continue;
    Fd old(findRenamed(p));
    struct stat ost;
    if (!old.valid() || fstat(old.get(), &ost) == -1) continue;
    hooks_.say("o ficheiro guardado tem agora outro nome; o que lhe faltava ler é lido primeiro");
    follow(old.release(), ost, false, &p, false);
  }
  if (mine != nullptr) {
    follow(fd, st, false, mine);
  } else {
    if (!saved.empty()) hooks_.say("o caminho designa outro ficheiro, lido desde o início");
    follow(fd, st, true);
  }
  watchDirectory();
}
