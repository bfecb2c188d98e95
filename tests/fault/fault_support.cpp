#include "fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fixed_path.h"
#include "paths.h"

namespace fault {

// An unfinished last line is left out and only measured: "a\nbc" gives {"a"} with torn 2, and
// empty text gives no lines with torn 0.
std::vector<std::string> splitLines(const std::string& text, size_t* torn) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  if (torn != nullptr) *torn = text.size() - at;
  return out;
}

std::string linesOf(const std::string& text, const std::string& path) {
  std::string out;
  // The colon and space belong to the prefix, so that "/tmp/a" does not also take the lines of
  // "/tmp/ab".
  std::string prefix = path + ": ";
  for (const auto& l : splitLines(text))
    if (l.compare(0, prefix.size(), prefix) == 0) out += l + "\n";
  return out;
}

// Counts the lines of want, then counts down for each line of got. With want x, y and got x, x, z,
// the second x is repeated, z is unexpected and y stays at 1, so it is lost.
LineDiff compareLines(const std::string& want, const std::string& got) {
  std::map<std::string, int> left;
  for (const auto& l : splitLines(want)) ++left[l];
  LineDiff d;
  for (const auto& l : splitLines(got)) {
    auto it = left.find(l);
    if (it == left.end())
      ++d.unexpected;
    else if (it->second-- <= 0)
      ++d.repeated;
  }
  // Repeats drive a count below zero; adding those in would let a repeated line hide a lost one.
  for (const auto& [l, n] : left)
    if (n > 0) d.lost += static_cast<size_t>(n);
  return d;
}

bool addFile(Interp& in, const std::string& path) { return in.ask(ADD_FILE, {path}) == FILE_ADDED; }

bool addString(Interp& in, const std::string& path, const std::string& s) {
  return in.ask(ADD_STRING, {path, s}) == STRING_ADDED;
}

bool sync(Interp& in, const std::string& path) {
  return addString(in, path, "\x01sync\x01") &&
         in.ask(REMOVE_STRING, {path, "\x01sync\x01"}) == STRING_REMOVED;
}

static std::vector<std::string> fdTargets(pid_t pid);

bool reconnect(Interp& in, pid_t overseer) {
  in.disconnect();
  // The overseer sends no answer to a disconnection, so its open descriptors are watched instead.
  // If PIPE_TO_INT is still among them at the timeout, no connection is tried.
  bool closed = waitFor(
      [&] {
        for (const auto& t : fdTargets(overseer))
          if (t == PIPE_TO_INT) return false;
        return true;
      },
      10000ms);
  return closed && in.connect();
}

std::map<std::string, pid_t> watcherPids(const std::string& listing) {
  std::map<std::string, pid_t> out;
  for (size_t at = listing.find("PID: "); at != std::string::npos;
       at = listing.find("PID: ", at + 1)) {
    // Counts only at the start of a line, so the same text inside a path or a longer label is
    // passed over.
    if (at != 0 && listing[at - 1] != '\n') continue;
    pid_t pid = static_cast<pid_t>(std::atol(listing.c_str() + at + 5));
    size_t fp = listing.find("\nFILEPATH: ", at);
    if (fp == std::string::npos) break;
    // 11 is the length of "\nFILEPATH: ". Without a closing line feed, end is npos and substr
    // takes the rest of the listing.
    size_t end = listing.find('\n', fp + 11);
    out[listing.substr(fp + 11, end - fp - 11)] = pid;
  }
  return out;
}

std::map<std::string, std::set<std::string>> watchedStrings(const std::string& listing) {
  std::map<std::string, std::set<std::string>> out;
  std::string path;
  for (const auto& l : splitLines(listing)) {
    if (l.rfind("FILEPATH: ", 0) == 0) {
      path = l.substr(10);
      // Enters the path with an empty set, so a watched file without strings still appears in the
      // result.
      out[path];
    } else if (l.rfind("STRINGS: \"", 0) == 0) {
      std::string rest = l.substr(9);
      // For "ab", "c" the first quote is at 0 and its close at 3, which gives ab; at then becomes
      // 6, the opening quote of c.
      for (size_t at = 0; at < rest.size();) {
        size_t close = rest.find('"', at + 1);
        if (rest[at] != '"' || close == std::string::npos) break;
        out[path].insert(rest.substr(at + 1, close - at - 1));
        at = close + 3;  // past "\", "
      }
    }
  }
  return out;
}

static bool readStat(pid_t pid, ProcInfo& p) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  // A command name may itself hold spaces and parentheses, so it runs from the first "(" to the
  // last ")"; the fields after it can then be split at spaces.
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  p.pid = pid;
  p.comm = s.substr(open + 1, close - open - 1);
  std::istringstream rest(s.substr(close + 2));
  long ppid, pgrp, sid;
  rest >> p.state >> ppid >> pgrp >> sid;
  p.ppid = static_cast<pid_t>(ppid);
  p.sid = static_cast<pid_t>(sid);
  return static_cast<bool>(rest);
}

std::vector<ProcInfo> processesOfSession(pid_t sid) {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    ProcInfo p;
    if (readStat(static_cast<pid_t>(pid), p) && p.sid == sid) out.push_back(p);
  }
  closedir(d);
  return out;
}

bool alive(pid_t pid) {
  ProcInfo p;
  // Signal 0 still succeeds for a process that has ended but is not yet reaped, so the state has
  // to rule out zombies.
  return kill(pid, 0) == 0 && readStat(pid, p) && p.state != 'Z' && p.state != 'X';
}

bool gone(pid_t pid, Millis timeout) {
  return waitFor([&] { return !alive(pid); }, timeout);
}

std::string fdTarget(pid_t pid, int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool waitOutput(pid_t pid, const std::string& path, Millis timeout) {
  return waitFor([&] { return fdTarget(pid, 0) == path; }, timeout);
}

static std::vector<std::string> fdTargets(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[PATH_MAX];
    // A descriptor closed since the directory was read fails here and is skipped. readlinkat adds
    // no terminator, so the length comes from n.
    ssize_t n = readlinkat(dirfd(d), e->d_name, buf, sizeof buf);
    if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
  }
  closedir(d);
  return out;
}

bool waitWatching(pid_t pid, Millis timeout) {
  return waitFor(
      [&] {
        for (const auto& t : fdTargets(pid))
          if (t == "anon_inode:inotify") return true;
        return false;
      },
      timeout);
}

int fdCount(pid_t pid) { return static_cast<int>(fdTargets(pid).size()); }

long vmRssKb(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int inotifyInstanceLimit() {
  return std::atoi(slurp("/proc/sys/fs/inotify/max_user_instances").c_str());
}

int inotifyInstancesInUse() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    struct stat st;
    if (stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != getuid())
      continue;
    for (const auto& t : fdTargets(static_cast<pid_t>(pid)))
      if (t == "anon_inode:inotify") ++n;
  }
  closedir(d);
  return n;
}

SpliceReader::SpliceReader(const std::string& outPath, size_t maxChunk, unsigned seed, bool slow) {
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int readyPipe[2];
  if (out == -1 || pipe2(readyPipe, O_CLOEXEC) == -1) return;
  pid_ = fork();
  if (pid_ == 0) {
    // System calls only from here: the test may have threads.
    close(readyPipe[0]);
    int fd = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
    if (fd == -1) _exit(1);
    (void)!write(readyPipe[1], "r", 1);
    // The sequence depends on seed alone, so a run can repeat its chunk sizes and pauses; unsigned
    // overflow simply wraps.
    unsigned r = seed * 2654435761u + 1;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      r = r * 1103515245u + 12345u;
      // Gives 1 to maxChunk, which must not be 0: with r >> 8 at 1000 and maxChunk 300, len is
      // 101.
      size_t len = 1 + (r >> 8) % maxChunk;
      ssize_t n = splice(fd, nullptr, out, nullptr, len, SPLICE_F_NONBLOCK);
      // Once the writers are gone, poll reports POLLHUP at once instead of waiting its 50 ms.
      if (n <= 0 && (p.revents & POLLHUP)) {
        // No writer at the moment: do not spin.
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
      }
      if (slow && (r >> 20) % 4 == 0) {
        // A slow reader now and then, so that the FIFO holds bytes when
        // the kill comes.
        timespec pause{0, static_cast<long>((r >> 4) % 2000000)};
        nanosleep(&pause, nullptr);
      }
    }
  }
  close(out);
  // With the parent's write end closed, a child that exits early ends the wait at once: read
  // returns 0 and ready_ stays false.
  close(readyPipe[1]);
  if (pid_ > 0) {
    pollfd p{readyPipe[0], POLLIN, 0};
    char c;
    if (poll(&p, 1, 5000) == 1 && read(readyPipe[0], &c, 1) == 1) ready_ = true;
  }
  close(readyPipe[0]);
}

SpliceReader::~SpliceReader() { kill(); }

void SpliceReader::kill() {
  // Makes a second call, such as the destructor's, do nothing; kill with -1 would signal every
  // process we may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  while (waitpid(pid_, &st, 0) == -1 && errno == EINTR) {
  }
  pid_ = -1;
}

void SystemTest::startSystem(std::initializer_list<std::string> files) {
  startSystem(std::vector<std::string>(files));
}

// A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
// to stop as well.
void SystemTest::startSystem(const std::vector<std::string>& files) {
  ASSERT_TRUE(printer.open());
  ov = std::make_unique<Overseer>();
  ASSERT_TRUE(in.connect());
  for (const auto& f : files) ASSERT_TRUE(addFile(in, f)) << f;
}

bool longRun() {
  const char* v = std::getenv("VIGILOG_LONG");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace fault
