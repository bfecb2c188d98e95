// Support for the fault and load tests, over the test kit
// (testkit/: the overseer peer, the interpreter and printer stand-ins,
// the match lines, /proc): the system started as most of them begin, the
// request helpers that assert the answers, ground-truth comparisons of
// match lines, and more looks into /proc at the processes the system is
// made of.  Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "fifo_peers.h"
#include "match_line.h"
#include "overseer_peer.h"
#include "process_view.h"
#include "request_codes.h"
#include "system.h"

namespace fault {

using namespace testsys;

using namespace codes;  // the request codes

using namespace answers;  // the answer texts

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

// The beginning many fault tests share: a printer window stand-in reading
// PIPE_PRINTER, then the real overseer, and an interpreter stand-in
// connected to it.
class SystemTest : public ::testing::Test {
 protected:
  // Opens the printer window, starts the overseer, connects and adds each
  // of files.
  void startSystem(std::initializer_list<std::string> files);
  void startSystem(const std::vector<std::string>& files);

  Printer printer;
  std::unique_ptr<Overseer> ov;
  Interp in;
};

// Whether VIGILOG_LONG=1 asks for the long variants.
bool longRun();

}  // namespace fault
