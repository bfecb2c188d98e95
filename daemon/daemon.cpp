// daemon: the watcher of one file, named by its only argument.
//
// Every line appended to the file is numbered, and for every watched
// string it contains one match line goes to the output slot: the printer
// FIFO, or the fallback file while no interpreter is connected.  The
// overseer changes the watched strings and asks for recent-occurrence
// reports by a signal followed by a text on PIPE_STRING.
//
// The watcher follows the path, not one file.  It holds the file the path
// names open; when the path names another file (renamed away and created
// anew, deleted and created, a symbolic link pointed elsewhere), the new
// file is read from its start, its lines numbered from 1, while the old
// one is still read for as long as a writer keeps appending to it (until
// it has been quiet for kQuietMs).  Each file is a generation of the path;
// the history records name theirs, and a report child reads the files the
// watcher holds (never the path), for as long as the 60 s window covers
// their records.  At most a budget of such earlier files is held (a
// quarter of the descriptor limit, at most kMostHeld): past it, the one
// quiet the longest is let go early, one whose reading has ended first.
//
// A new file at the path is followed only if the owner of the file watched
// at start (or of its directory, when the watcher's own user owns the
// file) may read it too: when that owner is another user, each new file is
// opened with the owner's file-system ids and groups (Owner, follower.h).
//
// One loop does all the work.  It polls the signals (a signalfd: the five
// signals of the protocol stay blocked for the whole life of the process,
// and arrive blocked from the overseer's exec, so none is lost before the
// loop is ready), the inotify events of the files and of the path's
// directory, the slot when output waits for room, and the end of the
// running report child.  It sleeps without a timeout while there is
// nothing to do, and reads appended bytes in blocks, looking at the
// signals between blocks.  While a writer appends without a pause, the
// files are measured on a short timer instead of by their events
// (pace.h).  When no inotify instance or watch can be had, they are
// measured, and the path looked at, every kPolledMs for good.
//
// Started by an overseer that remembers (--state), the watcher inherits
// the state directory and its watch sheet (position.h): it watches the
// sheet's strings from the start, resumes from its position file when the
// path still names the saved file (and reads a saved file found under
// another name first), writes its position there at most once a second
// while its files change, and takes SIGTERM as a clean end: what it has
// queued is delivered (for up to 2 s), its position saved, status 0.
//
// The matcher alone is made elsewhere, on a worker thread (matcher_build.h),
// since making it may take longer than a hand-over may wait; the lines it
// is for wait for it, held (watch.h), and the loop goes on meanwhile.
// Without an eventfd for its making the watcher ends at start, as without
// its signalfd (status 0).
//
// Exit status: 0 on a wrong argument count, when the signalfd cannot be
// made or the file cannot be opened at start, and when waiting for or
// reading events fails; 1 when the instance directory (VIGILOG_DIR,
// inherited from the overseer) is refused, without memory (at start, or
// for a new file's read block), when PIPE_PRINTER, FILE_PRINTER or
// PIPE_STRING cannot be opened for another reason than not existing (or
// holds something that is not ours), and when a handed-over text cannot
// be read.  Every such end goes through main
// (fatal.h).  The ends without a message are silent by the watcher's
// rules; each says so where it arises.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fallback_limit.h"
#include "fatal.h"
#include "fixed_path.h"
#include "follower.h"
#include "format.h"
#include "history.h"
#include "line_text.h"
#include "matcher.h"
#include "matcher_build.h"
#include "monotonic_clock.h"
#include "output_queue.h"
#include "output_slot.h"
#include "pace.h"
#include "paths.h"
#include "pattern.h"
#include "position.h"
#include "protocol.h"
#include "report.h"
#include "saved_file.h"
#include "string_reader.h"
#include "watch.h"
#include "watched_strings.h"

// The watcher's process-wide state; a report child works on its copy, as
// it was at the fork.  The path, exactly as given on the command line; the
// watched strings (watched_strings.h), changed only by the loop.
char* path = nullptr;
PLL strings = nullptr;
// The watched patterns (pattern.h) by their keys, in strcmp order: changed
// only by the loop, matched after the strings.
PLL patterns = nullptr;
PLL hist = nullptr;  // the history (history.h), oldest record first

namespace {

// Rounds of draining and measuring before a measure is taken as final.
constexpr int kMeasureRounds = 16;
// Without inotify: the period of the measures of the files and the looks
// at the path, busy or idle.  A file that names the path for a few tenths
// of a second is seen there and opened.
constexpr int64_t kPolledMs = 100;
// While the path's directory cannot be watched: the period of its checks.
constexpr int64_t kPathCheckMs = 1000;
// A report child that could not be made is tried again after this long.
constexpr int64_t kReportRetryMs = 100;
// A matcher made within this long is taken as if the loop had made it:
// longer than a few thousand strings take, short against the 2 s a
// hand-over may wait.
constexpr int kBuildWaitMs = 250;

// One file the path has named: a generation of the path.
struct Generation {
  uint32_t id = 0;  // the generation its history records name; new after a shrink
  int fd = -1;      // open for as long as reports may need it
  dev_t dev = 0;
  ino_t ino = 0;
  int wd = -1;                        // its modification watch; -1 when none
  std::unique_ptr<WatchedFile> read;  // what has been read of it; null once let go
  bool current = false;               // the path names it
  bool touched = false;               // an event of its watch came
  int64_t measured = 0;               // its size at the measure under way
  int64_t lastChangeMs = 0;           // when it last changed (or stopped being the path's)
  timespec mtime{};                   // without inotify: its mtime at the last measure
  time_t lastRecord = 0;              // when its last history record was made; 0: none
  // Remembering: the place of its first line not yet delivered, and the
  // count of lines before it; offset -1 while that is not known (its
  // lines before the watcher are still being counted).
  int64_t safeOffset = -1;
  int64_t safeLines = 0;
};

int sfd = -1;              // the signalfd of the five blocked signals
int ifd = -1;              // the inotify instance; -1 without inotify
int dirWd = -1;            // the watch on the path's directory; -1 when none
bool polled = false;       // no inotify: every file is measured on a timer
int64_t polledDue = 0;     // without inotify: when the next measure is due (nowMs)
int64_t pathCheckDue = 0;  // while the directory is not watched: the next check (nowMs)
bool pathDirty = false;    // an event of the directory came
bool pathLinked = true;    // the path leads through a symbolic link, as far as last seen
bool dirAttrib = false;    // the directory's watch asks for its files' attribute changes
PathNote pathNote = PathNote::Followed;
uint32_t nextGen = 0;
size_t heldBudget = kMostHeld;  // earlier files held at most
bool budgetSaid = false;        // the budget's note has been said
Owner owner;                    // whose rights a new file at the path is opened with
std::vector<std::unique_ptr<Generation>> gens;  // oldest first; the current one, if any, among them
Pace pace;                                      // events or the timer
Matcher matcher;                                // what lines are scanned against
MatcherBuild building;                          // the next matcher, made in the background
bool matcherStale = false;  // strings changed since the newest matcher made or being made
OutputQueue pending;        // output not yet delivered, in order
std::deque<std::string> reportsWaiting;  // texts of the reports not yet begun, in order
int reportDone = -1;                     // reaches end of file when the running report child ends
int64_t reportRetryAt = 0;               // after a failed fork: when to try again (nowMs)

// Remembering (the overseer runs with a state directory): the directory,
// the name of our position file in it, and what is to be saved.  A step of
// scanning leaves a checkpoint: once the output queued up to it has been
// delivered, its place is the file's position.
int stateFd = -1;  // -1: nothing is remembered
std::string positionName;
struct Checkpoint {
  // cppcheck-suppress unusedStructMember
  uint64_t produced;  // the queue's produced() once the step's output was queued
  uint32_t gen;       // the generation stepped
  int64_t offset, lines;
};
std::deque<Checkpoint> checkpoints;
bool positionDirty = false;   // a position moved since the last save
int64_t positionSavedAt = 0;  // nowMs() of the last save tried
bool positionSaidFail = false;
constexpr int64_t kPositionEveryMs = 1000;
bool termAsked = false;    // SIGTERM: a clean end
bool startInFile = false;  // the sheet says no interpreter is connected

// The overseer asks for the lines' text through the environment; the
// watcher's one argument stays the path.
bool lineTextAsked() {
  const char* v = std::getenv(LINE_TEXT_ENV);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Descriptors 0, 1 and 2 are open, so that nothing of ours lands on them.
// Without them the watcher ends at start (status 0), silent: it may have
// no standard error to say it on.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1) throw Fatal(0, "");
}

void say(const char* what) { std::fprintf(stderr, "daemon: %s: %s\n", path, what); }

// What the follower's decisions know of g.
GenerationFacts factsOf(const Generation& g) {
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

std::vector<GenerationFacts> factsOfAll() {
  std::vector<GenerationFacts> facts;
  facts.reserve(gens.size());
  for (const auto& g : gens) facts.push_back(factsOf(*g));
  return facts;
}

Generation* current() {
  for (const auto& g : gens)
    if (g->current) return g.get();
  return nullptr;
}

// From here on, every file is measured on a timer.  Said once.
void goPolled(const char* label, int err) {
  if (polled) return;
  polled = true;
  std::fprintf(stderr,
               "daemon: %s: %s: %s; o ficheiro passa a ser medido a cada %lld ms, e o caminho "
               "visto a cada medida\n",
               path, label, std::strerror(err), static_cast<long long>(kPolledMs));
  if (ifd != -1) close(ifd);
  ifd = -1;
  dirWd = -1;
  for (const auto& g : gens) g->wd = -1;
  pace.toEvents();
  polledDue = 0;
}

// A file followed from now on: all its lines came after every change of
// the strings, so each matcher still to come holds them.
void holdNew(WatchedFile& read) {
  if (building.running() || matcherStale) read.holdFrom(0);
}

char* selfFd(const Generation& g, char* buf, size_t n) {
  std::snprintf(buf, n, "/proc/self/fd/%d", g.fd);
  return buf;
}

// Asks for the file's modification events, or for none (IN_DELETE_SELF
// does not come while the file is open).  False when the watch cannot be
// changed (then the loop stays as it is).
bool askEvents(Generation& g, bool on) {
  if (polled || g.read == nullptr) return true;
  char self[32];
  int wd = inotify_add_watch(ifd, selfFd(g, self, sizeof self), on ? IN_MODIFY : IN_DELETE_SELF);
  if (wd == -1) {
    if (errno == ENOSPC || errno == ENOMEM) goPolled("inotify_add_watch", errno);
    return false;
  }
  g.wd = wd;
  return true;
}

void measureOnTimer();

bool askEventsAll(bool on) {
  bool ok = true;
  for (const auto& g : gens) ok = askEvents(*g, on) && ok;
  return ok;
}

// Watches the path's directory for the entries that come and go.  Its
// files' attribute changes are asked for only while the path names a file
// that cannot be read, or that the owner may not read (a chmod may make it
// readable, with no other event): a directory that asks for them puts every write to each of its
// files through the parent's notification, which costs a writer of short
// lines a fifth of its speed.
void watchDirectory() {
  bool attrib = pathNote == PathNote::Unreadable || pathNote == PathNote::Refused;
  if (polled || (dirWd != -1 && attrib == dirAttrib)) return;
  std::string dir = directoryOf(path);
  uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                  IN_MOVE_SELF | IN_ONLYDIR | (attrib ? IN_ATTRIB : 0);
  dirWd = inotify_add_watch(ifd, dir.c_str(), mask);
  dirAttrib = attrib;
  if (dirWd == -1 && (errno == ENOSPC || errno == ENOMEM)) goPolled("inotify_add_watch", errno);
}

// Reads every queued inotify event; true when there was at least one.
// Marks the files whose events came, and the path when its directory's
// came.  A read that left room for the largest event took all that were
// queued: the next read would find none.
bool drainEvents() {
  bool any = false;
  alignas(inotify_event) char buf[4096];
  constexpr ssize_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1 + sizeof(inotify_event);
  for (;;) {
    ssize_t n = read(ifd, buf, sizeof buf);
    if (n > 0) {
      any = true;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          pathDirty = true;
          for (const auto& g : gens) g->touched = true;
          continue;
        }
        if (e->wd == dirWd) {
          pathDirty = true;
          // The directory went: the path is checked on a timer until a
          // directory by its name can be watched again.
          if (e->mask & IN_IGNORED) dirWd = -1;
          continue;
        }
        for (const auto& g : gens)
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

int64_t sizeOf(const Generation& g) {
  struct stat st;
  return fstat(g.fd, &st) == 0 ? st.st_size : g.read->size();
}

// The file's present size.  Measured until no event came in between, so
// that no event left queued stands for bytes already measured.
int64_t settledSize(Generation& g) {
  int64_t size = sizeOf(g);
  for (int round = 1; !polled && round < kMeasureRounds && drainEvents(); ++round) size = sizeOf(g);
  g.touched = false;
  return size;
}

// A modification of g, which now has size bytes.
void changed(Generation& g, int64_t size) {
  bool grew = size != g.read->size();
  if (g.read->modified(size)) {
    g.id = nextGen++;  // cut short: the old offsets mean nothing
    g.safeOffset = 0;
    g.safeLines = 0;
    positionDirty = true;
  }
  if (grew) g.lastChangeMs = nowMs();
}

// Lets go of the generation at it for good: no more reading, its
// descriptor closed (its part of a later report is lost).
void release(std::vector<std::unique_ptr<Generation>>::iterator it) {
  Generation& g = **it;
  if (g.wd != -1 && ifd != -1) inotify_rm_watch(ifd, g.wd);
  close(g.fd);
  positionDirty = g.read != nullptr || positionDirty;
  gens.erase(it);
}

// Before another file is followed: while the earlier files held fill the
// budget, lets go of the one quiet the longest, one held only for reports
// first (the oldest), then one read to its present end.  One with bytes
// left to read is kept: the budget never costs a line, only a report's
// part.  Said once.
void makeRoom() {
  for (;;) {
    std::vector<GenerationFacts> facts = factsOfAll();
    if (earlierHeld(facts) < heldBudget) return;
    size_t at = chooseVictim(facts);
    if (at == kNoVictim) return;
    Generation& v = *gens[at];
    if (v.read != nullptr) {
      int64_t size = sizeOf(v);
      if (size != v.read->size()) {
        changed(v, size);  // not quiet after all: read on
        continue;
      }
    }
    if (!budgetSaid) {
      say(("são guardados no máximo " + std::to_string(heldBudget) +
           " ficheiros anteriores; o que está quieto há mais tempo é largado antes, e a sua "
           "parte de um relatório perde-se")
              .c_str());
      budgetSaid = true;
    }
    release(gens.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// Follows the open file fd, whose fstat is st, as a new generation: its
// lines are scanned from its start (fresh), or, at start-up, the st_size
// bytes it held when opened are counted (they were there before the
// watcher) and what came since is scanned.
void follow(int fd, const struct stat& st, bool fresh, const SavedPosition* at = nullptr,
            bool isCurrent = true) {
  auto g = std::make_unique<Generation>();
  g->id = nextGen++;
  g->fd = fd;
  g->dev = st.st_dev;
  g->ino = st.st_ino;
  g->read = std::make_unique<WatchedFile>();
  holdNew(*g->read);
  g->current = isCurrent;
  g->mtime = st.st_mtim;
  g->lastChangeMs = nowMs();
  askEvents(*g, !pace.timed());
  // Measured after the watch exists: what comes later raises an event.
  int64_t size = settledSize(*g);
  if (at != nullptr) {
    // Resumed: what follows the saved position is new.
    g->read->resume(fd, at->offset, at->lines);
    g->safeOffset = at->offset;
    g->safeLines = at->lines;
    if (size != at->offset) changed(*g, size);
  } else if (fresh) {
    g->read->beginNew(fd);
    g->safeOffset = 0;
    if (size > 0) changed(*g, size);
  } else {
    // What it held when it was opened was there before the watcher; what
    // came since, while the watch was being made, is new.
    g->read->begin(fd, st.st_size);
    if (!g->read->recounting()) g->safeOffset = 0;
    if (size != st.st_size) changed(*g, size);
  }
  if (isCurrent) pathNote = PathNote::Followed;
  gens.push_back(std::move(g));
  positionDirty = true;
}

// Follows the file the path names now, if it names one; says once what
// became of the path otherwise.
void adopt() {
  struct stat st;
  PathNote note;
  int fd = openPath(path, owner, st, note, true);
  if (fd != -1) {
    say("o caminho designa outro ficheiro, lido desde o início");
    makeRoom();
    follow(fd, st, true);
    return;
  }
  if (note != pathNote) {
    if (note == PathNote::Gone)
      say("o caminho deixou de existir; será seguido quando voltar");
    else if (note == PathNote::NotRegular)
      say("o caminho não designa um ficheiro regular; será seguido quando designar");
    else if (note == PathNote::Refused)
      say(("o caminho designa um ficheiro que o utilizador " + std::to_string(owner.uid) +
           ", dono do ficheiro vigiado, não pode ler; será seguido quando designar um que possa")
              .c_str());
    else
      say((std::string(std::strerror(errno)) + "; será seguido quando puder ser lido").c_str());
  }
  pathNote = note;
}

// Looks at what the path names now and follows it.  Whether it leads
// through a link is looked at again unless the look comes from a file's
// event (it was looked at when the path last changed).
void checkPath(bool relook = true) {
  pathDirty = false;
  if (relook) pathLinked = pathThroughLink(path);
  struct stat st;
  PathStat seen;
  seen.regular = stat(path, &st) == 0 && S_ISREG(st.st_mode);
  if (seen.regular) seen.file = {st.st_dev, st.st_ino};
  LookVerdict v = judgeLook(seen, factsOfAll());
  if (v.look == Look::Same) return;
  if (Generation* cur = current()) {
    // It is read on while it is written.
    cur->current = false;
    cur->lastChangeMs = nowMs();
  }
  if (v.look == Look::Back) {
    gens[v.at]->current = true;
    pathNote = PathNote::Followed;
    return;
  }
  adopt();
}

// Lets go of the files the path no longer names: reading ends once one
// has been quiet for kQuietMs; its descriptor is closed once no report
// can reach its records.  Returns ms until the next such moment; -1: none.
int64_t letGo() {
  int64_t next = -1;
  auto sooner = [&](int64_t ms) { next = next < 0 ? ms : std::min(next, ms); };
  int64_t t = nowMs();
  time_t now = time(nullptr);
  for (auto it = gens.begin(); it != gens.end();) {
    Generation& g = **it;
    EarlierTurn turn = earlierTurn(factsOf(g), t, now);
    if (turn.endReading) {
      if (g.wd != -1 && ifd != -1) inotify_rm_watch(ifd, g.wd);
      g.wd = -1;
      g.read.reset();
      positionDirty = true;
      say("o ficheiro anterior deixou de ser escrito; já não é lido");
    }
    if (turn.close) {
      close(g.fd);
      it = gens.erase(it);
      continue;
    }
    if (turn.dueInMs >= 0) sooner(turn.dueInMs);
    ++it;
  }
  return next;
}

// Measures the files whose events came, until no event came in between,
// and takes their changes.  Events are drained elsewhere too (when a new
// file is measured): what they marked is taken here all the same.
void measureTouched() {
  bool due = false;
  for (const auto& g : gens) due = due || (g->touched && g->read != nullptr);
  if (!due) {
    for (const auto& g : gens) g->touched = false;
    return;
  }
  for (int round = 0; round < kMeasureRounds; ++round) {
    for (const auto& g : gens)
      if (g->touched && g->read != nullptr) g->measured = sizeOf(*g);
    if (ifd == -1 || !drainEvents()) break;
  }
  bool any = false;
  for (const auto& g : gens) {
    if (!g->touched) continue;
    g->touched = false;
    if (g->read == nullptr) continue;
    any = any || g->measured != g->read->size();
    changed(*g, g->measured);
  }
  int64_t t = nowUs();
  if (any && pace.changed(t) && askEventsAll(false)) pace.toTimer(t);
}

bool touchedAny() {
  for (const auto& g : gens)
    if (g->touched) return true;
  return false;
}

void onFileEvents() {
  if (!drainEvents()) return;
  // A file's events are a moment to look at the path too, when it leads
  // through a symbolic link (whose target's directory is not watched) or
  // its directory is not watched; otherwise the directory's events tell
  // of every change of what it names.
  if (pathLinked || dirWd == -1) {
    checkPath(false);
    watchDirectory();
  }
  // Events that came before the switch to the timer: one more measure.
  if (pace.timed()) {
    for (const auto& g : gens) g->touched = false;
    measureOnTimer();
    return;
  }
  measureTouched();
}

// A measure on the timer: a change moves scanning on; none ends the burst,
// and once the events are asked for again, one more measure takes what
// came in between.
void measureOnTimer() {
  int64_t t = nowUs();
  pace.measured(t);
  bool any = false;
  for (const auto& g : gens) {
    if (g->read == nullptr) continue;
    int64_t size = sizeOf(*g);
    if (size != g->read->size()) {
      changed(*g, size);
      any = true;
    }
  }
  if (any) {
    pace.changed(t);
    return;
  }
  if (!askEventsAll(true)) return;
  pace.toEvents();
  for (const auto& g : gens) {
    if (g->read == nullptr) continue;
    int64_t size = sizeOf(*g);
    if (size != g->read->size()) {
      changed(*g, size);
      pace.changed(nowUs());
    }
  }
}

// Without inotify: the path, then every file, by size and modification
// time (a change that keeps the size recounts, as with events).
void measurePolled() {
  checkPath();
  for (const auto& g : gens) {
    if (g->read == nullptr) continue;
    struct stat st;
    if (fstat(g->fd, &st) == -1) continue;
    bool moved = st.st_mtim.tv_sec != g->mtime.tv_sec || st.st_mtim.tv_nsec != g->mtime.tv_nsec;
    if (st.st_size != g->read->size() || moved) changed(*g, st.st_size);
    g->mtime = st.st_mtim;
  }
  polledDue = nowMs() + kPolledMs;
}

// Adds the history records owed for modifications: per file, the place of
// its first line not yet scanned, with its count.
void recordPass() {
  time_t now = time(nullptr);
  for (const auto& g : gens) {
    if (g->read == nullptr || !g->read->recordDue()) continue;
    const LineScanner& sc = g->read->scanner();
    addOccurr(hist, now, sc.lineStart(), sc.lines(), g->id);
    g->lastRecord = now;
    g->read->recorded();
  }
}

// Begins the next waiting report, when none runs.  Its block is the only
// one being written until its child ends.  Nor while a matcher is being
// made: the child is forked only while the watcher has one thread, so that
// it never starts with a lock that the worker held (startBuild begins a
// waiting report before the next making).
void startReport() {
  if (reportDone != -1 || reportsWaiting.empty() || building.running() || nowMs() < reportRetryAt)
    return;
  std::vector<HeldFile> held;
  held.reserve(gens.size());
  for (const auto& g : gens) held.push_back({g->id, g->fd});
  reportDone = printNonMonitored(reportsWaiting.front(), path, hist, slot.target,
                                 {sfd, ifd, building.fd()}, held);
  if (reportDone == -1) {
    reportRetryAt = nowMs() + kReportRetryMs;
    return;
  }
  reportsWaiting.pop_front();
}

// The strings changed: the lines not read yet are scanned against a
// matcher that has the change (those of a block already read, against the
// matcher they were read for).  While a matcher is being made, a change
// holds only the lines appended after it: those before it are scanned
// against the matcher under way, so that changes that keep coming never
// keep every line waiting.  The first change since the newest matcher
// made or being made marks, in each file, where its lines begin; the
// changes after it join it.
void stringsChanged() {
  if (!matcherStale)
    for (const auto& g : gens)
      if (g->read != nullptr)
        g->read->holdFrom(building.running() ? g->read->size() : g->read->unreadFrom());
  matcherStale = true;
}

// The matcher being made is there: the lines that waited for it are
// scanned against it.  Its making leaves free heap behind.
void finishBuild() {
  matcher = building.take();
  for (const auto& g : gens)
    if (g->read != nullptr) g->read->release();
  malloc_trim(0);
}

// Begins making the matcher of the present strings once lines wait for it
// and none is being made: a thousand strings added one by one cost one
// matcher, not a thousand, and the changes that come while one is made
// cost one more.  One made within kBuildWaitMs is taken at once, and the
// lines it is for are scanned in the same turn of the loop, before the
// next hand-over is served, as if the loop had made it; only a longer
// making goes on in the background while the loop serves on.
void startBuild() {
  // A waiting report begins first: no child is forked while one is made.
  startReport();
  if (!matcherStale || building.running()) return;
  bool waiting = false;
  for (const auto& g : gens) waiting = waiting || (g->read != nullptr && g->read->waiting());
  if (!waiting) return;
  building.start(patternsOf(strings), patternsOf(patterns));
  matcherStale = false;
  pollfd p{building.fd(), POLLIN, 0};
  if (poll(&p, 1, kBuildWaitMs) == 1) finishBuild();
}

// Takes every pending signal and serves them: the slot's switches, then
// at most one hand-over.
void serveSignals() {
  bool seen[NSIG] = {};
  pid_t switcher = 0;  // who sent the last switch taken
  signalfd_siginfo si;
  while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo < NSIG) seen[si.ssi_signo] = true;
    if (si.ssi_signo == SIGTERM) termAsked = true;
    if (si.ssi_signo == SIG_TO_FILE || si.ssi_signo == SIG_TO_PIPE)
      switcher = static_cast<pid_t>(si.ssi_pid);
  }
  // Pending signals keep no order: when both switches came, the overseer's
  // present state decides between them.
  bool toPipe = seen[SIG_TO_PIPE];
  if (seen[SIG_TO_PIPE] && seen[SIG_TO_FILE]) toPipe = interpreterConnected(switcher);
  if (toPipe)
    writeToPipe();
  else if (seen[SIG_TO_FILE])
    writeToFile();
  HandOver h = handOverToServe(seen[SIG_ADD_STRING], seen[SIG_REMOVE_STRING], seen[SIG_REPORT]);
  if (h == HandOver::None) return;
  std::optional<std::string> text = readString();
  if (!text) return;
  std::string_view key = *text;
  PLL set = takeHanded(key) ? patterns : strings;
  switch (h) {
    case HandOver::Add:
      if (addString(set, key) == 1) stringsChanged();
      break;
    case HandOver::Remove:
      if (remString(set, key) == 1) stringsChanged();
      break;
    case HandOver::Report:
      // Before the first pass no block is due.
      if (hist->size > 0) reportsWaiting.push_back(std::move(*text));
      startReport();
      break;
    case HandOver::None:
      break;
  }
}

Generation* busyFile() {
  for (const auto& g : gens)
    if (g->read != nullptr && g->read->busy()) return g.get();
  return nullptr;
}

bool readingDue() { return pending.size() < kQueueLimit && busyFile() != nullptr; }

// Before a sleep with nothing to do: the memory a burst made resident goes
// back, so that a resting watcher holds only what resting needs.
void rest() {
  bool gave = false;
  for (const auto& g : gens)
    if (g->read != nullptr) gave = g->read->rest() || gave;
  gave = pending.rest() || gave;
  if (gave) malloc_trim(0);
}

int64_t positionDueMs();

// Microseconds the loop may sleep; -1: as long as nothing comes.
int64_t pollTimeoutUs(int64_t letGoMs) {
  // Events already drained, not yet taken: no sleep.
  if (readingDue() || pathDirty || touchedAny()) return 0;
  int64_t us = -1;
  auto sooner = [&](int64_t u) {
    if (u >= 0) us = us < 0 ? u : std::min(us, u);
  };
  int64_t slotMs = slotTimeout();
  if (slotMs >= 0) sooner(slotMs * 1000);
  sooner(pace.dueIn(nowUs()));
  int64_t t = nowMs();
  if (polled) sooner(std::max<int64_t>(polledDue - t, 0) * 1000);
  if (!polled && dirWd == -1) sooner(std::max<int64_t>(pathCheckDue - t, 0) * 1000);
  if (letGoMs >= 0) sooner(letGoMs * 1000);
  int64_t positionMs = positionDueMs();
  if (positionMs >= 0) sooner(positionMs * 1000);
  if (reportDone == -1 && !reportsWaiting.empty() && !building.running())
    sooner(std::max<int64_t>(reportRetryAt - t, 0) * 1000);
  return us;
}

// Remembering.  After a step of g: a checkpoint at its scanner's place,
// unless the lines it held before the watcher are still being counted.
void noteStep(const Generation& g) {
  if (stateFd == -1 || g.read == nullptr || g.read->recounting()) return;
  const LineScanner& sc = g.read->scanner();
  checkpoints.push_back({pending.produced(), g.id, sc.lineStart(), sc.lines()});
}

// The checkpoints whose output has been delivered become positions.
void applyCheckpoints() {
  while (!checkpoints.empty() && checkpoints.front().produced <= pending.delivered()) {
    const Checkpoint& c = checkpoints.front();
    for (const auto& g : gens)
      if (g->id == c.gen && g->read != nullptr) {
        g->safeOffset = c.offset;
        g->safeLines = c.lines;
        positionDirty = true;
      }
    checkpoints.pop_front();
  }
}

// Saves the positions of the files being read, at most once every
// kPositionEveryMs unless now; not while a file's place is unknown (its
// earlier lines are being counted: the saved position stays).  A failed
// save is said once, until one succeeds, and tried again.
void savePosition(bool now) {
  if (stateFd == -1 || !positionDirty) return;
  int64_t t = nowMs();
  if (!now && t - positionSavedAt < kPositionEveryMs) return;
  positionSavedAt = t;
  std::vector<SavedPosition> files;
  for (const auto& g : gens) {
    if (g->read == nullptr) continue;
    if (g->safeOffset < 0) return;
    SavedPosition p;
    p.dev = g->dev;
    p.ino = g->ino;
    p.offset = g->safeOffset;
    p.lines = g->safeLines;
    if (!headOf(g->fd, sizeOf(*g), p.headBytes, p.head)) return;
    files.push_back(p);
  }
  int err = writeSavedFile(stateFd, positionName.c_str(), formatPositions(files));
  if (err == 0) {
    positionDirty = false;
    positionSaidFail = false;
    return;
  }
  if (!positionSaidFail)
    say(("a posição não pôde ser guardada em " + positionName + ": " + std::strerror(err) +
         "; será tentado de novo")
            .c_str());
  positionSaidFail = true;
}

// Milliseconds until a position save is due; -1: none.
int64_t positionDueMs() {
  if (stateFd == -1 || !positionDirty) return -1;
  return std::max<int64_t>(positionSavedAt + kPositionEveryMs - nowMs(), 0);
}

// SIGTERM while remembering: the output queued is delivered (for at most
// kCleanEndMs), the position of what was delivered is saved, and the
// watcher ends (status 0).
constexpr int64_t kCleanEndMs = 2000;
[[noreturn]] void cleanEnd() {
  int64_t until = nowMs() + kCleanEndMs;
  while (!pending.empty() && nowMs() < until) {
    tryConnect();
    flushSlot(pending);
    if (pending.empty()) break;
    pollfd p{out, POLLOUT, 0};
    poll(&p, slot.connected && !slot.stalled ? 1 : 0, 5);
  }
  applyCheckpoints();
  savePosition(true);
  throw Fatal(0, "");
}

// The saved file under another name in the path's directory (logrotate's
// path.1, path-DATE): open, or -1.
int findRenamed(const SavedPosition& saved) {
  std::string dir = directoryOf(path);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode) ||
        st.st_dev != saved.dev || st.st_ino != saved.ino)
      continue;
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) continue;
    if (fstat(fd, &st) == 0 && sameFile(fd, st.st_dev, st.st_ino, st.st_size, saved)) {
      found = fd;
      break;
    }
    close(fd);
  }
  closedir(d);
  return found;
}

// At start, with a saved position: the path's file, when it is the saved
// one, is resumed at its position; a saved file that the path no longer
// names is looked for in the path's directory and read on first, and the
// file the path names then is read from its start.  False when there is
// no saved position (the watch starts as when a file is added); one that
// cannot be read is kept aside and said so.
bool resumeFrom(int fd, const struct stat& st) {
  std::string text;
  int err = readSavedFile(stateFd, positionName.c_str(), text);
  if (err == ENOENT) return false;
  std::optional<std::vector<SavedPosition>> saved;
  if (err == 0) saved = parsePositions(text);
  if (!saved) {
    std::string aside = keepAside(stateFd, positionName.c_str());
    say(("a posição guardada em " + positionName + " foi recusada (" +
         (err != 0 ? fixedPathStrerror(err) : "não é uma posição válida") + ") e posta de parte" +
         (aside.empty() ? "" : " como " + aside) +
         "; o ficheiro é vigiado como acabado de acrescentar")
            .c_str());
    return false;
  }
  const SavedPosition* mine = nullptr;
  for (const SavedPosition& p : *saved)
    if (sameFile(fd, st.st_dev, st.st_ino, st.st_size, p)) mine = &p;
  for (const SavedPosition& p : *saved) {
    if (&p == mine) continue;
    int old = findRenamed(p);
    if (old == -1) continue;
    struct stat ost;
    if (fstat(old, &ost) == -1) {
      close(old);
      continue;
    }
    say("o ficheiro guardado tem agora outro nome; o que lhe faltava ler é lido primeiro");
    follow(old, ost, false, &p, false);
  }
  if (mine != nullptr) {
    follow(fd, st, false, mine);
  } else {
    if (!saved->empty()) say("o caminho designa outro ficheiro, lido desde o início");
    follow(fd, st, true);
  }
  return true;
}

// The watch sheet handed over by an overseer that remembers: the state
// directory and the sheet, on two inherited descriptors named in the
// environment (taken out of it, and made close-on-exec: a report child
// needs neither).  Its strings are watched before any byte is read.
void takeSheet() {
  const char* dirEnv = std::getenv(STATE_FD_ENV);
  const char* sheetEnv = std::getenv(SHEET_FD_ENV);
  if (dirEnv == nullptr || sheetEnv == nullptr) return;
  int dfd = static_cast<int>(std::strtol(dirEnv, nullptr, 10));
  int sh = static_cast<int>(std::strtol(sheetEnv, nullptr, 10));
  unsetenv(STATE_FD_ENV);
  unsetenv(SHEET_FD_ENV);
  struct stat st;
  if (dfd <= 2 || sh <= 2 || fstat(dfd, &st) == -1 || !S_ISDIR(st.st_mode)) return;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = pread(sh, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(sh);
  std::optional<WatchSheet> sheet = parseSheet(text);
  if (!sheet) {
    close(dfd);
    say("a folha de vigia do overseer não pôde ser lida; a posição não é lembrada");
    return;
  }
  fcntl(dfd, F_SETFD, FD_CLOEXEC);
  stateFd = dfd;
  positionName = sheet->positionFile;
  startInFile = sheet->toFile;
  for (std::string_view given : sheet->strings)
    if (addString(takeHanded(given) ? patterns : strings, given) == 1) matcherStale = true;
}

// Starts the watch: inotify (or the timer without it), then the file the
// path names, whose lines so far are counted, not scanned (or, when a
// position was saved, resumed from it).
// Asked for by the overseer for a file that appeared after it was asked
// for (FROM_START_ENV): every line of it is new.
bool fromStartAsked() {
  const char* v = std::getenv(FROM_START_ENV);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The strings the overseer had for the file before this watcher started,
// on the descriptor STRINGS_FD_ENV names (each as it is handed over, after
// its length in decimal and a colon), taken into the sets before the file
// is read, so that its first lines are scanned for them too.  The
// descriptor is closed once read.
void takeGivenStrings() {
  const char* v = std::getenv(STRINGS_FD_ENV);
  if (v == nullptr) return;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  unsetenv(STRINGS_FD_ENV);  // a report child does not look again
  if (end == v || *end != '\0' || fd < 3 || fd > INT_MAX) return;
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = read(static_cast<int>(fd), buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(static_cast<int>(fd));
  std::string_view left = all;
  while (!left.empty()) {
    size_t colon = left.find(':');
    if (colon == std::string_view::npos) break;
    size_t n = 0;
    auto [lenEnd, ec] = std::from_chars(left.data(), left.data() + colon, n);
    if (ec != std::errc() || lenEnd != left.data() + colon || n > left.size() - colon - 1) break;
    std::string_view text = left.substr(colon + 1, n);
    left.remove_prefix(colon + 1 + n);
    if (addString(takeHanded(text) ? patterns : strings, text) == 1) matcherStale = true;
  }
}

void startWatching(bool fresh) {
  // The file is opened and measured before the inotify instance exists:
  // whatever is appended once the instance can be seen is scanned.
  struct stat st;
  PathNote note;
  int fd = openPath(path, owner, st, note, false);
  // The watcher's fixed label for a file it cannot watch at start, though
  // the file is opened with open(2); the status is 0.
  if (fd == -1) throw fatalError(0, "fopen(path,\"r\")");
  owner = findOwner(path, st);
  heldBudget = readBudget();
  pathLinked = pathThroughLink(path);
  ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd == -1) goPolled("inotify_init", errno);
  if (stateFd == -1 || !resumeFrom(fd, st)) follow(fd, st, fresh);
  watchDirectory();
}

}  // namespace

// The watcher's one exit path: a failure anywhere below that ends it comes
// here as a Fatal.
int main(int argc, char** argv) try {
  sigset_t blocked = protocolSignals();
  // Remembering, SIGTERM is a clean end, taken in the loop.
  if (std::getenv(STATE_FD_ENV) != nullptr) sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  if (argc != 2) return 0;  // silent, status 0: the rule for a wrong argument count
  signal(SIGCHLD, SIG_IGN);
  holdStandardDescriptors();

  if (!pathsFromEnvironment("daemon")) return 1;
  showLineText(lineTextAsked());
  fallbackLimit = fallbackLimitFromEnvironment();
  path = strdup(argv[1]);
  strings = PLL_new();
  patterns = PLL_new();
  hist = PLL_new();
  if (path == nullptr || strings == nullptr || patterns == nullptr || hist == nullptr)
    throw fatalError(1, "daemon: Falhou a reservar memória");
  sfd = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd == -1) throw fatalError(0, "signalfd");
  if (!building.open()) throw fatalError(0, "eventfd");
  takeSheet();

  // The file is measured before any destination is found: every line
  // appended from now on is scanned, and its match lines wait for a
  // printer window (or the fallback file, if SIG_TO_FILE comes first).
  takeGivenStrings();
  startWatching(fromStartAsked());
  // Started again by an overseer that remembers while no interpreter is
  // connected, the watcher writes to the fallback file from the start.
  if (startInFile)
    writeToFile();
  else
    writeToPipe();
  // Strings given at start hold the file's first lines for their matcher,
  // which nothing in the loop would otherwise begin before an event.
  startBuild();
  for (;;) {
    int64_t letGoMs = letGo();
    startReport();
    pollfd fds[5];
    nfds_t n = 0;
    fds[n++] = {sfd, POLLIN, 0};
    int ifdAt = -1, reportAt = -1, buildAt = -1;
    if (ifd != -1) {
      ifdAt = static_cast<int>(n);
      fds[n++] = {ifd, POLLIN, 0};
    }
    if (reportDone != -1) {
      reportAt = static_cast<int>(n);
      fds[n++] = {reportDone, POLLIN, 0};
    }
    if (building.running()) {
      buildAt = static_cast<int>(n);
      fds[n++] = {building.fd(), POLLIN, 0};
    }
    if (slot.connected && !slot.stalled && !pending.empty()) fds[n++] = {out, POLLOUT, 0};
    int64_t us = pollTimeoutUs(letGoMs);
    if (us < 0) rest();
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // A failed wait for events, like a failed read of them: silent, status 0.
    if (ppoll(fds, n, us < 0 ? nullptr : &ts, nullptr) == -1 && errno != EINTR) throw Fatal(0, "");

    // File events first: a hand-over served below then never leaves an
    // earlier modification unmeasured, and a report child forked there
    // has its record.  On a timer, a signal is such a moment too.  A
    // record goes before the first line of its pass is scanned.
    bool signalled = fds[0].revents != 0;
    if (ifdAt != -1 && fds[ifdAt].revents != 0) onFileEvents();
    if (pace.timed() && (pace.dueIn(nowUs()) == 0 || signalled)) measureOnTimer();
    if (polled && (nowMs() >= polledDue || signalled)) measurePolled();
    if (!polled && (pathDirty || (dirWd == -1 && (nowMs() >= pathCheckDue || signalled)))) {
      checkPath();
      watchDirectory();
      if (dirWd == -1) pathCheckDue = nowMs() + kPathCheckMs;
    }
    if (pace.timed()) {
      for (const auto& g : gens) g->touched = false;
    } else if (touchedAny()) {
      measureTouched();
    }
    recordPass();
    if (reportAt != -1 && fds[reportAt].revents != 0) {
      close(reportDone);
      reportDone = -1;
    }
    if (buildAt != -1 && fds[buildAt].revents != 0) finishBuild();
    if (signalled) serveSignals();
    if (termAsked) cleanEnd();
    tryConnect();
    flushSlot(pending);
    startBuild();
    if (readingDue()) {
      Generation* stepped = busyFile();
      stepped->read->step(matcher, pending, kQueueLimit, path);
      noteStep(*stepped);
      recordPass();
      flushSlot(pending);
    }
    applyCheckpoints();
    savePosition(false);
  }
} catch (const Fatal& f) {
  return f.report();
}
