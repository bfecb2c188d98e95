/*
 * Takes measurements from /proc by reading small text files whole and picking numbers out of them,
 * or by walking the numeric directories, one per process. Processes may vanish between the listing
 * and the read, so an unreadable entry is skipped or reported as a failed value instead of
 * stopping the caller. No state is kept between calls, so a caller that wants a rate takes two
 * samples and subtracts.
 */
#include "procstat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads to end of file because /proc files do not give a useful size beforehand. A failed open and
// an empty file both come back as an empty string.
std::string readSmall(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return "";
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// The number after "key:" in a /proc text of "key: value" lines; -1 when absent.
int64_t field(const std::string& text, const char* key) {
  size_t at = 0;
  size_t klen = std::strlen(key);
  while ((at = text.find(key, at)) != std::string::npos) {
    // The key must start a line and be followed at once by a colon: "Pss" thus passes over
    // "SwapPss:" and "Pss_Anon:", and "voluntary_ctxt_switches" is not found inside
    // "nonvoluntary_ctxt_switches".
    if ((at == 0 || text[at - 1] == '\n') && text.compare(at + klen, 1, ":") == 0)
      return std::strtoll(text.c_str() + at + klen + 1, nullptr, 10);
    at += klen;
  }
  return -1;
}

template <typename F>
void forEachPid(F f) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    f(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(d);
}

}  // namespace

ProcSample sampleProc(pid_t pid) {
  ProcSample s;
  std::string base = "/proc/" + std::to_string(pid);
  std::string sched = readSmall(base + "/schedstat");
  std::string status = readSmall(base + "/status");
  if (sched.empty() || status.empty()) return s;
  s.cpuNs = std::strtoll(sched.c_str(), nullptr, 10);
  int64_t vol = field(status, "voluntary_ctxt_switches");
  int64_t invol = field(status, "nonvoluntary_ctxt_switches");
  // cpuNs is already set here although ok stays false, so ok decides whether the whole sample
  // counts.
  if (vol < 0 || invol < 0) return s;
  s.wakeups = vol + invol;
  s.ok = true;
  return s;
}

int64_t pssKb(pid_t pid) {
  std::string r = readSmall("/proc/" + std::to_string(pid) + "/smaps_rollup");
  return r.empty() ? -1 : field(r, "Pss");
}

std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> all;
  forEachPid([&](pid_t pid) {
    std::string st = readSmall("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one: "42 (a) b) S 1 42" gives state S, parent 1 and group 42.
    size_t close = st.rfind(')');
    if (close == std::string::npos) return;
    char state;
    int ppid, pgrp;
    if (std::sscanf(st.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return;
    if (pgrp != pgid || state == 'Z') return;
    if (pid == pgid)
      all.insert(all.begin(), pid);
    else
      all.push_back(pid);
  });
  return all;
}

std::string procName(pid_t pid) {
  std::string c = readSmall("/proc/" + std::to_string(pid) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

int inotifyInstancesInUse() {
  int n = 0;
  uid_t me = getuid();
  forEachPid([&](pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(dir.c_str(), &st) == -1 || st.st_uid != me) return;
    DIR* fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr) return;
    while (dirent* f = readdir(fds)) {
      char link[64];
      // readlinkat adds no terminator, so one byte is kept back for it. Entries that are not
      // links, such as "." and "..", fail here and are skipped.
      ssize_t len = readlinkat(dirfd(fds), f->d_name, link, sizeof link - 1);
      if (len <= 0) continue;
      link[len] = '\0';
      if (std::strcmp(link, "anon_inode:inotify") == 0) ++n;
    }
    closedir(fds);
  });
  return n;
}

int inotifyInstanceLimit() {
  std::string s = readSmall("/proc/sys/fs/inotify/max_user_instances");
  return s.empty() ? -1 : std::atoi(s.c_str());
}
