// Support for the fault and load tests: the real overseer with its real
// watchers, the test as command interpreter and printer window, and looks
// into /proc at the processes the system is made of.  Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "peers.h"
#include "system.h"

namespace fault {

using namespace testsys;

enum Code { ADD_FILE, REMOVE_FILE, ADD_STRING, REMOVE_STRING, RECENT_REPORT, STATUS, SHUTDOWN };

using namespace answers;  // the answer texts

// The match line of a watcher of path for line number n and string s.
std::string ml(const std::string& path, long long n, const std::string& s);
// The first lines of a report block for text s in path.
std::string reportHeader(const std::string& s, const std::string& path);

// One match line taken apart; false when line (without its line feed) is
// not one: "PATH: NNNNN [S]".
struct Match {
  std::string path;
  long long number = 0;
  std::string string;
};
bool parseMatch(const std::string& line, Match& m);

// The whole lines of text (each without its line feed) and, in torn, the
// count of bytes after the last line feed (0 when text ends in one).
std::vector<std::string> splitLines(const std::string& text, size_t* torn = nullptr);

// The lines of text that begin with "path: ", each with its line feed, in order.
std::string linesOf(const std::string& text, const std::string& path);

// got against want, both texts of whole lines that each occur once in want:
// lines of want missing from got, lines of got beyond their count in want
// (repeats), and lines of got that want does not hold at all.
struct LineDiff {
  size_t lost = 0, repeated = 0, unexpected = 0;
};
LineDiff compareLines(const std::string& want, const std::string& got);

// The real overseer, started in the build directory (its ./daemon: the real
// one) in a session of its own, its standard error collected; inChild as
// for Session.
class Overseer {
 public:
  explicit Overseer(const std::string& cwd = binDir(), const std::function<bool()>& inChild = {});
  ~Overseer();
  Overseer(const Overseer&) = delete;
  Overseer& operator=(const Overseer&) = delete;
  pid_t pid() const { return session_.pid(); }
  Session& session() { return session_; }
  // Waits for it to end; its wait status, -1 if it did not.
  int exitStatus(Millis timeout = 10000ms);
  // Its standard error so far (reads for up to wait).
  std::string stderrText(Millis wait = 200ms);

 private:
  Session session_;
  int errFd_ = -1;
  std::string err_;
};

// An interpreter stand-in connected to the overseer, with helpers that
// assert the answers.
bool addFile(Interp& in, const std::string& path);
bool addString(Interp& in, const std::string& path, const std::string& s);
// Two hand-overs to the watcher of path that change nothing: once they are
// answered, the watcher has measured every change made to its file before.
bool sync(Interp& in, const std::string& path);

// Disconnects in and connects it again once the overseer has taken the
// disconnection (it has closed its ends, and so sends the watchers to the
// fallback file and, once we are back, to the printer FIFO).  Connecting
// before that would make us the writer it goes on reading from.
bool reconnect(Interp& in, pid_t overseer);

// The watchers' process ids by path, from a status listing.
std::map<std::string, pid_t> watcherPids(const std::string& listing);
// The strings of each path, from a status listing of simple strings (no
// quote, comma or line feed inside).
std::map<std::string, std::set<std::string>> watchedStrings(const std::string& listing);

// /proc looks.
struct ProcInfo {
  pid_t pid = 0, ppid = 0, sid = 0;
  char state = '?';
  std::string comm;
};
std::vector<ProcInfo> processesOfSession(pid_t sid);
std::vector<pid_t> childrenOf(pid_t pid);
bool alive(pid_t pid);
bool gone(pid_t pid, Millis timeout = 5000ms);
std::string fdTarget(pid_t pid, int fd);  // "" when there is none
// Waits until pid's descriptor 0 (a watcher's output slot) is open on path.
bool waitOutput(pid_t pid, const std::string& path, Millis timeout = 10000ms);
// Waits until pid holds an inotify instance: a watcher watching its file.
bool waitWatching(pid_t pid, Millis timeout = 10000ms);
int fdCount(pid_t pid);
long vmRssKb(pid_t pid);
// inotify instances: the limit per user, and how many this machine's
// processes of our uid hold now.
int inotifyInstanceLimit();
int inotifyInstancesInUse();

// A printer window of our own: a process that moves what PIPE_PRINTER holds
// into a file with splice, chunk by chunk of at most maxChunk bytes.  A byte
// is in the FIFO or in the file, never in the process's memory, so killing
// it (SIGKILL) at any moment loses nothing that it took: what the FIFO
// gives is what the system delivered.
class SpliceReader {
 public:
  // slow: pauses now and then between chunks, so that a kill finds bytes
  // left in the FIFO.
  SpliceReader(const std::string& outPath, size_t maxChunk, unsigned seed, bool slow = true);
  ~SpliceReader();
  SpliceReader(const SpliceReader&) = delete;
  SpliceReader& operator=(const SpliceReader&) = delete;
  // It holds PIPE_PRINTER open for reading (the constructor waits for that).
  bool ready() const { return ready_; }
  void kill();  // SIGKILL, then reaped
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A thread of a test that is always joined, also when an assertion leaves
// the test early: then stop (if given) is called first, to make it end.
class ScopedThread {
 public:
  explicit ScopedThread(std::function<void()> body, std::function<void()> stop = {})
      : stop_(std::move(stop)), thread_(std::move(body)) {}
  ~ScopedThread() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// Whether VIGILOG_LONG=1 asks for the long variants.
bool longRun();

}  // namespace fault
