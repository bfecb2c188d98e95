// daemon: the watcher of one file, named by its only argument: one match
// line per watched string for every line appended to it, to the printer
// FIFO or the fallback file (architecture.md, "One appended line").  It
// follows the path, not one file (following.h), and one loop does all the
// work: it polls the signalfd (the protocol's signals blocked from the
// overseer's exec on, so none is lost), the files' events, the slot and the
// report child, and sleeps without a timeout while there is nothing to do.
// The matcher alone is made on a worker thread (matcher_build.h).
//
// Exit status: 0 on a wrong argument count, when the signalfd or the
// matcher's eventfd cannot be made or the file cannot be opened at start,
// when waiting for or reading events fails, and after a clean end
// (SIGTERM while remembering); 1 when the instance directory (VIGILOG_DIR,
// inherited from the overseer) is refused, without memory (at start, or
// for a new file's read block), when PIPE_PRINTER, FILE_PRINTER or
// PIPE_STRING cannot be opened for another reason than not existing (or
// holds something that is not ours), and when a handed-over text cannot
// be read.  Every such end goes through main
// (fatal.h).  The ends without a message are silent by the watcher's
// rules; each says so where it arises.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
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
#include <optional>
#include <string>
#include <vector>

#include "fallback_limit.h"
#include "fatal.h"
#include "fixed_path.h"
#include "follower.h"
#include "following.h"
#include "format.h"
#include "history.h"
#include "line_text.h"
#include "matcher.h"
#include "matcher_build.h"
#include "monotonic_clock.h"
#include "output_queue.h"
#include "output_slot.h"
#include "paths.h"
#include "pattern.h"
#include "position.h"
#include "protocol.h"
#include "report.h"
#include "saved_file.h"
#include "string_reader.h"
#include "watched_file.h"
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

// A report child that could not be made is tried again after this long.
constexpr int64_t kReportRetryMs = 100;
// A matcher made within this long is taken as if the loop had made it:
// longer than a few thousand strings take, short against the 2 s a
// hand-over may wait.
constexpr int kBuildWaitMs = 250;

int sfd = -1;               // the signalfd of the five blocked signals
Matcher matcher;            // what lines are scanned against
MatcherBuild building;      // the next matcher, made in the background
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
  const char* v = std::getenv(kLineTextEnv);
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

// A file followed from now on: all its lines came after every change of
// the strings, so each matcher still to come holds them.
void holdNew(WatchedFile& read) {
  if (building.running() || matcherStale) read.holdFrom(0);
}

// The generations of the path (following.h), which tell the loop through
// these.
Follower follower({[](const std::string& what) { say(what.c_str()); }, holdNew,
                   [] { positionDirty = true; }});

// Adds the history records owed for modifications: per file, the place of
// its first line not yet scanned, with its count.
void recordPass() {
  time_t now = time(nullptr);
  for (const auto& g : follower.generations()) {
    if (g->read == nullptr || !g->read->recordDue()) continue;
    const LineScanner& sc = g->read->scanner();
    addOccurr(hist, now, sc.lineStart(), sc.lines(), g->id);
    g->lastRecord = now;
    g->read->recorded();
  }
}

// Begins the next waiting report when none runs and no matcher is being
// made: a report child is forked only while the watcher has one thread,
// so it never starts with a lock the worker held.
void startReport() {
  if (reportDone != -1 || reportsWaiting.empty() || building.running() || nowMs() < reportRetryAt)
    return;
  std::vector<HeldFile> held;
  held.reserve(follower.generations().size());
  for (const auto& g : follower.generations()) held.push_back({g->id, g->fd.get()});
  reportDone = printNonMonitored(reportsWaiting.front(), path, hist, slot.target,
                                 {sfd, follower.eventsFd(), building.fd()}, held);
  if (reportDone == -1) {
    reportRetryAt = nowMs() + kReportRetryMs;
    return;
  }
  reportsWaiting.pop_front();
}

// The strings changed: the lines not read yet wait for a matcher that has
// the change; while one is being made, only those appended after it.
void stringsChanged() {
  if (!matcherStale)
    for (const auto& g : follower.generations())
      if (g->read != nullptr)
        g->read->holdFrom(building.running() ? g->read->size() : g->read->unreadFrom());
  matcherStale = true;
}

// The matcher being made is there: the lines that waited for it are
// scanned against it.  Its making leaves free heap behind.
void finishBuild() {
  matcher = building.take();
  for (const auto& g : follower.generations())
    if (g->read != nullptr) g->read->release();
  malloc_trim(0);
}

// Begins making the matcher of the present strings once lines wait for it
// and none is being made; one made within kBuildWaitMs is taken at once
// (architecture.md, "The matcher is rebuilt in the background").
void startBuild() {
  // A waiting report begins first: no child is forked while one is made.
  startReport();
  if (!matcherStale || building.running()) return;
  bool waiting = false;
  for (const auto& g : follower.generations())
    waiting = waiting || (g->read != nullptr && g->read->waiting());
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

bool readingDue() { return pending.size() < kQueueLimit && follower.busy() != nullptr; }

// Before a sleep with nothing to do: the memory a burst made resident goes
// back, so that a resting watcher holds only what resting needs.
void rest() {
  bool gave = false;
  for (const auto& g : follower.generations())
    if (g->read != nullptr) gave = g->read->rest() || gave;
  gave = pending.rest() || gave;
  if (gave) malloc_trim(0);
}

int64_t positionDueMs();

// Microseconds the loop may sleep; -1: as long as nothing comes.
int64_t pollTimeoutUs(int64_t letGoMs) {
  if (readingDue()) return 0;
  int64_t us = -1;
  auto sooner = [&](int64_t u) {
    if (u >= 0) us = us < 0 ? u : std::min(us, u);
  };
  sooner(follower.wakeInUs());  // 0 while drained events wait
  int64_t slotMs = slotTimeout();
  if (slotMs >= 0) sooner(slotMs * 1000);
  int64_t t = nowMs();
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
    for (const auto& g : follower.generations())
      if (g->id == c.gen && g->read != nullptr) {
        g->safeOffset = c.offset;
        g->safeLines = c.lines;
        positionDirty = true;
      }
    checkpoints.pop_front();
  }
}

// Saves the files' positions at most once every kPositionEveryMs unless
// now, never while a file's place is unknown; a failure is said once and
// tried again.
void savePosition(bool now) {
  if (stateFd == -1 || !positionDirty) return;
  int64_t t = nowMs();
  if (!now && t - positionSavedAt < kPositionEveryMs) return;
  positionSavedAt = t;
  std::vector<SavedPosition> files;
  for (const auto& g : follower.generations()) {
    if (g->read == nullptr) continue;
    if (g->safeOffset < 0) return;
    SavedPosition p;
    p.dev = g->dev;
    p.ino = g->ino;
    p.offset = g->safeOffset;
    p.lines = g->safeLines;
    if (!headOf(g->fd.get(), sizeOf(*g), p.headBytes, p.head)) return;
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

// At start, remembering: the saved positions, for the follower to resume
// at.  None when nothing is remembered or none was saved; one that cannot
// be read is kept aside and said so, and the watch starts as when a file
// is added.
std::optional<std::vector<SavedPosition>> savedPositions() {
  if (stateFd == -1) return std::nullopt;
  std::string text;
  int err = readSavedFile(stateFd, positionName.c_str(), text);
  if (err == ENOENT) return std::nullopt;
  std::optional<std::vector<SavedPosition>> saved;
  if (err == 0) saved = parsePositions(text);
  if (!saved) {
    std::string aside = keepAside(stateFd, positionName.c_str());
    say(("a posição guardada em " + positionName + " foi recusada (" +
         (err != 0 ? fixedPathStrerror(err) : "não é uma posição válida") + ") e posta de parte" +
         (aside.empty() ? "" : " como " + aside) +
         "; o ficheiro é vigiado como acabado de acrescentar")
            .c_str());
  }
  return saved;
}

// Takes the watch sheet of an overseer that remembers, on the inherited
// descriptors the environment names: the state directory, kept
// close-on-exec, and the sheet, closed once read.
void takeSheet() {
  const char* dirEnv = std::getenv(kStateFdEnv);
  const char* sheetEnv = std::getenv(kSheetFdEnv);
  if (dirEnv == nullptr || sheetEnv == nullptr) return;
  int dfd = static_cast<int>(std::strtol(dirEnv, nullptr, 10));
  int sh = static_cast<int>(std::strtol(sheetEnv, nullptr, 10));
  unsetenv(kStateFdEnv);
  unsetenv(kSheetFdEnv);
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

// Asked for by the overseer for a file that appeared after it was asked
// for (kFromStartEnv): every line of it is new.
bool fromStartAsked() {
  const char* v = std::getenv(kFromStartEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Takes the strings the overseer had for the file, each as handed over after
// its decimal length and a colon, on the descriptor kStringsFdEnv names
// (closed once read), before the file is read.
void takeGivenStrings() {
  const char* v = std::getenv(kStringsFdEnv);
  if (v == nullptr) return;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  unsetenv(kStringsFdEnv);  // a report child does not take them again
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

// Starts following the path: its lines so far are counted, not scanned,
// unless fresh (or resumed at a saved position).
void startWatching(bool fresh) {
  // The file is opened and measured before the inotify instance exists:
  // whatever is appended once the instance can be seen is scanned.
  struct stat st;
  PathNote note;
  int fd = openPath(path, Owner{}, st, note, false);
  // The watcher's fixed label for a file it cannot watch at start, though
  // the file is opened with open(2); the status is 0.
  if (fd == -1) throw fatalError(0, "fopen(path,\"r\")");
  follower.begin(path, st, readBudget());
  std::optional<std::vector<SavedPosition>> saved = savedPositions();
  if (saved)
    follower.resume(fd, st, *saved);
  else
    follower.start(fd, st, fresh);
}

}  // namespace

// The watcher's one exit path: a failure anywhere below that ends it comes
// here as a Fatal.
int main(int argc, char** argv) try {
  sigset_t blocked = protocolSignals();
  // Remembering, SIGTERM is a clean end, taken in the loop.
  if (std::getenv(kStateFdEnv) != nullptr) sigaddset(&blocked, SIGTERM);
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
    int64_t letGoMs = follower.letGo(nowMs(), time(nullptr));
    startReport();
    pollfd fds[5];
    nfds_t n = 0;
    fds[n++] = {sfd, POLLIN, 0};
    int ifdAt = -1, reportAt = -1, buildAt = -1;
    if (follower.eventsFd() != -1) {
      ifdAt = static_cast<int>(n);
      fds[n++] = {follower.eventsFd(), POLLIN, 0};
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
    if (ifdAt != -1 && fds[ifdAt].revents != 0) follower.onFileEvents();
    follower.measureDue(signalled);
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
      Generation* stepped = follower.busy();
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
