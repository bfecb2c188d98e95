// daemon: the watcher of one file, named by its only argument.
//
// Every line appended to the file is numbered, and for every watched
// string it contains one match line goes to the output slot: the printer
// FIFO, or the fallback file while no interpreter is connected.  The
// overseer changes the watched strings and asks for recent-occurrence
// reports by a signal followed by a text on PIPE_STRING.
//
// One loop does all the work.  It polls the signals (a signalfd: the five
// signals of the protocol stay blocked for the whole life of the process,
// and arrive blocked from the overseer's exec, so none is lost before the
// loop is ready), the file's inotify events, and the slot when output
// waits for room.  It sleeps without a timeout while there is nothing to
// do, and reads appended bytes in blocks, looking at the signals between
// blocks.  While a writer appends without a pause, the file is measured on
// a short timer instead of by its events (pace.h).
//
// Exit status: 0 on a wrong argument count, when the signalfd, the inotify
// instance or its watch cannot be made, when the file cannot be opened
// (after a destination was found), and when reading events fails; 1 when
// the instance directory (VIGILOG_DIR, inherited from the overseer) is
// refused, and when PIPE_PRINTER, FILE_PRINTER or PIPE_STRING cannot be opened for another
// reason than not existing (or holds something that is not ours).
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <initializer_list>

#include "daemon_state.h"
#include "format.h"
#include "handover.h"
#include "history.h"
#include "line_text.h"
#include "matcher.h"
#include "output_queue.h"
#include "output_slot.h"
#include "paths.h"
#include "pace.h"
#include "report.h"
#include "timing.h"
#include "watch.h"
#include "watched_strings.h"

char* path = nullptr;
PLL strings = nullptr;
PLL hist = nullptr;

namespace {

// Output held back before the loop stops reading the file: beyond it, the
// file itself is the buffer.
constexpr size_t kQueueLimit = size_t{256} * 1024;
// Rounds of draining and measuring before a measure is taken as final.
constexpr int kMeasureRounds = 16;

int sfd = -1;           // the signalfd of the five blocked signals
int ifd = -1;           // the inotify instance; -1 until watching begins
int fileFd = -1;        // the watched file, open for the life of the process
bool watching = false;  // the file is open and its watch added
char selfFd[32];        // "/proc/self/fd/N" of fileFd: the watched file, whatever became of its path
Pace pace;              // events or the timer
WatchedFile watched;    // what has been read of it
Matcher matcher;        // made from strings before the first scan after they change
bool matcherStale = false;  // strings changed since matcher was made
OutputQueue pending;    // output not yet delivered, in order

// The overseer asks for the lines' text through the environment; the
// watcher's one argument stays the path.
bool lineTextAsked() {
  const char* v = std::getenv(LINE_TEXT_ENV);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

sigset_t protocolSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE}) sigaddset(&s, sig);
  return s;
}

// Descriptors 0, 1 and 2 are open, so that nothing of ours lands on them.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1) std::exit(0);
}

// Reads every queued inotify event; true when there was at least one.
// Events are not looked at: any of them means "measure the file".
bool drainEvents() {
  bool any = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(ifd, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == EAGAIN) return any;
    std::exit(0);
  }
}

// The file's present size.  Measured until no event came in between, so
// that no event left queued stands for bytes already measured.
int64_t measure() {
  int64_t size = 0;
  for (int round = 0; round < kMeasureRounds; ++round) {
    struct stat st;
    if (fstat(fileFd, &st) == 0) size = st.st_size;
    if (!drainEvents()) break;
  }
  return size;
}

// Opens the file and its watch, and counts the lines it already has.
void startWatching() {
  ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd == -1) {
    std::perror("inotify_init");
    std::exit(0);
  }
  fileFd = open(path, O_RDONLY | O_CLOEXEC);
  if (fileFd == -1) {
    std::perror("fopen(path,\"r\")");
    std::exit(0);
  }
  if (inotify_add_watch(ifd, path, IN_MODIFY) == -1) {
    std::perror("inotify_add_watch");
    std::exit(0);
  }
  std::snprintf(selfFd, sizeof selfFd, "/proc/self/fd/%d", fileFd);
  // Measured after the watch exists: what comes later raises an event.
  watched.begin(fileFd, measure());
  watching = true;
}

// Asks for the file's modification events, or for none (IN_DELETE_SELF
// does not come while the file is open).  False when the watch cannot be
// changed (then the loop stays as it is).
bool askEvents(bool on) {
  return inotify_add_watch(ifd, selfFd, on ? IN_MODIFY : IN_DELETE_SELF) != -1;
}

int64_t sizeNow() {
  struct stat st;
  return fstat(fileFd, &st) == 0 ? st.st_size : watched.size();
}

// A measure on the timer: a change moves scanning on; none ends the burst,
// and once the events are asked for again, one more measure takes what
// came in between.
void measureOnTimer() {
  int64_t t = nowUs();
  pace.measured(t);
  int64_t size = sizeNow();
  if (size != watched.size()) {
    watched.modified(size);
    pace.changed(t);
    return;
  }
  if (!askEvents(true)) return;
  pace.toEvents();
  size = sizeNow();
  if (size != watched.size()) {
    watched.modified(size);
    pace.changed(nowUs());
  }
}

void onFileEvents() {
  if (!drainEvents()) return;
  // Events that came before the switch to the timer: one more measure.
  if (pace.timed()) {
    measureOnTimer();
    return;
  }
  int64_t size = measure();
  bool changed = size != watched.size();
  watched.modified(size);
  int64_t t = nowUs();
  if (changed && pace.changed(t) && askEvents(false)) pace.toTimer(t);
}

// Adds the history record owed for a modification: the place of the first
// line not yet scanned, with its count.
void recordPass() {
  if (!watching || !watched.recordDue()) return;
  addOccurr(hist, time(nullptr), watched.scanner().lineStart(), watched.scanner().lines());
  watched.recorded();
}

// Takes every pending signal and serves them: the slot's switches, then
// at most one hand-over.
void serveSignals() {
  bool seen[NSIG] = {};
  pid_t switcher = 0;  // who sent the last switch taken
  signalfd_siginfo si;
  while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo < NSIG) seen[si.ssi_signo] = true;
    if (si.ssi_signo == SIGFPE || si.ssi_signo == SIGPIPE) switcher = static_cast<pid_t>(si.ssi_pid);
  }
  // Pending signals keep no order: when both switches came, the overseer's
  // present state decides between them.
  bool toPipe = seen[SIGPIPE];
  if (seen[SIGPIPE] && seen[SIGFPE]) toPipe = interpreterConnected(switcher);
  if (toPipe)
    writeToPipe();
  else if (seen[SIGFPE])
    writeToFile();
  HandOver h = handOverToServe(seen[SIGUSR1], seen[SIGUSR2], seen[SIGIO]);
  if (h == HandOver::None) return;
  std::optional<std::string> text = readString();
  if (!text) return;
  switch (h) {
    case HandOver::Add:
      addString(strings, *text);
      matcherStale = true;
      break;
    case HandOver::Remove:
      remString(strings, *text);
      matcherStale = true;
      break;
    case HandOver::Report:
      printNonMonitored(*text, slot.target, {sfd, ifd, fileFd});
      break;
    case HandOver::None:
      break;
  }
}

bool readingDue() { return watching && watched.busy() && pending.size() < kQueueLimit; }

// Before a sleep with nothing to do: the memory a burst made resident goes
// back, so that a resting watcher holds only what resting needs.
void rest() {
  bool gave = watched.rest();
  gave = pending.rest() || gave;
  if (gave) malloc_trim(0);
}

// Microseconds the loop may sleep; -1: as long as nothing comes.
int64_t pollTimeoutUs() {
  if (readingDue()) return 0;
  int64_t slotMs = slotTimeout();
  int64_t slotUs = slotMs < 0 ? -1 : slotMs * 1000;
  int64_t timerUs = watching ? pace.dueIn(nowUs()) : -1;
  if (slotUs < 0) return timerUs;
  if (timerUs < 0) return slotUs;
  return std::min(slotUs, timerUs);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t blocked = protocolSignals();
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  if (argc != 2) return 0;
  signal(SIGCHLD, SIG_IGN);
  holdStandardDescriptors();

  if (!pathsFromEnvironment("daemon")) return 1;
  showLineText(lineTextAsked());
  path = strdup(argv[1]);
  strings = PLL_new();
  hist = PLL_new();
  if (path == nullptr || strings == nullptr || hist == nullptr) return 1;
  sfd = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd == -1) {
    std::perror("signalfd");
    return 0;
  }

  // Watching begins once the output has a destination: a printer window,
  // or the fallback file if SIGFPE comes first.
  writeToPipe();
  for (;;) {
    if (slot.connected && !watching) startWatching();
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {sfd, POLLIN, 0};
    int ifdAt = -1;
    if (watching) {
      ifdAt = static_cast<int>(n);
      fds[n++] = {ifd, POLLIN, 0};
    }
    if (slot.connected && !slot.stalled && !pending.empty()) fds[n++] = {out, POLLOUT, 0};
    int64_t us = pollTimeoutUs();
    if (us < 0) rest();
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    if (ppoll(fds, n, us < 0 ? nullptr : &ts, nullptr) == -1 && errno != EINTR) std::exit(0);

    // File events first: a hand-over served below then never leaves an
    // earlier modification unmeasured, and a report child forked there
    // has its record.  On the timer, a signal is such a moment too.  A
    // record goes before the first line of its pass is scanned.
    if (ifdAt != -1 && fds[ifdAt].revents != 0) onFileEvents();
    if (watching && pace.timed() && (pace.dueIn(nowUs()) == 0 || fds[0].revents != 0))
      measureOnTimer();
    recordPass();
    if (fds[0].revents != 0) serveSignals();
    tryConnect();
    flushSlot(pending);
    if (readingDue()) {
      if (matcherStale) {
        // Made only now: a thousand strings added one by one cost one
        // matcher, not a thousand.  Its making leaves free heap behind.
        matcher = matcherFor(strings);
        matcherStale = false;
        malloc_trim(0);
      }
      watched.step(matcher, pending, kQueueLimit, path);
      recordPass();
      flushSlot(pending);
    }
  }
}
